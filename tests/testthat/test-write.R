# bam_write(): the records samtools selects, the header with one @PG line,
# indexes that samtools reads as its own, the same bytes at every thread
# count, and outputs that appear whole or not at all.

shipped_bams <- function() {
  paths <- c(file.path(system.file("extdata", package = "Rsamtools"),
                       c("ex1.bam", "tiny.bam", "revbins.bam", "tagfilter.bam")),
             system.file("extdata", "sm_treated1.bam", package = "GenomicAlignments"),
             system.file("testdata", "range.bam", package = "Rhtslib"),
             system.file("extdata", "example.bam", package = "Nivostra"))
  paths[nzchar(paths) & file.exists(paths)]
}

# Records as samtools prints them (no header).
records_of <- function(path, ...) samtools("view", path, ...)

write_tmp <- function(file, ..., threads = 2) {
  out <- fixture_path()
  bam_write(file, out, threads = threads, ...)
}

# Random regions on the references of `path`, as text and as BED lines.
random_regions <- function(path, n, seed, width = 2000) {
  set.seed(seed)
  refs <- read.table(text = samtools("view", "-H", path)[grepl("^@SQ",
                       samtools("view", "-H", path))], sep = "\t")
  names <- sub("^SN:", "", refs$V2)
  lengths <- as.integer(sub("^LN:", "", refs$V3))
  pick <- sample.int(length(names), n, replace = TRUE)
  starts <- vapply(lengths[pick], function(len) sample.int(max(1L, len), 1L), 1L)
  ends <- pmin(starts + sample.int(width, n, replace = TRUE), lengths[pick])
  data.frame(seqnames = names[pick], start = starts, end = ends)
}

bed_file <- function(regions) {
  bed <- fixture_path(".bed")
  write.table(data.frame(regions$seqnames, regions$start - 1L, regions$end), bed,
              sep = "\t", quote = FALSE, row.names = FALSE, col.names = FALSE)
  bed
}

test_that("the selection is samtools' selection, record for record", {
  skip_without_samtools()
  for (path in c(shipped_bams(), simulated_bam(3000, seed = 3))) {
    regions <- random_regions(path, 6, seed = 1)
    # overlapping regions: a record in both comes once
    regions <- rbind(regions, transform(regions[1, ], start = start + 10L,
                                        end = pmax(end, start + 20L)))
    bed <- bed_file(regions)
    all_names <- unique(sub("\t.*", "", records_of(path)))
    names <- all_names[seq(1, length(all_names), by = 3)]
    names_file <- fixture_path(".txt")
    writeLines(names, names_file)
    cases <- list(
      list(args = list(), samtools = character()),
      list(args = list(filter = bam_filter(min_mapq = 30, duplicate = FALSE)),
           samtools = c("-q", "30", "-F", "1024")),
      list(args = list(regions = regions), samtools = c("-L", bed)),
      list(args = list(regions = regions, use_index = FALSE), samtools = c("-L", bed)),
      list(args = list(regions = regions, index = "csi",
                       filter = bam_filter(reverse = FALSE)),
           samtools = c("-L", bed, "-F", "16")),
      list(args = list(names = names), samtools = c("-N", names_file)))
    for (case in cases) {
      # tiny.bam has records past the end of its references
      out <- withCallingHandlers(do.call(write_tmp, c(list(path), case$args)),
                                 warning = function(w) {
                                   if (grepl("beyond the end", conditionMessage(w)))
                                     invokeRestart("muffleWarning")
                                 })
      info <- paste(basename(path), paste(case$samtools, collapse = " "))
      expect_identical(records_of(out), records_of(path, case$samtools), info = info)
      expect_identical(attr(out, "records"), as.numeric(length(records_of(out))), info = info)
      expect_identical(samtools("quickcheck", out), character(), info = info)
    }
  }
})

test_that("the header is kept, with one @PG line chained to the last one", {
  skip_without_samtools()
  # ex1.bam has no header text, only its reference list
  for (path in c(system.file("extdata", "sm_treated1.bam", package = "GenomicAlignments"),
                 system.file("extdata", "ex1.bam", package = "Rsamtools"))) {
    out <- write_tmp(path, filter = bam_filter(min_mapq = 10))
    before <- samtools("view", "--no-PG", "-H", path)
    after <- samtools("view", "--no-PG", "-H", out)
    ours <- grepl("^@PG\tID:Nivostra", after)
    expect_identical(sum(ours), 1L)
    expect_identical(after[!ours], before)
    expect_match(after[ours], "^@PG\tID:Nivostra\tPN:Nivostra\t(PP:[^\t]+\t)?VN:[0-9.]+\tCL:bam_write\\(")
    again <- write_tmp(out)
    last <- samtools("view", "--no-PG", "-H", again)
    expect_match(grep("^@PG\tID:Nivostra.1", last, value = TRUE),
                 "^@PG\tID:Nivostra.1\tPN:Nivostra\tPP:Nivostra\t")
  }
})

test_that("the BAI and CSI indexes answer as the ones samtools builds", {
  skip_without_samtools()
  path <- simulated_bam(6000, seed = 5)
  for (kind in c("bai", "csi")) {
    out <- write_tmp(path, index = kind, level = 1)
    ours <- paste0(out, ".", kind)
    expect_true(file.exists(ours))
    theirs_bam <- fixture_path()
    file.copy(out, theirs_bam)
    samtools("index", if (kind == "csi") "-c", theirs_bam)
    theirs <- paste0(theirs_bam, ".", kind)
    expect_identical(samtools("idxstats", out), samtools("idxstats", theirs_bam), info = kind)
    regions <- random_regions(out, 200, seed = 7, width = 30000)
    for (i in seq_len(nrow(regions))) {
      region <- sprintf("%s:%d-%d", regions$seqnames[i], regions$start[i], regions$end[i])
      expect_identical(samtools("view", "-X", out, ours, region),
                       samtools("view", "-X", theirs_bam, theirs, region),
                       info = paste(kind, region))
    }
  }
})

test_that("the bytes are the same at every thread count and level", {
  path <- simulated_bam(8000, seed = 11)
  for (level in c(0L, 1L, 6L)) {
    outs <- vapply(c(1L, 3L, 8L), function(threads) {
      out <- write_tmp(path, level = level, threads = threads,
                       filter = bam_filter(min_mapq = 5))
      c(unname(tools::md5sum(out)), unname(tools::md5sum(paste0(out, ".bai"))))
    }, character(2))
    expect_true(all(outs == outs[, 1]), info = paste("level", level))
  }
})

test_that("a written file reads back as the selection read directly", {
  path <- simulated_bam(3000, seed = 13)
  filter <- bam_filter(min_mapq = 20, secondary = FALSE)
  regions <- c("chr1:1-20,000", "chr2:5,000-9,000")
  out <- write_tmp(path, regions = regions, filter = filter)
  fields <- c("qname", "flag", "rname", "pos", "cigar", "mapq", "seq", "qual")
  direct <- bam_read(path, regions = regions, filter = filter, fields = fields, threads = 2)
  back <- bam_read(out, fields = fields, threads = 2)
  expect_equal(as.data.frame(back), as.data.frame(direct))
  expect_identical(bam_count(out, regions = regions, threads = 2),
                   bam_count(path, regions = regions, filter = filter, threads = 2))
})

test_that("mates = TRUE adds the primary mates of the selected records", {
  skip_without_samtools()
  path <- system.file("extdata", "ex1.bam", package = "Rsamtools")
  all <- records_of(path)
  fields <- as.data.frame(do.call(rbind, lapply(strsplit(all, "\t"), `[`, 1:4)))
  fields$V2 <- as.integer(fields$V2)
  fields$V4 <- as.integer(fields$V4)
  set.seed(2)
  picked <- fields[sample.int(nrow(fields), 3), ]
  regions <- data.frame(seqnames = picked$V3, start = picked$V4, end = picked$V4)
  selected <- records_of(path, "-L", bed_file(regions))
  segment <- function(flag) ifelse(bitwAnd(flag, 64L) > 0, 1L,
                                   ifelse(bitwAnd(flag, 128L) > 0, 2L, 0L))
  chosen <- fields[all %in% selected, ]
  chosen <- chosen[bitwAnd(chosen$V2, 1L) > 0 & segment(chosen$V2) > 0, ]
  wanted <- paste(chosen$V1, 3L - segment(chosen$V2))
  is_mate <- bitwAnd(fields$V2, 1L) > 0 & bitwAnd(fields$V2, 0x900L) == 0 &
    paste(fields$V1, segment(fields$V2)) %in% wanted
  expected <- all[is_mate | all %in% selected]
  expect_gt(length(expected), length(selected))
  for (threads in c(1L, 4L)) {
    out <- write_tmp(path, regions = regions, mates = TRUE, threads = threads)
    expect_identical(records_of(out), expected)
  }
})

test_that("SAM input gives the BAM file samtools makes of it", {
  skip_without_samtools()
  sam <- fixture_path(".sam")
  cat(simulate_sam(500, seed = 17), file = sam)
  out <- write_tmp(sam, filter = bam_filter(min_mapq = 10))
  expect_identical(records_of(out), records_of(sam, "-q", "10"))
})

test_that("several files write one BAM file each through BPPARAM", {
  a <- simulated_bam(1000, seed = 19)
  b <- simulated_bam(1500, seed = 23)
  dir <- tempfile()
  dir.create(dir)
  written <- bam_write(c(a = a, b = b), dir, threads = 2,
                       BPPARAM = BiocParallel::SerialParam())
  expect_identical(unname(written), file.path(dir, c("a.bam", "b.bam")))
  fields <- c("qname", "flag", "pos", "cigar", "seq", "qual")
  expect_equal(as.data.frame(bam_read(written[["b"]], fields = fields, threads = 2)),
               as.data.frame(bam_read(b, fields = fields, threads = 2)))
  expect_true(all(file.exists(paste0(written, ".bai"))))
})

test_that("bad destinations fail clearly and leave nothing behind", {
  path <- simulated_bam(500, seed = 29)
  dir <- tempfile()
  dir.create(dir)
  target <- file.path(dir, "x.bam")
  writeLines("old", target)
  expect_error(bam_write(path, target, threads = 2), "already exists; use overwrite = TRUE")
  expect_identical(readLines(target), "old")
  expect_error(bam_write(path, file.path(dir, "missing", "x.bam"), threads = 2),
               "could not open")
  expect_error(bam_write(path, path, threads = 2, overwrite = TRUE), "is the input file")
  link <- file.path(dir, "link.bam")
  file.symlink(path, link)
  expect_error(bam_write(path, link, threads = 2, overwrite = TRUE), "is the input file")
  if (file.exists("/dev/full")) {
    expect_error(bam_write(path, "/dev/full", index = FALSE, threads = 2, overwrite = TRUE),
                 "BAM writer: cannot write")
  }
  unsorted <- fixture_path(".sam")
  cat(simulate_sam(300, seed = 31, sort = FALSE), file = unsorted)
  expect_error(bam_write(unsorted, file.path(dir, "u.bam"), threads = 2),
               "not sorted by coordinate; use index = FALSE")
  expect_identical(sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
                   sort(c("x.bam", "link.bam")))
  expect_silent(bam_write(unsorted, file.path(dir, "u.bam"), threads = 2, index = FALSE))
  first <- bam_write(path, target, threads = 2, overwrite = TRUE)
  expect_identical(attr(bam_write(target, file.path(dir, "y.bam"), threads = 1), "records"),
                   attr(first, "records"))
  expect_error(bam_write(path, target, level = 13), "`level`")
  expect_error(bam_write(path, target, index = "tbi"), "`index` must be")
  expect_error(bam_write(path, target, names = NA_character_), "`names` must be")
})
