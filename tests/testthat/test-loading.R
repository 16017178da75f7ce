# Loading the package loads no Bioconductor package; each function loads
# what it needs on first use, in a fresh R where nothing else did.

test_that("library() loads no Bioconductor package, and each function loads its own", {
  bioconductor <- c("S4Vectors", "IRanges", "XVector", "Biostrings", "GenomeInfoDb",
                    "GenomicRanges", "GenomicAlignments", "BiocParallel")
  # Each call runs in its own fresh process, so that none profits from
  # what an earlier one loaded; each prints the class of its result.
  calls <- c(
    count = "class(bam_count(bam, threads = 2))",
    read = "class(bam_read(bam, fields = c('pos', 'seq', 'qual'), threads = 2)$seq)",
    galignments = "class(suppressWarnings(bam_galignments(bam, threads = 2)))",
    pairs = "class(suppressWarnings(bam_galignment_pairs(bam, threads = 2)))",
    coverage = "class(bam_coverage(bam, threads = 2))",
    several = "class(bam_count(c(a = bam, b = bam), threads = 2))"
  )
  expected <- c(count = "data.frame", read = "DNAStringSet", galignments = "GAlignments",
                pairs = "GAlignmentPairs", coverage = "SimpleRleList", several = "matrix")
  env <- paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep))
  run <- function(code) {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    writeLines(c("library(Nivostra)",
                 "bam <- system.file('extdata', 'example.bam', package = 'Nivostra')",
                 code), script)
    system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
            stdout = TRUE, stderr = FALSE, env = env)
  }
  loaded <- run(sprintf("cat('loaded:', intersect(c(%s), loadedNamespaces()), '\\n')",
                        paste0("'", bioconductor, "'", collapse = ", ")))
  expect_identical(trimws(loaded), "loaded:")
  # cli draws the progress bars, and is loaded only for a call that may show one.
  expect_identical(run("cat(isNamespaceLoaded('cli'))"), "FALSE")
  expect_identical(run(paste("options(Nivostra.progress = TRUE); invisible(bam_mapq(bam));",
                             "cat(isNamespaceLoaded('cli'))")), "TRUE")
  for (name in names(calls)) {
    got <- run(sprintf("cat(%s[1], sep = '\\n')", calls[[name]]))
    expect_identical(got, expected[[name]], info = name)
  }
})
