# Several files whose headers differ are counted over the union of their
# references, 0 where a file lacks one, as a count matrix needs.

test_that("files with different references are counted over the union of them", {
  records <- function(names, n) {
    data.frame(rname = rep(names, length.out = n), pos = seq(10, by = 7, length.out = n),
               cigar = "20M", seq = "*", qual = "*", stringsAsFactors = FALSE)
  }
  refs_a <- data.frame(name = c("chr1", "chr2"), length = c(5000, 4000))
  refs_b <- data.frame(name = c("chr2", "chrX", "chr1"), length = c(4000, 3000, 5000))
  a <- fixture_bam(encode_bam_records(records(c("chr1", "chr2", "chr1"), 30), refs_a), refs_a)
  b <- fixture_bam(encode_bam_records(records(c("chrX", "chr2"), 20), refs_b), refs_b)
  one <- function(path) bam_count(path, include_unmapped = TRUE, threads = 2)
  for (threads in c(1L, 4L)) {
    got <- bam_count(c(a = a, b = b), include_unmapped = TRUE, threads = threads)
    expect_identical(dimnames(got), list(c("chr1", "chr2", "chrX", "*"), c("a", "b")))
    expect_equal(got[, "a"], c(setNames(one(a)$count, one(a)$seqnames)[c("chr1", "chr2")],
                               chrX = 0, "*" = 0))
    expect_equal(got[c("chr2", "chrX", "chr1", "*"), "b"],
                 setNames(one(b)$count, one(b)$seqnames))
  }
  skip_if_not_installed("SummarizedExperiment")
  se <- bam_count(c(a = a, b = b), as_se = TRUE, threads = 2)
  expect_identical(as.character(GenomicRanges::seqnames(SummarizedExperiment::rowRanges(se))),
                   c("chr1", "chr2", "chrX"))
  expect_equal(unname(GenomeInfoDb::seqlengths(se)), c(5000, 4000, 3000))
  expect_equal(unname(SummarizedExperiment::assay(se)["chrX", ]), c(0, 10))

  # one name of two lengths cannot be one row
  refs_c <- data.frame(name = "chr1", length = 6000)
  c_bam <- fixture_bam(encode_bam_records(records("chr1", 5), refs_c), refs_c)
  expect_error(bam_count(c(a = a, c = c_bam)),
               "reference 'chr1' has different lengths in the files (5000, 6000)", fixed = TRUE)
})
