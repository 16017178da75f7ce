# Strands of regions: ignored by default, as Rsamtools' `which`; with
# ignore_strand = FALSE a region selects only the records on its strand, as
# countOverlaps(ignore.strand = FALSE) counts them.

strand_bam <- simulated_bam(4000, seed = 29, block_payload = 3000)

# Overlapping, duplicated and strandless regions on two sequences.
strand_regions <- function() {
  GenomicRanges::GRanges(
    c("chr1", "chr1", "chr1", "chr1", "chr2", "chr2", "chrM"),
    IRanges::IRanges(c(1, 5001, 5001, 20000, 1, 10000, 1), c(12000, 30000, 30000, 48000,
                                                             31000, 10000, 16569)),
    strand = c("+", "-", "*", "+", "-", "*", "+"))
}

skip_without_oracle <- function() {
  for (package in c("Rsamtools", "GenomicAlignments", "GenomicRanges")) {
    if (!requireNamespace(package, quietly = TRUE)) skip(paste(package, "is not installed"))
  }
}

overlap_count <- function(...) GenomicRanges::countOverlaps(...)
overlaps_any <- function(...) IRanges::overlapsAny(...)

oracle_alignments <- function() {
  GenomicAlignments::readGAlignments(Rsamtools::BamFile(strand_bam))
}

# A record covers the bases from its start to its end, the skips (N) of a
# spliced read included, as Rsamtools' `which` takes it: the overlaps of the
# alignments' whole ranges, not of GAlignments' ranges split at the skips.
whole_ranges <- function(gal) GenomicRanges::granges(gal)

test_that("counts on strands agree with countOverlaps(ignore.strand = FALSE)", {
  skip_without_oracle()
  regions <- strand_regions()
  gal <- whole_ranges(oracle_alignments())
  for (ignore in c(TRUE, FALSE)) {
    per_region <- overlap_count(regions, gal, ignore.strand = ignore)
    hit <- overlaps_any(gal, regions, ignore.strand = ignore)
    per_reference <- as.vector(table(factor(as.character(GenomicRanges::seqnames(gal))[hit],
                                            levels = c("chr1", "chr2", "chrM"))))
    for (threads in c(1L, 4L)) {
      info <- sprintf("ignore_strand = %s, %d threads", ignore, threads)
      got <- bam_count(strand_bam, regions = regions, by = "region", threads = threads,
                       ignore_strand = ignore)
      expect_identical(got$count, as.double(per_region), info = info)
      got <- bam_count(strand_bam, regions = regions, threads = threads,
                       ignore_strand = ignore)
      expect_identical(got$count, as.double(per_reference), info = info)
    }
  }
  # the strands really matter here
  expect_false(identical(overlap_count(regions, gal, ignore.strand = TRUE),
                         overlap_count(regions, gal, ignore.strand = FALSE)))
  # by default strands are ignored
  expect_identical(bam_count(strand_bam, regions = regions, by = "region")$count,
                   as.double(overlap_count(regions, gal, ignore.strand = TRUE)))
})

test_that("the strand can be given in every form of regions", {
  regions <- strand_regions()
  frame <- data.frame(seqnames = as.character(GenomicRanges::seqnames(regions)),
                      start = IRanges::start(regions), end = IRanges::end(regions),
                      strand = as.character(GenomicRanges::strand(regions)))
  text <- sprintf("%s:%d-%d:%s", frame$seqnames, frame$start, frame$end, frame$strand)
  expected <- bam_count(strand_bam, regions = regions, by = "region", ignore_strand = FALSE)
  for (form in list(frame, text)) {
    got <- bam_count(strand_bam, regions = form, by = "region", ignore_strand = FALSE)
    expect_identical(got$count, expected$count)
    expect_identical(got$seqname, frame$seqnames)
  }
  # a string without a strand is "*"
  expect_identical(
    bam_count(strand_bam, regions = "chr1:5001-30000", ignore_strand = FALSE)$count,
    bam_count(strand_bam, regions = "chr1:5001-30000")$count)
  expect_error(bam_count(strand_bam, regions = transform(frame, strand = "x"),
                         ignore_strand = FALSE), "strand\\(s\\) not")
  expect_error(bam_count(strand_bam, regions = frame, ignore_strand = NA), "`ignore_strand`")
})

test_that("records and alignments are kept by their strand", {
  skip_without_oracle()
  regions <- strand_regions()
  gal <- oracle_alignments()
  for (ignore in c(TRUE, FALSE)) {
    expected <- gal[overlaps_any(whole_ranges(gal), regions, ignore.strand = ignore)]
    for (threads in c(1L, 4L)) {
      info <- sprintf("ignore_strand = %s, %d threads", ignore, threads)
      got <- suppressWarnings(bam_galignments(strand_bam, regions = regions,
                                              threads = threads, ignore_strand = ignore))
      expect_identical(GenomicAlignments::start(got), GenomicAlignments::start(expected),
                       info = info)
      expect_identical(as.character(GenomicAlignments::strand(got)),
                       as.character(GenomicAlignments::strand(expected)), info = info)
      records <- bam_read(strand_bam, fields = c("rname", "strand", "pos"),
                          regions = regions, threads = threads, ignore_strand = ignore,
                          region_label = TRUE)
      expect_identical(records$pos, GenomicAlignments::start(expected), info = info)
      expect_identical(as.character(records$strand),
                       as.character(GenomicAlignments::strand(expected)), info = info)
    }
  }
  # the label is the first region on the record's strand: chr1:1-12000 is "+"
  records <- bam_read(strand_bam, fields = c("strand", "pos"), regions = regions[1:3],
                      ignore_strand = FALSE, region_label = TRUE)
  reverse <- records$strand == "-"
  expect_true(any(reverse))
  expect_false(any(records$which_label[reverse] == "chr1:1-12000"))
})

test_that("pairs are kept by the pair's strand", {
  skip_without_oracle()
  regions <- strand_regions()
  for (mode in 0:2) {
    all <- suppressWarnings(bam_galignment_pairs(strand_bam, regions = regions,
                                                 strand_mode = mode))
    expected <- all[overlaps_any(all, regions, ignore.strand = FALSE)]
    got <- suppressWarnings(bam_galignment_pairs(strand_bam, regions = regions,
                                                 strand_mode = mode, ignore_strand = FALSE))
    expect_identical(GenomicAlignments::start(GenomicAlignments::first(got)),
                     GenomicAlignments::start(GenomicAlignments::first(expected)))
    if (mode == 0L) expect_identical(length(got), length(all))
    if (mode == 1L) expect_lt(length(got), length(all))
  }
})
