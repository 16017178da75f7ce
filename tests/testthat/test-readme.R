# The README's R examples run as written, and what it says plot() draws can
# be plotted. The README is not part of the built package, so these run from
# the source tree only.

readme_path <- function() {
  path <- testthat::test_path("..", "..", "README.md")
  testthat::skip_if_not(file.exists(path), "the README is only in the source tree")
  path
}

# The code of the README's ```r blocks.
readme_r_blocks <- function(path) {
  lines <- readLines(path)
  fences <- grep("^```", lines)
  opens <- fences[seq(1L, length(fences), by = 2L)]
  closes <- fences[seq(2L, length(fences), by = 2L)]
  r <- grepl("^```r\\s*$", lines[opens])
  Map(function(from, to) lines[seq_len(to - from - 1L) + from], opens[r], closes[r])
}

test_that("every R example of the README runs", {
  blocks <- readme_r_blocks(readme_path())
  expect_gte(length(blocks), 2L)
  # Its file names are those of the example file, copied.
  dir <- tempfile("readme-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  example <- system.file("extdata", "example.bam", package = "Nivostra")
  for (name in c("wt.bam", "ko.bam")) file.copy(example, file.path(dir, name))
  old <- setwd(dir)
  on.exit(setwd(old), add = TRUE, after = FALSE)
  for (block in blocks) {
    env <- new.env(parent = globalenv())
    expect_no_error(suppressWarnings(suppressPackageStartupMessages(
      eval(parse(text = block), env))), message = paste(block, collapse = "\n"))
  }
})

test_that("what the README says plot() draws can be plotted", {
  said <- grep("`plot()` draws it", readLines(readme_path()), fixed = TRUE, value = TRUE)
  functions <- sub("^\\| `([a-z_]+)\\(\\)`.*$", "\\1", said)
  expect_setequal(functions, c("bam_mapq", "bam_fragment_sizes", "bam_count_features"))
  skip_if_not_installed("SummarizedExperiment")
  bam <- system.file("extdata", "example.bam", package = "Nivostra")
  genes <- data.frame(GeneID = c("a", "b"), Chr = "chr1", Start = c(1000, 3000),
                      End = c(2000, 4000), Strand = "+")
  results <- list(bam_mapq = bam_mapq(bam, threads = 2),
                  bam_fragment_sizes = bam_fragment_sizes(bam, threads = 2),
                  bam_count_features = bam_count_features(bam, genes, threads = 2))
  pdf(NULL)
  on.exit(dev.off())
  for (name in functions) {
    expect_no_error(plot(results[[name]]), message = name)
  }
  # The matrix result plots through its summary.
  counts <- bam_count_features(bam, genes, as_se = FALSE, threads = 2)
  expect_no_error(plot(attr(counts, "summary")))
  # A SummarizedExperiment made elsewhere is not drawn as if it were one.
  other <- SummarizedExperiment::SummarizedExperiment(list(counts = matrix(1:4, 2)))
  expect_error(plot(other))
})
