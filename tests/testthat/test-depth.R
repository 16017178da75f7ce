# bam_depth() against mosdepth, its oracle, on every BAM file that Rsamtools,
# GenomicAlignments and Rhtslib ship and on simulated paired-end files
# (mates that overlap, splices, deletions, clips, duplicates), at one and at
# four threads; fragment mode against bam_coverage(), which mosdepth 0.3.3
# lacks.

shipped_bams <- function() {
  files <- c(Sys.glob(file.path(.libPaths(), "*", "extdata", "*.bam")),
             Sys.glob(file.path(.libPaths(), "Rhtslib", "testdata", "*.bam")))
  # mosdepth 0.3.3 stops with an IndexDefect on tiny.bam, whose records name
  # a reference its header lacks.
  unique(files[basename(files) != "tiny.bam"])
}

depth_fixtures <- local({
  files <- NULL
  function() {
    if (is.null(files)) {
      files <<- c(shipped_bams(),
                  sim_a = simulated_bam(6000, seed = 11),
                  sim_b = simulated_bam(6000, seed = 12))
    }
    files
  }
})

test_that("windows, thresholds, quantized runs and distributions equal mosdepth's", {
  skip_without_mosdepth()
  skip_without_samtools()
  for (bam in depth_fixtures()) {
    for (fast in c(FALSE, TRUE)) {
      theirs <- run_mosdepth(bam, c("--by", "500", "-T", "1,10,20", "-q", "0:1:5:150:",
                                    if (fast) "-x"))
      for (threads in c(1L, 4L)) {
        ours <- bam_depth(bam, by = 500, thresholds = c(1, 10, 20),
                          quantize = c(0, 1, 5, 150), filter = mosdepth_filter(),
                          fast = fast, threads = threads)
        expect_like_mosdepth(ours, theirs, sprintf("%s fast=%s T=%d", basename(bam), fast,
                                                   threads))
      }
    }
  }
})

# Scattered regions of every reference, overlapping some, in no order.
scattered_bed <- function(bam) {
  header <- Rsamtools::scanBamHeader(bam)[[1]]$targets
  set.seed(3)
  rows <- lapply(seq_along(header), function(i) {
    len <- header[[i]]
    starts <- sort(sample.int(max(1L, len - 1L), min(6L, len), replace = TRUE)) - 1L
    ends <- pmin(len, starts + sample(c(1L, 37L, 250L, 1200L), length(starts), TRUE))
    data.frame(names(header)[i], starts, ends, sprintf("r%d_%d", i, seq_along(starts)))
  })
  rows <- do.call(rbind, rows)
  rows <- rows[sample.int(nrow(rows)), ]
  path <- tempfile(fileext = ".bed")
  utils::write.table(rows, path, sep = "\t", quote = FALSE, row.names = FALSE,
                     col.names = FALSE)
  path
}

test_that("regions of a BED file, means and medians, equal mosdepth's", {
  skip_without_mosdepth()
  skip_without_samtools()
  skip_if_not_installed("Rsamtools")
  for (bam in depth_fixtures()) {
    bed <- scattered_bed(bam)
    for (stat in c("mean", "median")) {
      theirs <- run_mosdepth(bam, c("--by", bed, "-T", "1,2,30", if (stat == "median") "-m"))
      ours <- bam_depth(bam, by = bed, thresholds = c(1, 2, 30), stat = stat,
                        filter = mosdepth_filter(), threads = 4)
      expect_like_mosdepth(ours, theirs, paste(basename(bam), stat))
      expect_setequal(ours$regions$name, theirs$regions[[4]])
    }
  }
})

test_that("mosdepth's MAPQ, flag and read-group filters and band names carry over", {
  skip_without_mosdepth()
  skip_without_samtools()
  bam <- depth_fixtures()[["sim_a"]]
  theirs <- run_mosdepth(bam, c("-Q", "30", "-F", "1796", "-R", "grpA", "--by", "1000",
                                "-q", "0:3:8:"),
                         env = c("MOSDEPTH_Q0=LOW", "MOSDEPTH_Q1=OK"))
  ours <- bam_depth(bam, by = 1000, quantize = c(0, 3, 8), read_groups = "grpA",
                    quantize_labels = c("LOW", "OK", "8:inf"), threads = 4,
                    filter = bam_filter(min_mapq = 30, secondary = FALSE, qc_fail = FALSE,
                                        duplicate = FALSE))
  expect_like_mosdepth(ours, theirs, "filters")
  include <- run_mosdepth(bam, c("-F", "0"))
  expect_like_mosdepth(bam_depth(bam, threads = 4), include, "no filter")
})

test_that("mates count twice, fragments and fragment lengths follow bam_coverage()", {
  skip_if_not_installed("Rsamtools")
  bam <- depth_fixtures()[["sim_b"]]
  windows <- GenomicRanges::tileGenome(
    GenomeInfoDb::seqlengths(Rsamtools::BamFile(bam)), tilewidth = 700,
    cut.last.tile.in.chrom = TRUE)
  coverage <- bam_coverage(bam, fragments = TRUE, threads = 4)
  ours <- bam_depth(bam, by = windows, fragments = TRUE, threads = 4)
  expected <- IRanges::viewMeans(IRanges::Views(coverage, windows))
  expect_equal(ours$regions$mean, unname(unlist(expected)))
  for (threads in c(1L, 3L))
    expect_identical(bam_depth(bam, by = windows, fragments = TRUE, threads = threads), ours)
  # once never counts more than twice, and equals it without proper pairs
  once <- bam_depth(bam)$summary
  twice <- bam_depth(bam, overlapping_mates = "twice")$summary
  expect_true(all(once$bases <= twice$bases) && any(once$bases < twice$bases))
  unpaired <- bam_filter(proper_pair = FALSE)
  expect_identical(bam_depth(bam, filter = unpaired),
                   bam_depth(bam, filter = unpaired, overlapping_mates = "twice"))
  # fragment lengths bound |TLEN|: in fast mode each kept record adds its span
  ga <- GenomicAlignments::readGAlignments(bam, param = Rsamtools::ScanBamParam(what = "isize"))
  tlen <- abs(S4Vectors::mcols(ga)$isize)
  tlen[is.na(tlen)] <- 0
  kept <- tlen >= 200 & tlen <= 400
  bounded <- bam_depth(bam, fast = TRUE, min_fragment_length = 200, max_fragment_length = 400)
  expect_equal(bounded$summary$bases[bounded$summary$chrom == "total"],
               sum(as.numeric(BiocGenerics::width(ga[kept]))))
})

test_that("several files come back by sample, and bad arguments are refused", {
  bam <- system.file("extdata", "example.bam", package = "Nivostra")
  both <- bam_depth(c(a = bam, b = bam), by = 2000, threads = 2)
  expect_named(both, c("a", "b"))
  expect_identical(both$a, both$b)
  expect_identical(both$a, bam_depth(bam, by = 2000, threads = 2))
  expect_s3_class(both$a$distribution, "nivostra_depth_distribution")
  pdf(NULL)
  on.exit(dev.off())
  expect_invisible(plot(both$a$distribution, chroms = "total"))
  expect_error(bam_depth(bam, thresholds = 10), "`thresholds` needs `by`")
  expect_error(bam_depth(bam, quantize = c(5, 1)), "strictly ascending")
  expect_error(bam_depth(bam, stat = "mode"), "`stat` must be")
  expect_error(bam_depth(bam, by = "no-such.bed"), "does not exist")
  expect_error(bam_depth(bam, by = data.frame(chrom = "nope", start = 1, end = 10)),
               "Region sequence 'nope' is not a reference")
  expect_error(bam_depth(bam, quantize = c(0, 1), quantize_labels = "one"),
               "one per band")
  unsorted <- fixture_bam(simulate_alignments(300, seed = 5, sort = FALSE),
                          header_text = simulation_header_text(sorted = FALSE))
  expect_error(bam_depth(unsorted), "not sorted by coordinate")
})

test_that("regions restrict the depth, read through the index or not alike", {
  skip_if_not_installed("GenomicRanges")
  skip_without_samtools()
  bam <- indexed_bam(depth_fixtures()[["sim_a"]])
  panel <- GenomicRanges::GRanges(c("chr1", "chr1", "chr2", "chrM"),
                                  IRanges::IRanges(c(101, 20001, 5001, 1), width = 800))
  by_index <- bam_depth(bam, by = panel, regions = panel, thresholds = c(1, 5),
                        quantize = c(0, 1, 5), use_index = TRUE, threads = 4)
  whole <- bam_depth(bam, by = panel, regions = panel, thresholds = c(1, 5),
                     quantize = c(0, 1, 5), use_index = FALSE, threads = 1)
  expect_identical(by_index, whole)
  # inside the regions, the depth is that of the whole file
  unrestricted <- bam_depth(bam, by = panel, thresholds = c(1, 5), threads = 4)
  expect_identical(by_index$regions, unrestricted$regions)
  expect_identical(by_index$thresholds, unrestricted$thresholds)
  genome <- by_index$summary[by_index$summary$chrom == "total", ]
  expect_equal(genome$bases, sum(by_index$regions$mean * BiocGenerics::width(panel)))
  expect_true(all(by_index$quantized$label[!IRanges::overlapsAny(by_index$quantized, panel)]
                  == "0:1"))
})
