# What a call says: the library prints nothing while it runs; the lines of a
# failed call are in its condition's `diagnostics`, warnings are R warnings,
# and `verbose` lines are R messages.

condition_refs <- data.frame(name = c("chr1", "chr2"), length = c(100000, 60000))
condition_fields <- simulate_alignments(3000, 17, condition_refs)

# Files that fail, each with a line of its cause that the condition must hold.
failing_files <- list(
  fastq_text = list(make = function(p) cat("@r1\nACGTACGT\n+\nIIIIIIII\n", file = p),
                    cause = "The file seems to be FASTQ text, not BAM"),
  five_bytes = list(make = function(p) writeBin(charToRaw("hello"), p),
                    cause = "The file is not BGZF-compressed (5 bytes of text)"),
  no_eof_block = list(make = function(p) craft_no_eof_bam(p, condition_refs, condition_fields),
                      cause = "EOF bit corrupt"),
  bad_crc = list(make = function(p) {
    write_bam_file(p, condition_refs, condition_fields, block_payload = 4000)
    craft_corrupt_crc(p, block = 20)
  }, cause = "CRC fail during BAM decompression")
)

bam_calls <- list(
  count = function(p) bam_count(p, threads = 4L),
  regions = function(p) bam_count(p, regions = "chr1:1-50000", by = "region", threads = 4L),
  mapq = function(p) bam_mapq(p, threads = 4L),
  fragments = function(p) bam_fragment_sizes(p, threads = 4L),
  coverage = function(p) bam_coverage(p, threads = 4L),
  read = function(p) bam_read(p, threads = 4L),
  galignments = function(p) bam_galignments(p, threads = 4L),
  pairs = function(p) bam_galignment_pairs(p, threads = 4L),
  bigwig = function(p) bam_coverage_bigwig(p, tempfile(fileext = ".bw"), threads = 4L,
                                           verbose = TRUE)
)

# Everything the call wrote to R's output and message streams, and its
# error (NULL when it succeeded).
run_captured <- function(run) {
  error <- NULL
  messages <- capture.output(
    output <- capture.output(error <- tryCatch({
      run()
      NULL
    }, error = identity)),
    type = "message")
  list(printed = c(output, messages), error = error)
}

test_that("a failed call prints nothing and hands its lines over in the condition", {
  for (kind in names(failing_files)) {
    path <- fixture_path()
    on.exit(unlink(path), add = TRUE)
    failing_files[[kind]]$make(path)
    for (call in names(bam_calls)) {
      info <- paste(kind, call)
      got <- run_captured(function() bam_calls[[call]](path))
      expect_identical(got$printed, character(), info = info)
      expect_s3_class(got$error, "nivostra_error")
      expect_identical(got$error$path, path, info = info)
      expect_true(any(grepl(failing_files[[kind]]$cause, got$error$diagnostics, fixed = TRUE)),
                  info = info)
    }
  }
})

test_that("several files with on_error = \"continue\" print nothing but their warnings", {
  good <- fixture_bam(condition_fields, condition_refs)
  bad <- fixture_path()
  failing_files$fastq_text$make(bad)
  warned <- character()
  got <- run_captured(function() withCallingHandlers(
    bam_count(c(good = good, bad = bad), threads = 4L, on_error = "continue"),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  expect_identical(got$printed, character())
  expect_null(got$error)
  # The failed file is one warning; the good file's records past the end of
  # their reference are another, of their own.
  failed <- grep("files failed", warned, value = TRUE)
  expect_length(failed, 1L)
  expect_match(failed, "sample 'bad'", fixed = TRUE)
  expect_false(any(grepl("sample 'bad'", setdiff(warned, failed), fixed = TRUE)))
})

test_that("verbose lines are messages, which suppressMessages() silences", {
  good <- fixture_bam(condition_fields, condition_refs)
  out <- tempfile(fileext = ".bw")
  on.exit(unlink(out))
  expect_message(bam_coverage_bigwig(good, out, verbose = TRUE), "\\[bam_coverage_bigwig\\]")
  got <- run_captured(function() suppressMessages(
    bam_coverage_bigwig(good, out, verbose = TRUE, overwrite = TRUE)))
  expect_identical(got$printed, character())
  expect_null(got$error)
})

test_that("nothing reaches the process's own output streams", {
  # capture.output() sees what R prints; a line written by the library
  # straight to the process's streams would only show in another process.
  bad <- fixture_path()
  failing_files$bad_crc$make(bad)
  sam <- fixture_path()
  failing_files$fastq_text$make(sam)
  script <- sprintf(paste(
    "suppressPackageStartupMessages(library(Nivostra))",
    "for (p in c('%s', '%s')) {",
    "  for (run in list(bam_count, bam_mapq, bam_coverage, bam_read, bam_galignments))",
    "    try(run(p, threads = 4L), silent = TRUE)",
    "  try(suppressWarnings(bam_count(c(a = p, b = p), on_error = 'continue')), silent = TRUE)",
    "}", sep = "\n"), bad, sam)
  file <- tempfile(fileext = ".R")
  writeLines(script, file)
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  printed <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", file),
                     stdout = TRUE, stderr = TRUE, env = env)
  expect_identical(printed, character())
})

test_that("messages name the argument and say what would match", {
  bam <- fixture_bam(condition_fields, condition_refs)
  short <- fixture_path()
  writeBin(charToRaw("hello"), short)
  param <- function(...) Rsamtools::ScanBamParam(...)
  cases <- list(
    list(run = function() bam_count(bam, regions = "1:1000-2000"),
         says = c("seqlevels in `regions` not in BAM header: '1'",
                  "the header has 2 sequences: 'chr1', 'chr2'",
                  "adding a \"chr\" prefix would match")),
    list(run = function() bam_read(bam, regions = "chrX:1-5"),
         says = "seqlevels in `regions` not in BAM header: 'chrX'; the header has 2 sequences"),
    list(run = function() bam_mapq(bam, filter = list(min_mapq = 3)),
         says = c("`filter` must be made by bam_filter()", "scanBamFlag()", "ScanBamParam")),
    list(run = function() bam_mapq(short),
         says = "The file is not BGZF-compressed (5 bytes of text)"),
    list(run = function() bam_galignments(bam, filter = param(
      which = GenomicRanges::GRanges("chr1:1-10"))),
      says = "give them to bam_galignments() as `regions`", rsamtools = TRUE),
    list(run = function() bam_mapq(bam, filter = param(
      which = GenomicRanges::GRanges("chr1:1-10"))),
      says = "bam_mapq() takes no regions", rsamtools = TRUE)
  )
  for (case in cases) {
    if (isTRUE(case$rsamtools) && !requireNamespace("Rsamtools", quietly = TRUE)) next
    error <- tryCatch(case$run(), error = identity)
    expect_s3_class(error, "error")
    for (piece in case$says) {
      expect_true(grepl(piece, conditionMessage(error), fixed = TRUE),
                  info = paste(piece, "|", conditionMessage(error)))
    }
  }
})
