# The progress bar: drawn from R's thread between batches when asked for,
# silent otherwise. cli shows a bar only once its timer ticks, so each case
# runs in a fresh R whose cli ticks every millisecond and shows bars at once.

console_with_progress <- function(option, code) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               "suppressPackageStartupMessages(library(Nivostra))",
               "bam <- system.file('extdata', 'example.bam', package = 'Nivostra')",
               # the example's spliced reads past the end of chrM are warned of
               "options(warn = -1)",
               sprintf("options(Nivostra.progress = %s, cli.progress_show_after = 0)",
                       deparse(option)),
               code, "cat('finished\\n')"), script)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(script), stdout = TRUE,
          stderr = TRUE, env = c("CLI_TICK_TIME=1", "OMP_NUM_THREADS=2"))
}

test_that("a bar of the bytes read, naming the file, when asked for", {
  shown <- console_with_progress(TRUE, c("x <- bam_mapq(bam, threads = 2)",
                                         "x <- bam_count(bam, threads = 2)",
                                         "x <- bam_coverage(bam, threads = 2)"))
  # one finished bar per call
  expect_length(grep("Reading example.bam .*100%", shown), 3L)
  expect_identical(shown[length(shown)], "finished")
})

test_that("with several files the bar counts files, not the bytes of each", {
  shown <- console_with_progress(TRUE, "x <- bam_mapq(c(a = bam, b = bam), threads = 2)")
  expect_false(any(grepl("Reading example.bam", shown, fixed = TRUE)))
  expect_true(any(grepl("100%", shown, fixed = TRUE)))
  expect_identical(console_with_progress(FALSE, "x <- bam_mapq(c(a = bam, b = bam))"),
                   "finished")
})

test_that("silent when not asked for in a non-interactive session", {
  code <- "x <- bam_mapq(bam, threads = 2); y <- bam_count(bam, threads = 2)"
  expect_identical(console_with_progress(NULL, code), "finished")
  expect_identical(console_with_progress(FALSE, code), "finished")
})

test_that("results do not change with progress shown", {
  bam <- system.file("extdata", "example.bam", package = "Nivostra")
  old <- options(Nivostra.progress = TRUE)
  on.exit(options(old))
  with_bar <- bam_mapq(bam, threads = 2)
  options(Nivostra.progress = FALSE)
  expect_identical(with_bar, bam_mapq(bam, threads = 2))
})
