# Files no one here made: unaligned BAM files, files of other kinds given as
# BAM, paths that are not regular files, and headers or records that break
# the format's rules without making the file unreadable.

unaligned_records <- function(n) {
  lapply(seq_len(n), function(i) {
    encode_bam_record(qname = sprintf("u%d", i), flag = 4, seq = "ACGTACGT",
                      qual = "IIIIIIII", tags = list("RG:Z" = "run1"))
  })
}

bgzipped_text <- function(text, path) {
  blocks <- bgzf_compress(list(charToRaw(text)))
  writeBin(c(unlist(blocks), bgzf_eof), path)
  path
}

expect_refused <- function(path, ...) {
  err <- tryCatch(bam_mapq(path, threads = 4L), error = identity)
  expect_s3_class(err, "nivostra_error")
  expect_identical(err$path, path)
  expect_true(startsWith(conditionMessage(err), paste0("Failed to open BAM file: '", path, "'")))
  for (piece in c(...)) {
    expect_true(any(grepl(piece, err$diagnostics, fixed = TRUE)),
                info = paste(basename(path), piece, paste(err$diagnostics, collapse = " | ")))
  }
  invisible(err)
}

test_that("an unaligned BAM (no references, every record unmapped) reads in every routine", {
  path <- fixture_path()
  craft_no_refs_bam(path, unaligned_records(250))
  skip_without_samtools()
  expect_identical(as.numeric(samtools("view", "-c", path)), 250)
  for (threads in c(1L, 4L)) {
    expect_identical(bam_count(path, include_unmapped = TRUE, threads = threads),
                     data.frame(seqnames = "*", seqlength = NA_integer_, count = 250,
                                stringsAsFactors = FALSE))
    expect_identical(nrow(bam_count(path, threads = threads)), 0L)
    expect_identical(nrow(bam_mapq(path, threads = threads)), 0L)
    expect_identical(nrow(bam_fragment_sizes(path, threads = threads)), 0L)
    expect_length(bam_coverage(path, threads = threads), 0L)
    table <- bam_read(path, include_unmapped = TRUE, tags = "RG", threads = threads)
    expect_identical(table$qname, sprintf("u%d", 1:250))
    expect_true(all(is.na(table$rname)))
    expect_identical(unique(as.character(table$RG)), "run1")
    expect_identical(nrow(bam_read(path, threads = threads)), 0L)
    expect_length(bam_galignments(path, threads = threads), 0L)
    expect_length(bam_galignment_pairs(path, threads = threads), 0L)
  }
  # A file without records and without references is just as valid.
  empty <- fixture_path()
  craft_no_refs_bam(empty)
  expect_identical(bam_count(empty, include_unmapped = TRUE)$count, 0)
})

test_that("a bigWig of an unaligned BAM is refused before any file is made", {
  path <- fixture_path()
  craft_no_refs_bam(path, unaligned_records(10))
  out <- tempfile(fileext = ".bw")
  expect_error(bam_coverage_bigwig(path, out), "no references, so there is no coverage to write",
               class = "nivostra_error")
  expect_false(file.exists(out))
  # An existing track is left alone.
  writeBin(as.raw(1:10), out)
  expect_error(bam_coverage_bigwig(path, out, overwrite = TRUE), "no coverage to write")
  expect_identical(readBin(out, "raw", 100L), as.raw(1:10))
})

test_that("files that are not BAM say what they seem to be and that a BAM file is needed", {
  skip_without_samtools()
  sam_text <- simulate_sam(200, seed = 3)
  bam <- sam_to_bam(sam_text)
  make <- list(
    vcf_bgzf = function(p) bgzipped_text("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\n", p),
    bed_bgzf = function(p) bgzipped_text("chr1\t100\t200\tpeak1\n", p),
    empty = function(p) file.create(p),
    bai = function(p) {
      samtools("index", "-o", p, bam)
    },
    csi = function(p) samtools("index", "-c", "-o", p, bam)
  )
  says <- list(
    vcf_bgzf = "BGZF-compressed VCF text, not BAM; a BAM file is needed",
    bed_bgzf = "BGZF-compressed text (such as BED), not BAM",
    empty = "The file is empty; a BAM file is needed",
    bai = "The file is a BAM index (.bai), not a BAM file; a BAM file is needed",
    csi = "The file is a CSI index (.csi), not a BAM file; a BAM file is needed"
  )
  for (kind in names(make)) {
    path <- fixture_path(paste0(".", kind))
    make[[kind]](path)
    err <- expect_refused(path, says[[kind]])
    expect_false(any(grepl("EOF bit corrupt", err$diagnostics)), info = kind)
  }
  # Every routine opens the same way.
  bed <- fixture_path(".bed")
  cat("chr1\t100\t200\tpeak1\nchr1\t300\t400\tpeak2\n", file = bed)
  for (run in list(function(p) bam_count(p), function(p) bam_coverage(p),
                   function(p) bam_fragment_sizes(p), function(p) bam_read(p),
                   function(p) bam_galignments(p), function(p) bam_galignment_pairs(p),
                   function(p) bam_coverage_bigwig(p, tempfile(fileext = ".bw")))) {
    expect_error(run(bed), "The file is text (such as BED)", class = "nivostra_error",
                 fixed = TRUE)
  }
})

test_that("a BAM without its end-of-file block keeps the truncation error", {
  refs <- data.frame(name = "chr1", length = 10000)
  path <- fixture_path()
  craft_no_eof_bam(path, refs, simulate_alignments(50, 2, refs))
  expect_refused(path, "Error opening BAM - EOF bit corrupt. Perhaps this file is truncated?")
})

test_that("a FIFO is refused at once instead of blocking the open", {
  skip_on_os("windows")
  fifo <- tempfile("nivostra-fifo-")
  skip_if_not(system2("mkfifo", fifo) == 0L && file.exists(fifo), "mkfifo is not available")
  on.exit(unlink(fifo))
  expect_refused(fifo, "The path is a FIFO (named pipe), not a regular file; a BAM file is needed")
})

test_that("header rule breaks and records outside the header are reported as warnings", {
  refs <- data.frame(name = c("chr1", "huge", "chr1"), length = c(5000, 2^31, 800))
  records <- simulate_alignments(300, 8, data.frame(name = "chr1", length = 5000))
  path <- fixture_bam(records, refs)
  warnings_of <- function(expr) {
    warnings <- character()
    withCallingHandlers(expr, warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    warnings
  }
  warnings <- warnings_of(counts <- bam_count(path, threads = 4L))
  expect_length(warnings, 2L)
  expect_match(warnings[1], "1 reference has a length of 2^31 or more", fixed = TRUE)
  expect_match(warnings[1], "'huge', of length 2147483648", fixed = TRUE)
  expect_match(warnings[2], "reference names must be unique, but 1 name repeats an earlier one (the first is 'chr1')", fixed = TRUE)
  expect_identical(sum(counts$count), sum(bitwAnd(records$flag, 4L) == 0L) + 0)
  expect_identical(warnings_of(bam_mapq(path)), warnings)
  # The bigWig chromosome index needs unique names: refused before any file exists.
  out <- tempfile(fileext = ".bw")
  expect_error(suppressWarnings(bam_coverage_bigwig(path, out)),
               "Reference names repeat in the BAM header (the first is 'chr1'); a bigWig file needs unique chromosome names",
               fixed = TRUE)
  expect_false(file.exists(out))

  # Records whose refID names no reference: one warning per call, however many.
  refs <- data.frame(name = c("chr1", "chr2"), length = c(5000, 5000))
  fields <- simulate_alignments(400, 9, refs)
  encoded <- encode_bam_records(fields, refs)
  stray <- c(5L, 77L, 301L)
  for (i in stray) {
    encoded[[i]] <- encode_bam_record(qname = sprintf("stray%d", i), refID = 2 + i, pos = 10,
                                      mapq = 30, cigar = "8M", seq = "ACGTACGT")
  }
  path <- fixture_bam(encoded, refs)
  for (run in list(function() bam_count(path, threads = 4L), function() bam_mapq(path, threads = 4L),
                   function() bam_coverage(path, threads = 4L))) {
    expect_identical(warnings_of(run()), paste("3 records have a reference index (refID) outside the",
                                     "header's 2 references; results per reference leave such",
                                     "records out"))
  }
  # Their treatment stays: counts and coverage leave them out.
  counts <- suppressWarnings(bam_count(path))
  kept <- fields[-stray, ]
  expect_identical(counts$count,
                   as.numeric(table(factor(kept$refID[bitwAnd(kept$flag, 4L) == 0L],
                                           levels = 0:1))))
})
