# Per-base coverage, checked run for run against GenomicAlignments and, for
# what no oracle reads (crafted references and positions), against runs
# worked out by hand.

skip_without_genomic_alignments <- function() {
  for (pkg in c("GenomicAlignments", "Rsamtools", "GenomeInfoDb")) {
    if (!requireNamespace(pkg, quietly = TRUE)) {
      testthat::skip(sprintf("%s is not installed; GenomicAlignments is the coverage oracle",
                             pkg))
    }
  }
}

# Coverage of the same records by GenomicAlignments. Its coverage() of a
# GAlignments counts D as covered by default (drop.D.ranges = FALSE) and
# never N, which is what bam_coverage counts; the covered ranges are spelt
# out here all the same, with ops = M, =, X, D, and clipped to each
# reference with restrict(), so that the oracle does not rest on defaults.
oracle_coverage <- function(path, param = Rsamtools::ScanBamParam()) {
  # readGAlignments drops unmapped records and keeps all others, as
  # bam_coverage does without a filter. Reads hanging over a reference end
  # are part of the fixtures; the warning about them is not a failure.
  ga <- withCallingHandlers(
    GenomicAlignments::readGAlignments(path, param = param),
    warning = function(w) {
      if (grepl("out-of-bound", conditionMessage(w))) invokeRestart("muffleWarning")
    })
  lengths <- GenomeInfoDb::seqlengths(ga)
  ranges <- GenomicAlignments::cigarRangesAlongReferenceSpace(
    GenomicAlignments::cigar(ga), pos = BiocGenerics::start(ga),
    ops = c("M", "=", "X", "D"))
  seqs <- rep(as.character(GenomicAlignments::seqnames(ga)), S4Vectors::elementNROWS(ranges))
  ranges <- unlist(ranges, use.names = FALSE)
  out <- lapply(names(lengths), function(name) {
    covered <- IRanges::restrict(ranges[seqs == name], start = 1L, end = lengths[[name]],
                                 keep.all.ranges = FALSE)
    IRanges::coverage(covered, width = lengths[[name]])
  })
  names(out) <- names(lengths)
  out
}

# Runs of an RleList (or list of Rle) as plain integer vectors, so that two
# results compare run for run whatever their classes.
runs_of <- function(x) {
  lapply(as.list(x), function(r) {
    list(values = S4Vectors::runValue(r), lengths = S4Vectors::runLength(r))
  })
}

expect_runs <- function(cov, expected) {
  expect_s4_class(cov, "SimpleRleList")
  expect_identical(runs_of(cov), runs_of(expected))
}

refs_table <- function(name, length) data.frame(name = name, length = length)

test_that("coverage agrees run for run with GenomicAlignments, for any thread count", {
  skip_without_genomic_alignments()
  skip_without_samtools()
  refs <- simulation_refs()
  # Unsorted records so that every reference's segments arrive out of order
  # in every slot; enough of them for the long-list sort to be used.
  from_samtools <- sam_to_bam(simulate_sam(12000, seed = 21, sort = FALSE))
  # Small BGZF blocks from the package's writer, so that 8 slots share the
  # records of even a short file.
  from_writer <- simulated_bam(6000, seed = 22, block_payload = 4000)
  example <- system.file("extdata", "example.bam", package = "Nivostra")
  for (path in c(from_samtools, from_writer, example)) {
    expected <- oracle_coverage(path)
    for (threads in c(1L, 4L, 8L)) {
      cov <- bam_coverage(path, threads = threads)
      expect_identical(names(cov), refs$name)
      expect_identical(as.numeric(lengths(cov)), refs$length)
      expect_runs(cov, expected)
    }
  }
})

test_that("filters select the same records as ScanBamParam does", {
  skip_without_genomic_alignments()
  path <- simulated_bam(4000, seed = 23, block_payload = 8000)
  cases <- list(
    list(filter = bam_filter(min_mapq = 30),
         param = Rsamtools::ScanBamParam(mapqFilter = 30)),
    list(filter = bam_filter(secondary = FALSE, supplementary = FALSE, duplicate = FALSE),
         param = Rsamtools::ScanBamParam(flag = Rsamtools::scanBamFlag(
           isSecondaryAlignment = FALSE, isSupplementaryAlignment = FALSE,
           isDuplicate = FALSE))),
    list(filter = bam_filter(reverse = TRUE, first = TRUE),
         param = Rsamtools::ScanBamParam(flag = Rsamtools::scanBamFlag(
           isMinusStrand = TRUE, isFirstMateRead = TRUE)))
  )
  for (case in cases) {
    expect_runs(bam_coverage(path, threads = 4L, filter = case$filter),
                oracle_coverage(path, case$param))
  }
  # Unmapped records never count, so requiring the unmapped bit leaves
  # nothing: one run of 0 per reference.
  none <- bam_coverage(path, threads = 4L, filter = bam_filter(unmapped = TRUE))
  expect_identical(unname(lapply(runs_of(none), `[[`, "values")), rep(list(0L), 3))
  expect_identical(unname(sapply(runs_of(none), `[[`, "lengths")),
                   as.integer(simulation_refs()$length))
})

# Crafted records on three references: A of 300 bases, an empty one, and B of
# 50 bases that nothing covers. Every call warns of the empty one.
crafted_refs <- refs_table(c("A", "empty", "B"), c(300, 0, 50))
empty_reference <- "1 reference has a length of 0, which BAM does not allow \\(the first is 'empty'\\)"
crafted_cases <- list(
  list(what = "abutting reads leave no run boundary",
       records = data.frame(refID = 0, pos = c(0, 100), cigar = "100M"),
       values = c(1L, 0L), lengths = c(200L, 100L)),
  list(what = "a deletion counts and joins its matches into one run",
       records = data.frame(refID = 0, pos = 10, cigar = "10M5D10M"),
       values = c(0L, 1L, 0L), lengths = c(10L, 25L, 265L)),
  list(what = "a skip counts nothing; clips and insertions take no bases",
       records = data.frame(refID = 0, pos = 10, cigar = "3S10M5N4=2I6X4H"),
       values = c(0L, 1L, 0L, 1L, 0L), lengths = c(10L, 10L, 5L, 10L, 265L)),
  list(what = "reads hanging over either end keep only their part inside",
       records = data.frame(refID = 0, pos = c(290, -5, 295, -40),
                            cigar = c("20M", "10M", "2M10N5M", "30M")),
       values = c(1L, 0L, 1L, 2L, 1L), lengths = c(5L, 285L, 5L, 2L, 3L), beyond = 2L),
  list(what = "refIDs outside the header and unmapped records add nothing",
       records = data.frame(refID = c(-1, 3, 7, 0, 1), pos = c(0, 0, 0, 0, 0),
                            flag = c(0, 0, 0, 4, 0), cigar = "40M"),
       values = 0L, lengths = 300L, beyond = 1L),
  list(what = "a record without CIGAR or of only clips and insertions adds nothing",
       records = data.frame(refID = 0, pos = 5, cigar = c("*", "5S3I", "10H")),
       values = 0L, lengths = 300L),
  list(what = "depths add up where reads overlap",
       records = data.frame(refID = 0, pos = c(0, 50, 50, 60),
                            cigar = c("100M", "100M", "20M", "1D")),
       values = c(1L, 3L, 4L, 3L, 2L, 1L, 0L),
       lengths = c(50L, 10L, 1L, 9L, 30L, 50L, 150L))
)

test_that("crafted records give the runs worked out by hand", {
  for (case in crafted_cases) {
    path <- fixture_bam(case$records, crafted_refs)
    outside <- sum(case$records$refID >= nrow(crafted_refs))
    warnings <- c(empty_reference,
                  if (outside > 0)
                    sprintf("%d records have a reference index \\(refID\\) outside", outside),
                  if (!is.null(case$beyond)) beyond_warning(case$beyond))
    for (threads in c(1L, 8L)) {
      cov <- expect_warnings(bam_coverage(path, threads = threads), warnings, info = case$what)
      expect_identical(names(cov), crafted_refs$name)
      expect_identical(runs_of(cov)$A, list(values = case$values, lengths = case$lengths),
                       info = case$what)
      expect_identical(length(cov$empty), 0L, info = case$what)
      expect_identical(runs_of(cov)$B, list(values = 0L, lengths = 50L), info = case$what)
    }
  }
})

test_that("segment ends near 2^31 neither wrap nor go negative", {
  longest <- 2^31 - 1
  refs <- refs_table(c("huge", "small"), c(longest, 100))
  # 50 matches, then a deletion of 2^28 - 1 bases: in 32 bits its end wraps
  # past 2^31 and becomes negative. Nine such skips wrap past 2^32, back to
  # a small positive position where the 20 matches would land.
  records <- data.frame(refID = c(0, 0, 0, 1),
                        pos = c(longest - 100, longest - 10, longest - 5, 90),
                        cigar = c("50M268435455D", "30M",
                                  paste0(strrep("268435455N", 9), "20M"), "10M"))
  path <- fixture_bam(records, refs)
  for (threads in c(1L, 4L)) {
    # The three reads on "huge" run past its end.
    cov <- expect_warnings(bam_coverage(path, threads = threads), beyond_warning(3))
    expect_identical(runs_of(cov)$huge,
                     list(values = c(0L, 1L, 2L),
                          lengths = c(as.integer(longest - 100), 90L, 10L)))
    expect_identical(runs_of(cov)$small, list(values = c(0L, 1L), lengths = c(90L, 10L)))
  }
})

test_that("long segment lists sort right whatever the size of their positions", {
  skip_if_not_installed("IRanges")
  # More segments per reference than the short-list sort takes, with
  # positions of 11 bits (one radix pass), 21 bits (two) and 29 bits (three).
  refs <- refs_table(c("tiny", "mid", "huge"), c(2000, 2e6, 5e8))
  set.seed(31)
  n <- 3000
  records <- do.call(rbind, lapply(seq_len(nrow(refs)), function(r) {
    width <- sample(1:120, n, replace = TRUE)
    data.frame(refID = r - 1, pos = floor(runif(n) * refs$length[r]),
               cigar = paste0(width, "M"), width = width)
  }))
  path <- fixture_bam(records[c("refID", "pos", "cigar")], refs)
  expected <- lapply(seq_len(nrow(refs)), function(r) {
    on_ref <- records[records$refID == r - 1, ]
    ranges <- IRanges::restrict(IRanges::IRanges(on_ref$pos + 1, width = on_ref$width),
                                start = 1, end = refs$length[r])
    IRanges::coverage(ranges, width = refs$length[r])
  })
  names(expected) <- refs$name
  # Reads near an end run past it, as restrict() above expects.
  for (threads in c(1L, 4L)) {
    expect_runs(expect_warnings(bam_coverage(path, threads = threads), beyond_warning(73)),
                expected)
  }
})

test_that("operations kept in a CG tag (more than 65535) are all counted", {
  # 1M1N repeated: 70000 operations, stored as the placeholder 0S…N plus CG.
  n <- 35000
  refs <- refs_table("A", 80000)
  records <- data.frame(refID = 0, pos = 100, cigar = strrep("1M1N", n))
  path <- fixture_bam(records, refs)
  cov <- bam_coverage(path, threads = 4L)
  expect_identical(runs_of(cov)$A, list(
    values = c(0L, rep(c(1L, 0L), n)),
    lengths = c(100L, rep(1L, 2 * n - 1), as.integer(80000 - 100 - 2 * n + 1))))
})

test_that("the native routine returns the four run lists and normalises its arguments", {
  path <- fixture_bam(data.frame(refID = 0, pos = 10, mapq = 5, flag = 16, cigar = "20M"),
                      crafted_refs)
  routine <- function(...) {
    expect_warnings(.Call(`_Nivostra_bam_coverage_cpp`, ...), empty_reference)
  }
  runs <- routine(path, 1L, 0L, 0L, 0L)
  expect_identical(runs, list(
    seqnames = c("A", "empty", "B"), seqlengths = c(300, 0, 50),
    runValue = list(c(0L, 1L, 0L), integer(0), 0L),
    runLength = list(c(10L, 20L, 270L), integer(0), 50L)))
  # Negative settings mean no condition; any thread count gives the same.
  for (threads in c(-3L, 0L, 4L, 1000L)) {
    expect_identical(routine(path, threads, -1L, -5L, -16L), runs)
  }
  expect_identical(routine(path, 4L, 6L, 0L, 0L)$runValue[[1]], 0L)
  expect_identical(routine(path, 4L, 0L, 0L, 16L)$runValue[[1]], 0L)
})

test_that("unreadable files stop with the routine's messages and the path", {
  refs <- simulation_refs()
  records <- simulate_alignments(1000, seed = 24)
  not_bam <- fixture_path()
  writeLines("not a BAM file", not_bam)
  # A damaged block well past the header, so that the file opens.
  damaged <- fixture_bam(records, refs, block_payload = 4000)
  craft_corrupt_deflate(damaged, block = nrow(attr(damaged, "layout")$blocks) - 1)
  cases <- list(c(not_bam, "Failed to open BAM file"),
                c(damaged, "BAM decompression failed while computing coverage"))
  for (case in cases) {
    expect_error(bam_coverage(case[[1]], threads = 4L),
                 paste0(case[[2]], ": '", case[[1]], "'"), fixed = TRUE)
  }
  expect_error(bam_coverage(fixture_path()), "does not exist")
  expect_error(bam_coverage(not_bam, threads = 0), "`threads`")
  expect_error(bam_coverage(not_bam, filter = list()), "bam_filter()", fixed = TRUE)
})
