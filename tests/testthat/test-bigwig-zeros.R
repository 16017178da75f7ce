# zeros = TRUE: the runs of depth 0 written too, as rtracklayer writes a
# coverage RleList, so that summaries average over every base.

test_that("zeros = TRUE writes what rtracklayer writes, and summaries average every base", {
  for (pkg in c("rtracklayer", "GenomicRanges")) skip_if_not_installed(pkg)
  bam <- system.file("extdata", "example.bam", package = "Nivostra")
  # As runs: a bin per item of a fixed-step section reads back as the runs
  # of equal bins that rtracklayer writes.
  import <- function(path) rtracklayer::import.bw(path, as = "RleList")
  for (bin_size in c(1L, 50L)) {
    cov <- bam_coverage(bam, threads = 2, bin_size = bin_size)
    oracle <- tempfile(fileext = ".bw")
    rtracklayer::export.bw(cov, oracle)
    whole <- GenomicRanges::GRanges(names(cov), IRanges::IRanges(1, lengths(cov)))
    for (threads in c(1L, 4L)) {
      info <- sprintf("bin_size %d, %d threads", bin_size, threads)
      ours <- tempfile(fileext = ".bw")
      bam_coverage_bigwig(bam, ours, threads = threads, bin_size = bin_size, zeros = TRUE)
      expect_identical(import(ours), import(oracle), info = info)
      if (bin_size == 1L) {
        # Run for run, the zero runs included.
        expect_identical(as.data.frame(rtracklayer::import.bw(ours)),
                         as.data.frame(rtracklayer::import.bw(oracle)), info = info)
      }
      # Whole references: the coarsest zoom level, every base counted.
      summary <- rtracklayer::summary(rtracklayer::BigWigFile(ours), whole, size = 1L)
      means <- vapply(as.list(summary), function(gr) gr$score, 0)
      expect_equal(unname(means), unname(vapply(as.list(cov), function(r) mean(as.numeric(r)), 0)),
                   tolerance = 1e-6, info = info)
      covered <- rtracklayer::summary(rtracklayer::BigWigFile(ours), whole, size = 1L,
                                      type = "coverage")
      expect_equal(unname(vapply(as.list(covered), function(gr) gr$score, 0)),
                   rep(1, length(cov)), info = info)
      unlink(ours)
    }
    unlink(oracle)
  }
})

test_that("bins of a region without reads average to 0 with zeros, and are left out without", {
  for (pkg in c("rtracklayer", "GenomicRanges")) skip_if_not_installed(pkg)
  refs <- data.frame(name = c("c1", "c2"), length = c(20000, 5000))
  records <- data.frame(rname = "c1", pos = c(100, 150, 19000), cigar = "50M",
                        seq = "*", qual = "*", stringsAsFactors = FALSE)
  bam <- fixture_bam(encode_bam_records(records, refs), refs)
  region <- GenomicRanges::GRanges("c1", IRanges::IRanges(1, 20000))
  binned <- function(zeros) {
    out <- tempfile(fileext = ".bw")
    on.exit(unlink(out))
    bam_coverage_bigwig(bam, out, threads = 2, zeros = zeros, zoom_levels = 0)
    list(intervals = as.data.frame(rtracklayer::import.bw(out)),
         means = rtracklayer::summary(rtracklayer::BigWigFile(out), region, size = 10L)[[1]]$score)
  }
  with_zeros <- binned(TRUE)
  depth <- numeric(20000)
  for (p in records$pos) depth[(p + 1):(p + 50)] <- depth[(p + 1):(p + 50)] + 1
  expect_equal(with_zeros$means, vapply(1:10, function(i) mean(depth[(i - 1) * 2000 + 1:2000]), 0))
  # c2 has no read: one interval of 0 over the whole reference.
  c2 <- with_zeros$intervals[with_zeros$intervals$seqnames == "c2", ]
  expect_identical(c(c2$start, c2$end, c2$score), c(1, 5000, 0))
  without <- binned(FALSE)
  expect_false(any(without$intervals$score == 0))
  expect_true(all(is.na(without$means[2:9])))
  expect_identical(without$intervals, with_zeros$intervals[with_zeros$intervals$score > 0, ],
                   ignore_attr = TRUE)
  expect_error(bam_coverage_bigwig(bam, tempfile(), zeros = NA), "`zeros` must be TRUE or FALSE")
})
