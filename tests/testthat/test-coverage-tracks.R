# Coverage tracks (strands, fragments, normalisation, bins), each checked run
# for run against the same track built with GenomicAlignments and
# GenomicRanges from the same file, at one and at several threads, and the
# bigWig files read back with rtracklayer.

skip_without_track_oracles <- function() {
  for (pkg in c("GenomicAlignments", "GenomicRanges", "Rsamtools", "GenomeInfoDb")) {
    if (!requireNamespace(pkg, quietly = TRUE)) {
      testthat::skip(sprintf("%s is not installed; it builds the expected tracks", pkg))
    }
  }
}

# Reads hanging over a reference end are part of the fixtures; the warnings
# about them are not failures.
quietly_read <- function(expr) {
  withCallingHandlers(expr, warning = function(w) {
    if (grepl("out-of-bound", conditionMessage(w))) invokeRestart("muffleWarning")
  })
}

# The alignments of a file with their FLAG, and the strand each gets under a
# library rule: read 2 (0x1 and 0x80 without 0x40) flips under "forward",
# everything else under "reverse".
track_alignments <- function(path, flag = Rsamtools::scanBamFlag()) {
  param <- Rsamtools::ScanBamParam(flag = flag, what = "flag")
  quietly_read(GenomicAlignments::readGAlignments(path, param = param))
}

library_minus <- function(ga, library) {
  flag <- S4Vectors::mcols(ga)$flag
  minus <- as.character(BiocGenerics::strand(ga)) == "-"
  second <- bitwAnd(flag, 0x1) != 0 & bitwAnd(flag, 0x80) != 0 & bitwAnd(flag, 0x40) == 0
  switch(library, none = minus, forward = xor(minus, second), reverse = !xor(minus, second))
}

keep_strand <- function(minus, strand) {
  switch(strand, both = rep(TRUE, length(minus)), "+" = !minus, "-" = minus)
}

# Coverage of ranges (GRanges), each cut to its reference, as a list of Rle.
ranges_coverage <- function(gr, lengths) {
  out <- lapply(names(lengths), function(name) {
    r <- IRanges::ranges(gr)[as.character(GenomicRanges::seqnames(gr)) == name]
    r <- IRanges::restrict(r, start = 1L, end = lengths[[name]], keep.all.ranges = FALSE)
    IRanges::coverage(r, width = lengths[[name]])
  })
  names(out) <- names(lengths)
  out
}

# The aligned blocks of reads (M, =, X, D; never N) as GRanges.
read_blocks <- function(ga) {
  blocks <- GenomicAlignments::cigarRangesAlongReferenceSpace(
    GenomicAlignments::cigar(ga), pos = BiocGenerics::start(ga), ops = c("M", "=", "X", "D"))
  GenomicRanges::GRanges(
    rep(as.character(GenomicAlignments::seqnames(ga)), S4Vectors::elementNROWS(blocks)),
    unlist(blocks, use.names = FALSE))
}

# Expected read coverage of one strand track.
expected_reads <- function(path, strand = "both", library = "none") {
  ga <- track_alignments(path)
  keep <- keep_strand(library_minus(ga, library), strand)
  lengths <- GenomeInfoDb::seqlengths(ga)
  structure(ranges_coverage(read_blocks(ga[keep]), lengths), count = length(ga))
}

# Expected fragment coverage: proper pairs from readGAlignmentPairs(), one
# range each from granges() with the strand of read 1 (strandMode 1) or its
# opposite (strandMode 2); every other record its span from granges(), or
# resize()d to the fragment length.
expected_fragments <- function(path, strand = "both", library = "none",
                               fragment_length = NULL) {
  pairs <- quietly_read(GenomicAlignments::readGAlignmentPairs(
    path, strandMode = if (library == "reverse") 2L else 1L,
    param = Rsamtools::ScanBamParam(flag = Rsamtools::scanBamFlag(isProperPair = TRUE))))
  fragments <- quietly_read(GenomicRanges::granges(pairs))
  others <- track_alignments(path, Rsamtools::scanBamFlag(isProperPair = FALSE))
  spans <- quietly_read(GenomicRanges::granges(others))
  if (!is.null(fragment_length)) {
    spans <- quietly_read(GenomicRanges::resize(spans, fragment_length, fix = "start"))
  }
  minus <- c(as.character(BiocGenerics::strand(fragments)) == "-",
             library_minus(others, library))
  all <- quietly_read(c(fragments, spans))
  keep <- keep_strand(minus, strand)
  lengths <- GenomeInfoDb::seqlengths(others)
  structure(ranges_coverage(all[keep], lengths), count = length(all))
}

# Mean of every bin of `bin` bases (the last one shorter), as binnedAverage()
# gives it, times `factor`, as Rle with the bins' widths.
expected_bins <- function(cov, bin, factor = 1) {
  lengths <- vapply(cov, length, numeric(1))
  bins <- GenomicRanges::tileGenome(lengths, tilewidth = bin, cut.last.tile.in.chrom = TRUE)
  averaged <- GenomicRanges::binnedAverage(bins, IRanges::RleList(cov, compress = FALSE),
                                           "mean")
  out <- lapply(names(cov), function(name) {
    this <- averaged[as.character(GenomicRanges::seqnames(averaged)) == name]
    S4Vectors::Rle(this$mean * factor, BiocGenerics::width(this))
  })
  names(out) <- names(cov)
  out
}

runs_of_track <- function(x) {
  lapply(as.list(x), function(r) {
    list(values = S4Vectors::runValue(r), lengths = S4Vectors::runLength(r))
  })
}

# Same runs; real values to within rounding.
expect_track <- function(cov, expected, real = FALSE) {
  expect_s4_class(cov, "SimpleRleList")
  expect_identical(names(cov), names(expected))
  got <- runs_of_track(cov)
  want <- runs_of_track(expected)
  if (real) {
    expect_identical(lapply(got, `[[`, "lengths"), lapply(want, `[[`, "lengths"))
    expect_equal(lapply(got, function(r) as.numeric(r$values)),
                 lapply(want, function(r) as.numeric(r$values)), tolerance = 1e-12)
  } else {
    expect_identical(got, want)
  }
}

# A single-end version of simulated records: the pair bits and mate fields
# cleared, so every read is unpaired.
single_end_fields <- function(fields) {
  fields$flag <- bitwAnd(fields$flag, bitwNot(0x1 + 0x2 + 0x8 + 0x20 + 0x40 + 0x80))
  fields$next_refID <- -1
  fields$next_pos <- -1
  fields$tlen <- 0
  fields
}

track_files <- local({
  files <- NULL
  function() {
    if (is.null(files)) {
      refs <- simulation_refs()
      paired <- simulated_bam(6000, seed = 41, block_payload = 6000)
      fields <- single_end_fields(simulate_alignments(4000, seed = 42))
      single <- fixture_bam(fields, refs, block_payload = 6000,
                            header_text = simulation_header_text(refs))
      files <<- list(paired = paired, single = single)
      if (nzchar(samtools_path())) {
        files$samtools <<- sam_to_bam(simulate_sam(6000, seed = 43))
      }
    }
    files
  }
})

test_that("strand tracks follow the library's strand rule", {
  skip_without_track_oracles()
  for (path in track_files()) {
    for (library in c("none", "forward", "reverse")) {
      for (strand in c("+", "-")) {
        expected <- expected_reads(path, strand, library)
        for (threads in c(1L, 8L)) {
          cov <- bam_coverage(path, threads = threads, strand = strand,
                              library_strand = library)
          expect_track(cov, expected)
          expect_null(attr(cov, "normalize_factor"))
        }
      }
    }
    # The two strands add up to the whole.
    both <- bam_coverage(path, threads = 4L)
    plus <- bam_coverage(path, threads = 4L, strand = "+", library_strand = "reverse")
    minus <- bam_coverage(path, threads = 4L, strand = "-", library_strand = "reverse")
    expect_identical(lapply(as.list(plus + minus), as.integer), lapply(as.list(both), as.integer))
  }
})

test_that("fragments cover whole pairs once, and other reads their span or fragment length", {
  skip_without_track_oracles()
  files <- track_files()
  cases <- list(
    list(strand = "both", library = "none", fragment_length = NULL),
    list(strand = "+", library = "forward", fragment_length = NULL),
    list(strand = "-", library = "reverse", fragment_length = NULL),
    list(strand = "both", library = "none", fragment_length = 250),
    list(strand = "-", library = "forward", fragment_length = 60)
  )
  for (path in files) {
    for (case in cases) {
      expected <- expected_fragments(path, case$strand, case$library, case$fragment_length)
      for (threads in c(1L, 8L)) {
        cov <- bam_coverage(path, threads = threads, strand = case$strand,
                            library_strand = case$library, fragments = TRUE,
                            fragment_length = case$fragment_length)
        expect_track(cov, expected)
      }
    }
  }
  # Single-end reads extended along their strand are what resize() makes.
  single <- files$single
  ga <- track_alignments(single)
  extended <- quietly_read(GenomicRanges::resize(GenomicRanges::granges(ga), 200))
  expect_track(bam_coverage(single, fragments = TRUE, fragment_length = 200),
               ranges_coverage(extended, GenomeInfoDb::seqlengths(ga)))
})

test_that("fragments of a crafted pair: TLEN decides, introns are filled, the mate adds nothing", {
  refs <- data.frame(name = "A", length = 1000)
  # A proper pair: read 1 forward at 100 (spliced), read 2 reverse at 400;
  # the fragment is [100, 500). An unpaired reverse read at 700 of 50 bases.
  records <- data.frame(
    qname = c("p", "p", "s"), flag = c(0x1 + 0x2 + 0x20 + 0x40, 0x1 + 0x2 + 0x10 + 0x80, 0x10),
    refID = 0, pos = c(100, 400, 700), cigar = c("20M50N30M", "100M", "50M"),
    next_refID = c(0, 0, -1), next_pos = c(400, 100, -1), tlen = c(400, -400, 0))
  path <- fixture_bam(records, refs)
  runs <- function(cov) runs_of_track(cov)$A
  expect_identical(runs(bam_coverage(path, fragments = TRUE)),
                   list(values = c(0L, 1L, 0L, 1L, 0L), lengths = c(100L, 400L, 200L, 50L, 250L)))
  # Extended to 120 from its 5' end, which for a reverse read is its end.
  expect_identical(runs(bam_coverage(path, fragments = TRUE, fragment_length = 120)),
                   list(values = c(0L, 1L, 0L, 1L, 0L), lengths = c(100L, 400L, 130L, 120L, 250L)))
  # The fragment's strand is read 1's (+); under "reverse" it is -, as is the
  # unpaired read under "none".
  plus <- bam_coverage(path, fragments = TRUE, strand = "+")
  expect_identical(runs(plus), list(values = c(0L, 1L, 0L), lengths = c(100L, 400L, 500L)))
  minus_rev <- bam_coverage(path, fragments = TRUE, strand = "-", library_strand = "reverse")
  expect_identical(runs(minus_rev), list(values = c(0L, 1L, 0L), lengths = c(100L, 400L, 500L)))
  # cpm counts one fragment and one read.
  cpm <- bam_coverage(path, fragments = TRUE, normalize = "cpm")
  expect_identical(attr(cpm, "normalize_count"), 2)
  expect_identical(attr(cpm, "normalize_factor"), 5e5)
  # Without fragments the intron stays empty and both mates count.
  reads <- bam_coverage(path, normalize = "cpm")
  expect_identical(attr(reads, "normalize_count"), 3)
  expect_identical(runs(bam_coverage(path))$lengths[1:4], c(100L, 20L, 50L, 30L))
})

test_that("cpm and factors scale by the records or fragments that pass the filter", {
  skip_without_track_oracles()
  files <- track_files()
  path <- files$paired
  reads <- expected_reads(path)
  n <- attr(reads, "count")
  for (threads in c(1L, 8L)) {
    cov <- bam_coverage(path, threads = threads, normalize = "cpm")
    expect_identical(attr(cov, "normalize_count"), as.numeric(n))
    expect_equal(attr(cov, "normalize_factor"), 1e6 / n)
    expect_track(cov, lapply(reads, function(r) r * (1e6 / n)), real = TRUE)
    expect_type(S4Vectors::runValue(cov[[1]]), "double")
  }
  # The count is over both strands, so strand tracks of a sample compare.
  plus <- bam_coverage(path, strand = "+", normalize = "cpm")
  expect_identical(attr(plus, "normalize_count"), as.numeric(n))
  fragments <- expected_fragments(path)
  frag_cov <- bam_coverage(path, fragments = TRUE, normalize = "cpm", threads = 8L)
  expect_identical(attr(frag_cov, "normalize_count"), as.numeric(attr(fragments, "count")))
  expect_track(frag_cov, lapply(fragments, function(r) r * (1e6 / attr(fragments, "count"))),
               real = TRUE)
  # A whole factor keeps integers; any other makes doubles.
  twice <- bam_coverage(path, normalize = 2)
  expect_type(S4Vectors::runValue(twice[[1]]), "integer")
  expect_track(twice, lapply(reads, function(r) r * 2L))
  expect_identical(attr(twice, "normalize_factor"), 2)
  half <- bam_coverage(path, normalize = 0.5)
  expect_track(half, lapply(reads, function(r) r * 0.5), real = TRUE)
  # The filter decides what is counted.
  filtered <- bam_coverage(path, normalize = "cpm", filter = bam_filter(duplicate = FALSE))
  dup_free <- track_alignments(path, Rsamtools::scanBamFlag(isDuplicate = FALSE))
  expect_identical(attr(filtered, "normalize_count"), as.numeric(length(dup_free)))
})

test_that("cpm with nothing to count warns and leaves the coverage at 0", {
  path <- fixture_bam(data.frame(refID = 0, pos = 10, cigar = "20M"),
                      data.frame(name = c("A", "B"), length = c(100, 50)))
  none <- bam_filter(reverse = TRUE)
  expect_warning(cov <- bam_coverage(path, normalize = "cpm", filter = none),
                 "no record passes the filter")
  expect_identical(attr(cov, "normalize_factor"), NA_real_)
  expect_identical(attr(cov, "normalize_count"), 0)
  expect_identical(runs_of_track(cov), list(A = list(values = 0L, lengths = 100L),
                                            B = list(values = 0L, lengths = 50L)))
  out <- tempfile(fileext = ".bw")
  on.exit(unlink(out))
  expect_warning(written <- bam_coverage_bigwig(path, out, normalize = "cpm", filter = none),
                 "no record passes the filter")
  expect_identical(attr(written, "normalize_factor"), NA_real_)
  if (requireNamespace("rtracklayer", quietly = TRUE)) {
    expect_length(rtracklayer::import.bw(out), 0L)
  }
})

test_that("bins hold the mean coverage of each bin, also after normalisation", {
  skip_without_track_oracles()
  files <- track_files()
  for (path in files[c("paired", "single")]) {
    reads <- expected_reads(path)
    n <- attr(reads, "count")
    for (bin in c(50L, 1000L, 7L)) {
      for (threads in c(1L, 8L)) {
        expect_track(bam_coverage(path, threads = threads, bin_size = bin),
                     expected_bins(reads, bin), real = TRUE)
      }
    }
    expect_track(bam_coverage(path, bin_size = 50, normalize = "cpm", threads = 8L),
                 expected_bins(reads, 50, 1e6 / n), real = TRUE)
  }
  # Fragments of one strand, per million, in bins: every option at once.
  path <- files$paired
  fragments <- expected_fragments(path, "-", "reverse")
  n <- attr(fragments, "count")
  for (threads in c(1L, 8L)) {
    cov <- bam_coverage(path, threads = threads, strand = "-", library_strand = "reverse",
                        fragments = TRUE, normalize = "cpm", bin_size = 50)
    expect_track(cov, expected_bins(fragments, 50, 1e6 / n), real = TRUE)
  }
  # A bin wider than a reference is that reference's mean.
  reads <- expected_reads(path)
  wide <- bam_coverage(path, bin_size = 1e6)
  expect_equal(vapply(as.list(wide), function(r) S4Vectors::runValue(r)[1], numeric(1)),
               vapply(reads, function(r) mean(as.numeric(r)), numeric(1)))
})

# The first data block's section type (1 bedGraph, 3 fixed step), from the
# file layout: the data offset at byte 16, its block count, then the block.
first_section_types <- function(path) {
  bytes <- readBin(path, "raw", file.size(path))
  u64 <- function(at) sum(as.numeric(bytes[at + 1:8]) * 256^(0:7))
  data_offset <- u64(16)
  index_offset <- u64(24)
  block <- bytes[(data_offset + 9):index_offset]
  section <- memDecompress(block, type = "gzip")
  as.integer(section[21])
}

test_that("bigWig tracks read back as the RleList of the same settings", {
  skip_without_track_oracles()
  skip_if_not_installed("rtracklayer")
  path <- track_files()$paired
  outs <- tempfile(c("plus", "minus"), fileext = ".bw")
  on.exit(unlink(outs))
  as_numbers <- function(x) lapply(as.list(x), as.numeric)
  read_back <- function(out) {
    bw <- rtracklayer::import.bw(out, as = "RleList")
    as_numbers(bw)[names(bw)]
  }
  cases <- list(
    list(strand = c("+", "-"), library_strand = "reverse"),
    list(strand = c("+", "-"), fragments = TRUE, normalize = "cpm", bin_size = 50),
    list(strand = "both", normalize = 3.5),
    list(strand = "-", fragments = TRUE, fragment_length = 200, bin_size = 25)
  )
  for (case in cases) {
    for (threads in c(1L, 8L)) {
      files <- outs[seq_along(case$strand)]
      written <- do.call(bam_coverage_bigwig,
                         c(list(path, files, threads = threads, overwrite = TRUE), case))
      expect_identical(as.character(written), files)
      for (k in seq_along(case$strand)) {
        one <- case
        one$strand <- case$strand[k]
        expected <- do.call(bam_coverage, c(list(path, threads = threads), one))
        expect_equal(read_back(files[k]), as_numbers(expected)[names(expected)],
                     tolerance = 1e-6)
        expect_identical(attr(written, "normalize_factor"), attr(expected, "normalize_factor"))
        expect_identical(attr(written, "normalize_count"), attr(expected, "normalize_count"))
      }
    }
  }
  # Flat coverage in wide bins is held as bedGraph runs, varying coverage in
  # narrow bins as fixed steps.
  bam_coverage_bigwig(path, outs[1], bin_size = 10, overwrite = TRUE)
  expect_identical(first_section_types(outs[1]), 3L)
  bam_coverage_bigwig(path, outs[1], overwrite = TRUE)
  expect_identical(first_section_types(outs[1]), 1L)
  # Zoom summaries of scaled and binned files agree with their values.
  for (settings in list(list(bin_size = 50, normalize = "cpm"), list(normalize = 3.5))) {
    do.call(bam_coverage_bigwig, c(list(path, outs[1], overwrite = TRUE), settings))
    bwf <- rtracklayer::BigWigFile(outs[1])
    lengths <- GenomeInfoDb::seqlengths(bwf)
    which <- GenomicRanges::GRanges(names(lengths), IRanges::IRanges(1, lengths))
    maxima <- vapply(as.list(rtracklayer::summary(bwf, which, size = 1L, type = "max")),
                     function(gr) gr$score, numeric(1))
    expected <- do.call(bam_coverage, c(list(path), settings))
    expect_equal(unname(maxima), unname(vapply(as.list(expected), function(r) max(r),
                                                numeric(1))), tolerance = 1e-6)
  }
})

test_that("bad track arguments are refused before any file is read", {
  # Not a BAM file: the checks come before it would be read.
  path <- fixture_path()
  writeLines("x", path)
  on.exit(unlink(path))
  out <- tempfile(fileext = ".bw")
  cases <- list(
    list(list(strand = "plus"), "`strand` must be"),
    list(list(strand = c("+", "-")), "`strand` must be a single value"),
    list(list(strand = NA_character_), "`strand` must be"),
    list(list(library_strand = "unstranded"), "`library_strand` must be"),
    list(list(fragments = NA), "`fragments` must be TRUE or FALSE"),
    list(list(fragments = TRUE, fragment_length = -5), "`fragment_length` must be"),
    list(list(fragments = TRUE, fragment_length = 0), "`fragment_length` must be"),
    list(list(fragments = TRUE, fragment_length = 10.5), "`fragment_length` must be"),
    list(list(fragment_length = 200), "applies only with fragments = TRUE"),
    list(list(normalize = "rpkm"), "`normalize` must be"),
    list(list(normalize = 0), "`normalize` must be"),
    list(list(normalize = -1), "`normalize` must be"),
    list(list(normalize = Inf), "`normalize` must be"),
    list(list(normalize = c(1, 2)), "`normalize` must be"),
    list(list(bin_size = 0), "`bin_size` must be"),
    list(list(bin_size = 2.5), "`bin_size` must be"),
    list(list(bin_size = NA), "`bin_size` must be")
  )
  for (case in cases) {
    expect_error(do.call(bam_coverage, c(list(path), case[[1]])), case[[2]], fixed = TRUE)
    if (!identical(case[[1]]$strand, c("+", "-"))) {
      expect_error(do.call(bam_coverage_bigwig, c(list(path, out), case[[1]])), case[[2]],
                   fixed = TRUE)
    }
  }
  expect_error(bam_coverage_bigwig(path, out, strand = c("+", "-")),
               "one path per element of `strand`", fixed = TRUE)
  expect_error(bam_coverage_bigwig(path, c(out, out), strand = c("+", "-")),
               "a different file for each strand", fixed = TRUE)
  expect_error(bam_coverage_bigwig(path, c(out, out), strand = c("+", "+")),
               "`strand` must be", fixed = TRUE)
  expect_false(file.exists(out))
})

test_that("an existing second strand file is refused unless overwrite is given", {
  path <- fixture_bam(data.frame(refID = 0, pos = 10, cigar = "20M"),
                      data.frame(name = "A", length = 100))
  outs <- tempfile(c("plus", "minus"), fileext = ".bw")
  on.exit(unlink(outs))
  writeLines("old", outs[2])
  expect_error(bam_coverage_bigwig(path, outs, strand = c("+", "-")), "already exists")
  expect_false(file.exists(outs[1]))
  bam_coverage_bigwig(path, outs, strand = c("+", "-"), overwrite = TRUE)
  expect_true(all(file.size(outs) > 100))
})

test_that("a header of 40,000 references gives the right RleList", {
  n <- 40000
  refs <- data.frame(name = sprintf("contig%05d", seq_len(n)), length = 100 + seq_len(n) %% 7)
  records <- data.frame(refID = c(0, 17, 17, 39999), pos = c(5, 0, 50, 90),
                        cigar = c("10M", "60M", "20M", "30M"))
  path <- fixture_bam(records, refs)
  # The last read runs over the end of contig40000 (102 bases).
  cov <- expect_warnings(bam_coverage(path, threads = 4L), beyond_warning(1))
  expect_s4_class(cov, "SimpleRleList")
  expect_true(methods::validObject(cov))
  expect_identical(names(cov), refs$name)
  expect_identical(as.numeric(lengths(cov)), refs$length)
  expect_identical(runs_of_track(cov[c(1, 2, 18, n)]), list(
    contig00001 = list(values = c(0L, 1L, 0L), lengths = c(5L, 10L, 86L)),
    contig00002 = list(values = 0L, lengths = 102L),
    contig00018 = list(values = c(1L, 2L, 1L, 0L), lengths = c(50L, 10L, 10L, 34L)),
    contig40000 = list(values = c(0L, 1L), lengths = c(90L, 12L))))
  untouched <- vapply(as.list(cov[-c(1, 18, n)]), function(r) S4Vectors::nrun(r), integer(1))
  expect_true(all(untouched == 1L))
})

test_that("several files with several strands write one file per sample and strand", {
  refs <- data.frame(name = "A", length = 200)
  a <- fixture_bam(data.frame(refID = 0, pos = 10, flag = c(0, 16), cigar = "20M"), refs)
  b <- fixture_bam(data.frame(refID = 0, pos = 50, flag = 16, cigar = "30M"), refs)
  dir <- tempfile("tracks-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  written <- bam_coverage_bigwig(c(a = a, b = b), dir, threads = 2L, strand = c("+", "-"),
                                 normalize = "cpm")
  expect_identical(names(written), c("a", "b"))
  expect_identical(as.character(written$b), file.path(dir, c("b.plus.bw", "b.minus.bw")))
  expect_identical(attr(written$a, "normalize_count"), 2)
  expect_true(all(file.exists(unlist(written))))
  expect_error(bam_coverage_bigwig(c(a = a, b = b), file.path(dir, c("x.bw", "y.bw")),
                                   strand = c("+", "-")),
               "one existing directory for several files with several strands", fixed = TRUE)
  # bam_coverage passes the track arguments on to every file.
  covs <- bam_coverage(c(a = a, b = b), threads = 2L, strand = "-")
  expect_identical(lapply(covs, function(x) S4Vectors::runLength(x$A)),
                   list(a = c(10L, 20L, 170L), b = c(50L, 30L, 120L)))
})
