# Regions read through a BAM index: every function gives with the index what
# it gives from the whole file, at several thread counts; the index is found
# where samtools puts it; an index that cannot be trusted is an error with
# use_index = TRUE and a warning (and the whole file) with NA.

# A coordinate-sorted file in many small BGZF blocks, with its BAI and CSI
# made by samtools in a directory of its own.
indexed_fixture <- function(n = 6000, seed = 3) {
  dir <- tempfile("nivostra-index-")
  dir.create(dir)
  bam <- file.path(dir, "reads.bam")
  simulated_bam(n, seed, block_payload = 4000, path = bam)
  samtools("index", bam)
  samtools("index", "-c", "-o", file.path(dir, "reads.csi"), bam)
  bam
}

# The simulated reads that hang over the end of their reference are warned
# about by every call; these tests are about other things.
quiet_overhang <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("beyond the end of their reference|out-of-bound ranges", conditionMessage(w))) {
      invokeRestart("muffleWarning")
    }
  })
}

fixture_regions <- c("chr1:1-1", "chr1:20000-20500", "chr1:47990-48000",
                     "chr2:15000-16500", "chr2:30990-31000", "chrM:100-5000",
                     "chr1:30000-30010")

test_that("every function with regions gives the same result through the index", {quiet_overhang({
  skip_without_samtools()
  bam <- indexed_fixture()
  gal_pkgs <- requireNamespace("GenomicAlignments", quietly = TRUE)
  runs <- list(
    count = function(...) bam_count(bam, regions = fixture_regions, ...),
    count_region = function(...) bam_count(bam, regions = fixture_regions, by = "region", ...),
    read = function(...) bam_read(bam, regions = fixture_regions, region_label = TRUE, ...),
    mapq = function(...) bam_mapq(bam, regions = fixture_regions, ...),
    sizes = function(...) bam_fragment_sizes(bam, regions = fixture_regions, ...),
    coverage = function(...) bam_coverage(bam, regions = fixture_regions, ...))
  if (gal_pkgs) {
    runs$galignments <- function(...) bam_galignments(bam, regions = fixture_regions, ...)
    runs$pairs <- function(...) bam_galignment_pairs(bam, regions = fixture_regions, ...)
  }
  for (name in names(runs)) {
    whole <- runs[[name]](use_index = FALSE, threads = 1)
    for (threads in c(1L, 4L)) {
      expect_identical(runs[[name]](use_index = TRUE, threads = threads), whole,
                       info = sprintf("%s at %d threads", name, threads))
    }
    expect_identical(runs[[name]](use_index = TRUE, threads = 4,
                                  index = sub("\\.bam$", ".csi", bam)),
                     whole, info = paste(name, "with the CSI index"))
  }
})})

test_that("counts in regions through the index agree with samtools", {quiet_overhang({
  skip_without_samtools()
  bam <- indexed_fixture(seed = 5)
  set.seed(9)
  refs <- simulation_refs()
  picks <- sample(nrow(refs), 40, replace = TRUE)
  starts <- vapply(picks, function(r) sample.int(refs$length[r], 1), 1)
  widths <- sample(c(1, 50, 1000, 20000), 40, replace = TRUE)
  regions <- sprintf("%s:%d-%d", refs$name[picks], starts,
                     pmin(starts + widths, refs$length[picks]))
  ours <- bam_count(bam, regions = regions, by = "region", use_index = TRUE, threads = 4)
  theirs <- vapply(regions, function(r) as.numeric(samtools("view", "-c", "-F", "4", bam, r)), 1)
  expect_equal(unname(ours$count), unname(theirs))
})})

test_that("regions ending inside a long index chunk, alone or sharing it, count as samtools does", {quiet_overhang({
  skip_without_samtools()
  # About 6,000 reads per 16 kb bin: each chunk runs far past these regions,
  # so the reading stops at the first read past the last region it serves.
  bam <- indexed_fixture(n = 18000, seed = 8)
  regions <- data.frame(
    seqnames = c("chr1", "chr1", "chr1", "chr1", "chr2", "chr2", "chrM"),
    start = c(20000, 20400, 30000, 32760, 15000, 16300, 16500),
    end = c(20500, 20450, 30010, 32780, 15100, 16400, 16569))
  bed <- tempfile(fileext = ".bed")
  utils::write.table(data.frame(regions$seqnames, regions$start - 1, regions$end), bed,
                     sep = "\t", quote = FALSE, row.names = FALSE, col.names = FALSE)
  theirs <- as.numeric(samtools("view", "-c", "-F", "4", "-M", "-L", bed, bam))
  each <- vapply(sprintf("%s:%d-%d", regions$seqnames, regions$start, regions$end),
                 function(r) as.numeric(samtools("view", "-c", "-F", "4", bam, r)), 1)
  whole <- bam_read(bam, regions = regions, use_index = FALSE, threads = 1)
  for (threads in c(1L, 4L)) {
    expect_equal(sum(bam_count(bam, regions = regions, use_index = TRUE, threads = threads)$count),
                 theirs, info = threads)
    expect_equal(unname(bam_count(bam, regions = regions, by = "region", use_index = TRUE,
                                  threads = threads)$count), unname(each), info = threads)
    expect_identical(bam_read(bam, regions = regions, use_index = TRUE, threads = threads), whole,
                     info = threads)
  }
})})

test_that("coverage with regions is the whole file's inside them and 0 outside", {quiet_overhang({
  skip_without_samtools()
  bam <- indexed_fixture()
  regions <- data.frame(seqnames = c("chr1", "chr1", "chr2"), start = c(100, 20000, 5000),
                        end = c(900, 26000, 5050))
  full <- bam_coverage(bam, threads = 2)
  cov <- bam_coverage(bam, regions = regions, use_index = TRUE, threads = 4)
  for (ref in names(full)) {
    inside <- rep(FALSE, length(full[[ref]]))
    for (i in which(regions$seqnames == ref)) inside[regions$start[i]:regions$end[i]] <- TRUE
    expected <- as.integer(full[[ref]])
    expected[!inside] <- 0L
    expect_identical(as.integer(cov[[ref]]), expected, info = ref)
  }
  skip_if_not_installed("rtracklayer")
  out <- tempfile(fileext = ".bw")
  bam_coverage_bigwig(bam, out, regions = regions, use_index = TRUE, threads = 2)
  back <- rtracklayer::import(out)
  ends_in <- vapply(seq_along(back), function(k) {
    r <- regions[regions$seqnames == as.character(GenomicRanges::seqnames(back)[k]), ]
    any(GenomicRanges::start(back)[k] >= r$start & GenomicRanges::end(back)[k] <= r$end)
  }, TRUE)
  expect_true(length(back) > 0 && all(ends_in))
})})

test_that("the index is found beside the file, given as a path or from a BamFile", {quiet_overhang({
  skip_without_samtools()
  bam <- indexed_fixture()
  dir <- dirname(bam)
  region <- "chr1:20000-20500"
  expected <- bam_count(bam, regions = region, use_index = FALSE)
  # reads.bam.bai (made by samtools), then reads.bai, then the CSI beside
  expect_identical(bam_count(bam, regions = region, use_index = TRUE), expected)
  file.rename(paste0(bam, ".bai"), file.path(dir, "reads.bai"))
  expect_identical(bam_count(bam, regions = region, use_index = TRUE), expected)
  file.rename(file.path(dir, "reads.bai"), file.path(dir, "elsewhere.bai"))
  file.copy(file.path(dir, "reads.csi"), paste0(bam, ".csi"))
  expect_identical(bam_count(bam, regions = region, use_index = TRUE), expected)
  unlink(paste0(bam, ".csi"))
  expect_error(bam_count(bam, regions = region, use_index = TRUE),
               "no BAM index found for .*reads.bam.bai.*reads.bam.csi.*reads.bai")
  # With NA and no index, the whole file is read, without a word.
  expect_no_warning(expect_identical(bam_count(bam, regions = region), expected),
                    message = "index")
  given <- file.path(dir, "elsewhere.bai")
  expect_identical(bam_count(bam, regions = region, index = given, use_index = TRUE), expected)
  expect_error(bam_count(bam, regions = region, index = file.path(dir, "none.bai")),
               "BAM index not found: .*none.bai")
  expect_error(bam_count(bam, regions = region, use_index = "yes"), "`use_index` must be")
  expect_error(bam_count(bam, regions = region, index = 3), "`index` must be")
  skip_if_not_installed("Rsamtools")
  bf <- Rsamtools::BamFile(bam, index = given)
  expect_identical(bam_count(bf, regions = region, use_index = TRUE), expected)
  expect_identical(bam_count(bam, regions = region, index = bf, use_index = TRUE), expected)
  # several files, one index each
  two <- bam_count(c(a = bam, b = bam), regions = region, index = c(given, given),
                   use_index = TRUE)
  expect_equal(unname(two[, "a"]), expected$count)
})})

test_that("an index that cannot be trusted is an error with TRUE, a warning with NA", {quiet_overhang({
  skip_without_samtools()
  bam <- indexed_fixture()
  dir <- dirname(bam)
  region <- c("chr1:20000-20500", "chr2:100-900")
  expected <- bam_count(bam, regions = region, use_index = FALSE)
  bai <- paste0(bam, ".bai")
  good <- readBin(bai, "raw", file.size(bai))
  # The same records in blocks of another size: its index points into the
  # middle of this file's blocks, or beyond its end.
  other_blocks <- file.path(dir, "other-blocks.bam")
  simulated_bam(6000, 3, block_payload = 65000, level = 0, path = other_blocks)
  samtools("index", other_blocks)
  # A file with one reference fewer.
  fewer <- file.path(dir, "fewer.bam")
  simulated_bam(500, 3, refs = simulation_refs()[1:2, ], path = fewer)
  samtools("index", fewer)
  damage <- list(
    older = list(make = function() Sys.setFileTime(bai, file.mtime(bam) - 60),
                 why = "older than the BAM file"),
    truncated = list(make = function() writeBin(good[seq_len(length(good) %/% 2)], bai),
                     why = "truncated"),
    garbage = list(make = function() writeBin(as.raw(rep(7, 200)), bai),
                   why = "not a BAI or CSI index"),
    other_file = list(make = function() file.copy(paste0(fewer, ".bai"), bai, overwrite = TRUE),
                      why = "indexes 2 references but the BAM header has 3"),
    other_blocks = list(make = function() file.copy(paste0(other_blocks, ".bai"), bai,
                                                    overwrite = TRUE),
                        why = "middle of a BGZF block|beyond the end of the BAM file"))
  for (name in names(damage)) {
    writeBin(good, bai)
    damage[[name]]$make()
    if (name != "older") Sys.setFileTime(bai, file.mtime(bam) + 60)
    for (threads in c(1L, 4L)) {
      err <- tryCatch(bam_count(bam, regions = region, use_index = TRUE, threads = threads),
                      error = identity)
      expect_s3_class(err, "nivostra_error")
      expect_identical(err$path, bai, info = name)
      expect_match(conditionMessage(err), paste0("Unusable BAM index: '", bai, "'"),
                   fixed = TRUE, info = name)
      expect_match(conditionMessage(err), damage[[name]]$why, info = name)
      expect_warning(
        result <- bam_count(bam, regions = region, threads = threads),
        paste0("BAM index '", bai, "' not used: .*reading the whole file instead"))
      expect_identical(result, expected, info = name)
    }
  }
})})

# A BAI file as a list: per reference its bins (id and a two-column matrix
# of chunk offsets; the pseudo-bin's "chunks" are its span and counts) and
# its linear index, so that a test can make it lie and write it back.
read_bai <- function(path) {
  b <- readBin(path, "raw", file.size(path))
  at <- 5L
  take <- function(size) {
    v <- le_value(b, at, size)
    at <<- at + size
    v
  }
  refs <- lapply(seq_len(take(4L)), function(r) {
    bins <- lapply(seq_len(take(4L)), function(k) {
      id <- take(4L)
      n <- take(4L)
      list(id = id, chunks = matrix(vapply(seq_len(2 * n), function(i) take(8L), 0), ncol = 2,
                                    byrow = TRUE))
    })
    list(bins = bins, linear = vapply(seq_len(take(4L)), function(i) take(8L), 0))
  })
  list(refs = refs, tail = if (at <= length(b)) b[at:length(b)] else raw())
}

write_bai <- function(index, path) {
  bin_bytes <- function(bin) c(le_bytes(c(bin$id, nrow(bin$chunks)), 4L),
                               le_bytes(as.vector(t(bin$chunks)), 8L))
  ref_bytes <- function(ref) c(le_bytes(length(ref$bins), 4L),
                               unlist(lapply(ref$bins, bin_bytes)),
                               le_bytes(length(ref$linear), 4L), le_bytes(ref$linear, 8L))
  writeBin(c(charToRaw("BAI"), as.raw(1), le_bytes(length(index$refs), 4L),
             unlist(lapply(index$refs, ref_bytes)), index$tail), path)
}

bai_pseudo_bin <- 37450

test_that("an index that contradicts its own record counts is refused, at 1 and 4 threads", {quiet_overhang({
  skip_without_samtools()
  bam <- indexed_fixture()
  bai <- paste0(bam, ".bai")
  good <- read_bai(bai)
  region <- c("chr1:20000-20500", "chr2:100-30000")
  expected <- bam_count(bam, regions = region, by = "region", use_index = FALSE)
  # The oracle: samtools through the undamaged index.
  expect_identical(expected$count, vapply(region, function(r) {
    as.numeric(samtools("view", "-c", "-F", "4", bam, r))
  }, 0, USE.NAMES = FALSE))
  real_bins <- function(ref) Filter(function(bin) bin$id != bai_pseudo_bin, ref$bins)
  pseudo <- function(ref) Filter(function(bin) bin$id == bai_pseudo_bin, ref$bins)
  last_end <- max(unlist(lapply(good$refs, function(ref)
    vapply(real_bins(ref), function(bin) max(bin$chunks[, 2]), 0))))
  lies <- list(
    emptied_chunks = list(why = "reference 1 has [0-9]+ records by the index's own count but no chunk",
      edit = function(index) {
        index$refs <- lapply(index$refs, function(ref) {
          ref$bins <- lapply(ref$bins, function(bin) {
            if (bin$id != bai_pseudo_bin) bin$chunks[, 2] <- bin$chunks[, 1]
            bin
          })
          ref
        })
        index
      }),
    bins_removed = list(why = "reference 2 has [0-9]+ records by the index's own count but no chunk",
      edit = function(index) {
        index$refs[[2]]$bins <- pseudo(index$refs[[2]])
        index
      }),
    chunks_of_another_reference = list(why = "chunks of reference 2 lie outside the part of the file",
      edit = function(index) {
        index$refs[[2]]$bins <- c(real_bins(index$refs[[1]]), pseudo(index$refs[[2]]))
        index
      }),
    linear_index_past_the_chunks = list(why = "linear index of reference 1 points past the records",
      edit = function(index) {
        index$refs[[1]]$linear[] <- last_end + 2^16
        index
      }))
  for (name in names(lies)) {
    write_bai(lies[[name]]$edit(good), bai)
    Sys.setFileTime(bai, file.mtime(bam) + 60)
    for (threads in c(1L, 4L)) {
      info <- sprintf("%s, %d threads", name, threads)
      err <- tryCatch(bam_count(bam, regions = region, by = "region", use_index = TRUE,
                                threads = threads), error = identity)
      expect_s3_class(err, "nivostra_error")
      expect_match(conditionMessage(err), paste0("Unusable BAM index: '", bai, "'"),
                   fixed = TRUE, info = info)
      expect_match(conditionMessage(err), lies[[name]]$why, info = info)
      expect_warning(
        result <- bam_count(bam, regions = region, by = "region", threads = threads),
        paste0("BAM index '", bai, "' not used: .*reading the whole file instead"), info = info)
      expect_identical(result, expected, info = info)
    }
  }
  # Written back unchanged, the index is used again.
  write_bai(good, bai)
  Sys.setFileTime(bai, file.mtime(bam) + 60)
  expect_identical(bam_count(bam, regions = region, by = "region", use_index = TRUE), expected)
})})

test_that("the option Nivostra.profile writes the index choice to the error stream", {
  skip_without_samtools()
  bam <- indexed_fixture()
  old <- options(Nivostra.profile = TRUE)
  on.exit(options(old))
  lines <- capture.output(bam_count(bam, regions = fixture_regions[2], use_index = TRUE),
                          type = "message")
  expect_length(lines, 1L)
  expect_match(lines, "^index: used, ")
  options(Nivostra.profile = FALSE)
  expect_length(capture.output(bam_count(bam, regions = fixture_regions[2]), type = "message"),
                0L)
})
