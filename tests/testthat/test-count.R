# bam_count(): per-reference counts, the unmapped row and region selection.

# A realistic coordinate-sorted file (unmapped reads and pairs, mates
# unmapped, secondary, supplementary, duplicates) with an index beside it for
# samtools' region queries. Made once for the whole file.
counting_fixture <- local({
  path <- NULL
  function() {
    if (is.null(path)) {
      path <<- sam_to_bam(simulate_sam(8000, seed = 11))
      samtools("index", path)
    }
    path
  }
})

# Records per reference that samtools keeps with the same filter, from its
# SAM output: mapped records by RNAME, records with FLAG 0x4 as "*".
samtools_tally <- function(path, filter, refs) {
  lines <- samtools("view", "-q", filter$min_mapq, "-f", filter$required_flags,
                    "-F", filter$excluded_flags, path)
  fields <- strsplit(lines, "\t", fixed = TRUE)
  flag <- as.integer(vapply(fields, `[[`, "", 2L))
  rname <- vapply(fields, `[[`, "", 3L)
  mapped <- bitwAnd(flag, 4L) == 0L
  c(vapply(refs, function(r) sum(mapped & rname == r), 0),
    "*" = sum(!mapped))
}

# samtools view -c over the regions of each reference. -M makes samtools
# count a record once however many of the listed regions it overlaps (plain
# samtools emits it once per region), and -F 4 drops the unmapped records
# placed at a mapped mate, which samtools' index query returns but which never
# overlap a region here. Both sides end a record at the last reference base of
# its CIGAR (M, D, N, =, X) and use closed intervals.
samtools_region_counts <- function(path, regions, refs, filter = bam_filter()) {
  seqnames <- sub(":[^:]*$", "", regions)
  vapply(refs, function(r) {
    mine <- regions[seqnames == r]
    if (length(mine) == 0L) return(0)
    as.numeric(samtools("view", "-c", "-M", "-q", filter$min_mapq,
                        "-f", filter$required_flags,
                        "-F", bitwOr(filter$excluded_flags, 4L), path, mine))
  }, 0)
}

# A small file, written by the package's own writer (samtools would turn a
# mapped record without CIGAR into an unmapped one), whose records sit at
# known 1-based places:
#   r1 chr1 [100, 109] 10M          r2 chr1 [200, 219] 5M10D5M, reverse
#   r3 chr1 [300, 300] no CIGAR     r4 chr1 [400, 400] only clips/insertions
#   r5 unmapped, placed at chr1:100 r6 unmapped, unplaced
#   r7 chr2 [50, 59] MAPQ 10
crafted_fixture <- local({
  path <- NULL
  function() {
    if (is.null(path)) {
      rec <- function(qname, flag, refID, pos, cigar, mapq = 60, seq = "ACGTACGTAC") {
        encode_bam_record(qname = qname, flag = flag, refID = refID, pos = pos,
                          mapq = mapq, cigar = cigar, seq = seq)
      }
      path <<- fixture_bam(list(
        rec("r1", 0, 0, 99, "10M"),
        rec("r5", 4, 0, 99, "*", mapq = 0),
        rec("r2", 16, 0, 199, "5M10D5M"),
        rec("r3", 0, 0, 299, "*"),
        rec("r4", 0, 0, 399, "5S10I", seq = "ACGTACGTACGTACG"),
        rec("r7", 0, 1, 49, "10M", mapq = 10),
        rec("r6", 4, -1, -1, "*", mapq = 0)
      ), refs = data.frame(name = c("chr1", "chr2"), length = c(1000, 500)))
    }
    path
  }
})

chr_counts <- function(result) setNames(result$count, result$seqnames)

test_that("counts per reference and '*' agree with samtools for each filter", {
  skip_without_samtools()
  bam <- counting_fixture()
  stats <- read.table(text = samtools("idxstats", bam), sep = "\t")
  plain <- bam_count(bam, include_unmapped = TRUE, threads = 4)
  expect_identical(plain$seqnames, c(stats$V1[stats$V1 != "*"], "*"))
  expect_identical(plain$seqlength, c(as.integer(stats$V2[stats$V1 != "*"]), NA))
  # idxstats: mapped per reference in column 3, unmapped (placed or not) in 4
  expect_equal(plain$count, c(stats$V3[stats$V1 != "*"], sum(stats$V4)))
  expect_gt(sum(stats$V4), 0)

  refs <- plain$seqnames[plain$seqnames != "*"]
  filters <- list(
    bam_filter(min_mapq = 30),
    bam_filter(proper_pair = TRUE, first = TRUE),
    bam_filter(mate_unmapped = TRUE),
    bam_filter(secondary = FALSE, supplementary = FALSE, duplicate = FALSE),
    bam_filter(unmapped = TRUE, paired = TRUE),
    bam_filter(unmapped = FALSE, qc_fail = FALSE, min_mapq = 1)
  )
  for (filter in filters) {
    got <- bam_count(bam, include_unmapped = TRUE, threads = 4, filter = filter)
    expect_equal(chr_counts(got), samtools_tally(bam, filter, refs),
                 info = format(unlist(filter)))
  }
  mates <- bam_count(bam, filter = bam_filter(mate_unmapped = TRUE, unmapped = FALSE))
  expect_gt(sum(mates$count), 0)
})

test_that("counts within regions agree with samtools view -c -M", {
  skip_without_samtools()
  bam <- counting_fixture()
  refs <- c("chr1", "chr2", "chrM")
  fixed <- c("chr1:1-5000", "chr1:2000-2500", "chr1:2500-9000",
             "chr1:9001-9001", "chr2:10000-10000", "chr2:30000-31000",
             "chrM:100-16569")
  set.seed(5)
  starts <- sample(1:47000, 150, replace = TRUE)
  random <- sprintf("chr1:%d-%d", starts, starts + sample(0:800, 150, replace = TRUE))
  # duplicates, nested and touching neighbours of the random regions
  random <- c(random, random[1:10], sprintf("chr1:%d-%d", starts[11:20] + 10, starts[11:20] + 20),
              sprintf("chr1:%d-%d", starts[21:30] + 801, starts[21:30] + 900))
  for (regions in list(fixed, random)) {
    for (filter in list(bam_filter(), bam_filter(min_mapq = 20, duplicate = FALSE))) {
      got <- bam_count(bam, regions = regions, threads = 4, filter = filter)
      expect_equal(chr_counts(got), samtools_region_counts(bam, regions, refs, filter))
    }
  }
})

test_that("the overlap rule on records at known places", {
  bam <- crafted_fixture()
  cases <- list(
    list("chr1:109-109", c(1, 0)),                  # r1's last base
    list("chr1:90-100", c(1, 0)),                   # ends on r1's first base
    list("chr1:110-199", c(0, 0)),                  # between r1 and r2
    list("chr1:219-230", c(1, 0)),                  # r2's span includes the deletion
    list("chr1:220-299", c(0, 0)),
    list("chr1:300-300", c(1, 0)),                  # no CIGAR: one base
    list("chr1:301-399", c(0, 0)),
    list("chr1:400-400", c(1, 0)),                  # span of no reference bases is 1
    list(c("chr1:100-105", "chr1:101-120"), c(1, 0)),  # r1 once, not twice
    list(c("chr1:1-1000", "chr1:1-1000"), c(4, 0)),
    list(c("chr1:1,000-1,000", "chr2:1-1,000"), c(0, 1))
  )
  for (case in cases) {
    got <- bam_count(bam, regions = case[[1]], include_unmapped = TRUE, threads = 4)
    # r5 lies in chr1:1-1000 but is unmapped: never counted, "*" stays 0
    expect_equal(got$count, c(case[[2]], 0), info = paste(case[[1]], collapse = " "))
  }

  # a region that ends before it starts is refused, as a string or a row
  expect_error(bam_count(bam, regions = c("chr1:1-10", "chr1:500-400")),
               "end comes before the start (give start-end, start first): 'chr1:500-400' (500-400)",
               fixed = TRUE)
  expect_error(bam_count(bam, regions = data.frame(seqnames = "chr1", start = 500, end = 400)),
               "end comes before the start (give start-end, start first): row 1 (500-400)",
               fixed = TRUE)

  # filtering stays on when no record lies in the regions
  expect_equal(bam_count(bam, regions = "chr2:1-10", include_unmapped = TRUE)$count,
               c(0, 0, 0))
})

test_that("unmapped records and the '*' row without regions", {
  bam <- crafted_fixture()
  cases <- list(
    list(bam_filter(), c(4, 1, 2)),                    # r5 counts as unmapped, not chr1
    list(bam_filter(min_mapq = 1), c(4, 1, 0)),         # unmapped MAPQ 0 dropped
    list(bam_filter(min_mapq = 20), c(4, 0, 0)),
    list(bam_filter(unmapped = FALSE), c(4, 1, 0)),
    list(bam_filter(reverse = TRUE), c(1, 0, 0))
  )
  for (case in cases) {
    got <- bam_count(bam, include_unmapped = TRUE, threads = 4, filter = case[[1]])
    expect_equal(got$count, case[[2]], info = format(unlist(case[[1]])))
  }
  without <- bam_count(bam)
  expect_identical(without$seqnames, c("chr1", "chr2"))
  expect_identical(without$count, c(4, 1))
})

test_that("the result's columns and a file without records", {
  empty <- fixture_bam(list(), refs = data.frame(name = c("chrA", "chrB"),
                                                 length = c(10, 4294967295)))
  expect_warning(got <- bam_count(empty, include_unmapped = TRUE),
                 "1 reference has a length of 2^31 or more", fixed = TRUE)
  expect_identical(names(got), c("seqnames", "seqlength", "count"))
  expect_identical(got$seqnames, c("chrA", "chrB", "*"))
  # header lengths are unsigned 32-bit, returned as signed integers
  expect_identical(got$seqlength, c(10L, -1L, NA))
  expect_identical(got$count, c(0, 0, 0))
  expect_identical(attr(got, "row.names"), 1:3)
})

test_that("region names missing from the header stop the call", {
  bam <- crafted_fixture()
  regions <- c("chrX:1-10", "chr1:1-5", "chrX:5-6", "chrY:1-2", "chrX:7-8")
  expect_error(bam_count(bam, regions = regions),
               "seqlevels in `regions` not in BAM header: 'chrX', 'chrY'", fixed = TRUE)
})

test_that("regions with an NA name, start or end are refused, naming them", {
  bam <- crafted_fixture()
  cases <- list(
    list(regions = NA_character_, where = "element 1"),
    list(regions = c("chr1:1-5", NA, "chr2"), where = "element 2"),
    list(regions = data.frame(seqnames = c("chr1", NA), start = 1, end = 5), where = "row 2"),
    list(regions = data.frame(seqnames = "chr1", start = c(1, NA), end = 5), where = "row 2"),
    list(regions = data.frame(seqnames = "chr1", start = 1, end = c(NA, 5)), where = "row 1"))
  for (case in cases) for (threads in c(1L, 4L)) {
    for (call in list(function() bam_count(bam, regions = case$regions, threads = threads),
                      function() bam_read(bam, regions = case$regions, threads = threads))) {
      expect_error(call(), paste0("`regions` holds NA (a missing sequence name, start or end): ",
                                  case$where), fixed = TRUE)
    }
  }
})

test_that("results do not depend on the thread count", {
  skip_without_samtools()
  bam <- counting_fixture()
  regions <- c("chr1:1000-20000", "chr2:1-31000", "chrM:5000-5100")
  for (regions_arg in list(NULL, regions)) {
    one <- bam_count(bam, regions = regions_arg, include_unmapped = TRUE, threads = 1)
    for (threads in c(3, 8)) {
      expect_identical(bam_count(bam, regions = regions_arg, include_unmapped = TRUE,
                                 threads = threads), one)
    }
  }
})

test_that("regions given as GRanges, data frame and strings select the same", {
  bam <- crafted_fixture()
  text <- c("chr1:95-100", "chr2:1,000-1,100", "chr1:200-200")
  frame <- data.frame(seqnames = factor(c("chr1", "chr2", "chr1")),
                      start = c(95, 1000, 200), end = c(100L, 1100L, 200L))
  expected <- bam_count(bam, regions = text)
  expect_equal(expected$count, c(2, 0))
  expect_identical(bam_count(bam, regions = frame), expected)
  skip_if_not_installed("GenomicRanges")
  ranges <- GenomicRanges::GRanges(c("chr1", "chr2", "chr1"),
                                   IRanges::IRanges(c(95, 1000, 200), c(100, 1100, 200)),
                                   strand = c("-", "+", "*"))
  expect_identical(bam_count(bam, regions = ranges), expected)
})

test_that("malformed regions are R errors that name them", {
  bam <- crafted_fixture()
  expect_error(bam_count(bam, regions = c("chr1:1-10", "chr1:10", "chr1:a-5")),
               "'chr1:10', 'chr1:a-5'", fixed = TRUE)
  expect_error(bam_count(bam, regions = "chr1:1,0000-2"), "'chr1:1,0000-2'", fixed = TRUE)
  expect_error(bam_count(bam, regions = "chr1:1-3000000000"), "'chr1:1-3000000000'",
               fixed = TRUE)
  expect_error(bam_count(bam, regions = data.frame(seqnames = "chr1", start = 1)),
               "lacks the column(s) end", fixed = TRUE)
  expect_error(bam_count(bam, regions = data.frame(seqnames = "chr1", start = 1.5, end = 2)),
               "regions$start", fixed = TRUE)
  expect_error(bam_count(bam, regions = "chr1:"), "malformed region string(s): 'chr1:'",
               fixed = TRUE)
  expect_error(bam_count(bam, regions = 5), "`regions` must be")
  expect_error(bam_count(bam, include_unmapped = NA), "`include_unmapped`")
})

test_that("the native routine normalises its arguments and checks region lengths", {
  bam <- crafted_fixture()
  call_count <- function(threads, mapq, required, excluded, seqnames = character(),
                         starts = integer(), ends = integer()) {
    .Call(`_Nivostra_count_bam_cpp`, bam, threads, mapq, TRUE, required, excluded,
          seqnames, starts, ends)
  }
  expected <- c(4, 1, 2)
  for (threads in c(-3L, 0L, 1L, 1000L)) {
    expect_equal(call_count(threads, NA_integer_, NA_integer_, NA_integer_)$count, expected)
  }
  expect_equal(call_count(2L, -1L, -8L, -1L)$count, expected)
  expect_error(call_count(2L, 0L, 0L, 0L, c("chr1", "chr1"), 1L, c(5L, 6L)),
               "which_starts and which_ends must be at least as long as which_seqnames",
               fixed = TRUE)
  # longer start and end vectors are fine: only the first elements are used
  expect_equal(call_count(2L, 0L, 0L, 0L, "chr1", c(100L, 1L), c(100L, 1000L))$count,
               c(1, 0, 0))
  expect_error(.Call(`_Nivostra_count_bam_cpp`, tempfile(), 1L, 0L, FALSE, 0L, 0L,
                     character(), integer(), integer()), "Failed to open BAM file",
               fixed = TRUE)
})

test_that("counts per region agree with samtools view -c region by region", {
  skip_without_samtools()
  bam <- counting_fixture()
  set.seed(17)
  starts <- sample(1:47000, 120, replace = TRUE)
  random <- sprintf("chr1:%d-%d", starts, starts + sample(0:900, 120, replace = TRUE))
  # duplicates, nested regions, touching neighbours and other references
  regions <- c(random, random[1:15], sprintf("chr1:%d-%d", starts[16:30] + 5, starts[16:30] + 40),
               sprintf("chr1:%d-%d", starts[31:40] + 901, starts[31:40] + 1500),
               "chr1:1-48000", "chr2:1-31000", "chr2:15000-15000", "chrM:1-16569",
               "chr1:2000-2500", "chr1:2000-2500")
  per_region <- function(filter) {
    vapply(regions, function(r) as.numeric(samtools(
      "view", "-c", "-q", filter$min_mapq, "-f", filter$required_flags,
      "-F", bitwOr(filter$excluded_flags, 4L), bam, r)), 0, USE.NAMES = FALSE)
  }
  for (filter in list(bam_filter(), bam_filter(min_mapq = 20, duplicate = FALSE))) {
    got <- bam_count(bam, regions = regions, by = "region", threads = 4, filter = filter)
    expect_identical(names(got), c("seqnames", "start", "end", "count"))
    expect_equal(got$count, per_region(filter))
    expect_identical(bam_count(bam, regions = regions, by = "region", threads = 1,
                               filter = filter), got)
  }
  expect_gt(sum(got$count), 0)
})

test_that("counts per region on records at known places", {
  bam <- crafted_fixture()
  # r1 [100, 109], r2 [200, 219], r3 [300, 300], r4 [400, 400], r7 chr2 [50, 59]
  regions <- c(a = "chr1:109-109", b = "chr1:1-1000", c = "chr1:1-1000", d = "chr1:105-205",
               e = "chr1:110-199", f = "chr1:219-300", g = "chr2:59-70", h = "chr1:500-600",
               i = "chr1:400-400")
  got <- bam_count(bam, regions = regions, by = "region")
  expect_identical(got$count, c(1, 4, 4, 2, 0, 2, 1, 0, 1))
  expect_identical(row.names(got), names(regions))
  expect_identical(got$start, c(109L, 1L, 1L, 105L, 110L, 219L, 59L, 500L, 400L))
  # an unmapped record placed at chr1:100 never counts; the filter applies
  expect_identical(bam_count(bam, regions = "chr2:1-500", by = "region",
                             filter = bam_filter(min_mapq = 20))$count, 0)
  # missing fields are refused, each row named
  expect_error(bam_count(bam, regions = data.frame(chrom = c("chr1", NA, "chr1"),
                                                   start = c(NA, 1, 1), end = c(5, 5, 150)),
                         by = "region"),
               "`regions` holds NA (a missing sequence name, start or end): row 1, row 2",
               fixed = TRUE)
  # a result feeds back in as regions, through its `seqnames` column
  expect_identical(bam_count(bam, regions = got, by = "region")$count, got$count)
  expect_error(bam_count(bam, by = "region"), "needs `regions`")
  expect_error(bam_count(bam, regions = "chr1:1-5", by = "sample"), "`by` must be")
  expect_error(bam_count(bam, regions = "chrX:1-5", by = "region"),
               "seqlevels in `regions` not in BAM header: 'chrX'", fixed = TRUE)
})

test_that("a data frame's sequence column may be seqnames, seqname or chrom", {
  bam <- crafted_fixture()
  expected <- bam_count(bam, regions = "chr1:95-105")
  for (column in c("seqnames", "seqname", "chrom")) {
    frame <- data.frame(name = "chr1", start = 95, end = 105)
    names(frame)[1] <- column
    expect_identical(bam_count(bam, regions = frame), expected, info = column)
  }
  expect_error(bam_count(bam, regions = data.frame(chr = "chr1", start = 1, end = 2)),
               "lacks the column(s) seqnames (or seqname, chrom)", fixed = TRUE)
})

test_that("counts per region of several files: a matrix, or a SummarizedExperiment", {
  bam <- crafted_fixture()
  regions <- c(a = "chr1:1-1000", b = "chr1:105-205", c = "chr2:59-70")
  one <- bam_count(bam, regions = regions, by = "region")
  counts <- bam_count(c(x = bam, y = bam), regions = regions, by = "region", threads = 2)
  expect_identical(dimnames(counts), list(names(regions), c("x", "y")))
  expect_identical(counts[, "y"], setNames(one$count, names(regions)))
  unnamed <- bam_count(c(x = bam, y = bam), regions = unname(regions), by = "region")
  expect_identical(rownames(unnamed), c("chr1:1-1000", "chr1:105-205", "chr2:59-70"))
  skip_if_not_installed("SummarizedExperiment")
  se <- bam_count(bam, regions = regions, by = "region", as_se = TRUE)
  expect_identical(unname(SummarizedExperiment::assay(se)[, 1]), as.integer(one$count))
  expect_identical(IRanges::start(SummarizedExperiment::rowRanges(se)), c(1L, 105L, 59L))
  expect_error(bam_count(bam, regions = c(regions, NA), by = "region", as_se = TRUE),
               "`regions` holds NA")
})

test_that("a bare name is the whole sequence; starts below 1 and positions too large fail alike", {
  bam <- crafted_fixture()
  whole <- bam_count(bam, regions = "chr1:1-2147483647", include_unmapped = TRUE)
  expect_identical(bam_count(bam, regions = "chr1", include_unmapped = TRUE), whole)
  expect_identical(bam_count(bam, regions = c("chr1", "chr2:59-59")),
                   bam_count(bam, regions = c("chr1:1-2147483647", "chr2:59-59")))
  expect_identical(bam_count(bam, regions = data.frame(seqnames = "chr1", start = 1,
                                                      end = 2147483647)), whole[1:2, ])

  below <- "region start(s) below 1 (positions are 1-based)"
  too_large <- "region position(s) too large (at most 2147483647)"
  frame <- function(start, end = 100) data.frame(seqnames = "chr1", start = start, end = end)
  cases <- list(
    list("chr1:-5-10", below, "'chr1:-5-10'"),
    list("chr1:0-10", below, "'chr1:0-10'"),
    list(c("chr1:1-5", "chr1:0-0"), below, "'chr1:0-0'"),
    list(frame(-5), below, "row 1 (start -5)"),
    list(frame(c(1, 0)), below, "row 2 (start 0)"),
    list("chr1:1-3000000000", too_large, "'chr1:1-3000000000'"),
    list("chr1:3,000,000,000-3,000,000,001", too_large, "'chr1:3,000,000,000-3,000,000,001'"),
    list(frame(1, 3e9), too_large, "row 1 (3000000000)"),
    list(frame(-3e9), too_large, "row 1 (-3000000000)")
  )
  if (requireNamespace("GenomicRanges", quietly = TRUE)) {
    # IRanges holds starts below 1 (an empty range at 0, a range from -5)
    cases <- c(cases, list(
      list(GenomicRanges::GRanges("chr1", IRanges::IRanges(-5, 10)), below, "region 1 (start -5)")))
  }
  for (case in cases) {
    err <- tryCatch(bam_count(bam, regions = case[[1]]), error = identity)
    label <- paste(format(case[[1]]), collapse = " ")
    expect_s3_class(err, "error")
    expect_true(startsWith(conditionMessage(err), case[[2]]), info = label)
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE, info = label)
  }
})
