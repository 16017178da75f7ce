# bam_pileup() against Rsamtools' pileup() (overlapping mates counted twice)
# and samtools mpileup (counted once), at several thread counts.

skip_without_rsamtools <- function() {
  testthat::skip_if_not_installed("Rsamtools")
}

# A copy of `path` with a fresh index (Rsamtools' pileup() needs one).
indexed_copy <- function(path) {
  copy <- fixture_path()
  file.copy(path, copy)
  samtools("index", copy)
  copy
}

# Rsamtools' result, or NULL where it fails (it stops on IUPAC codes).
rsamtools_pileup <- function(path, param, which = NULL) {
  sbp <- if (is.null(which)) Rsamtools::ScanBamParam() else Rsamtools::ScanBamParam(which = which)
  tryCatch(suppressWarnings(Rsamtools::pileup(path, scanBamParam = sbp, pileupParam = param)),
           error = function(e) NULL)
}

pileup_params <- function() {
  PP <- Rsamtools::PileupParam
  list(default = PP(max_depth = 1e6),
       everything = PP(max_depth = 1e6, include_insertions = TRUE, min_base_quality = 0,
                       ignore_query_Ns = FALSE),
       query_bins = PP(max_depth = 1e6, distinguish_strands = FALSE,
                       query_bins = c(0, 10, 30, Inf), include_insertions = TRUE),
       reverse_left_bins = PP(max_depth = 1e6, left_bins = c(-Inf, -20, -1),
                              min_nucleotide_depth = 2, min_minor_allele_depth = 1),
       no_bases = PP(max_depth = 1e6, distinguish_nucleotides = FALSE, include_deletions = FALSE),
       capped = PP(max_depth = 3, min_mapq = 10))
}

# A simulated paired-end file for the oracles, which both fail on records
# without a stored sequence (SEQ "*"): those are left out, and a few bases
# become N. samtools does not count the overlap of mates once when the
# leftmost mate is spliced (N) before it: `spliced = FALSE` leaves spliced
# reads out for comparisons with it.
oracle_bam <- function(n, seed, spliced = TRUE) {
  fields <- simulate_alignments(n, seed = seed)
  fields <- fields[fields$seq != "*" & (spliced | !grepl("N", fields$cigar, fixed = TRUE)), ]
  fields$seq <- gsub("GAT", "GNT", fields$seq, fixed = TRUE)
  sam_to_bam(format_sam(fields, simulation_refs()))
}

# Rsamtools' pileup() counts every mapped record: so does bam_pileup() when
# compared with it.
twice <- function(path, ...) {
  bam_pileup(path, ..., overlapping_mates = "twice", filter = bam_filter())
}

# Reads whose CIGARs put insertions and deletions at the reads' ends, next
# to skips and padding, with '*' qualities and low-quality bases.
edge_sam <- paste0(
  "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:60\n@SQ\tSN:c2\tLN:30\n",
  paste(c(
    "r1\t0\tc1\t5\t60\t2S6M2I4M3D5M1S\t*\t0\t0\tAAACGTACGTTTACGTACGT\tIIIIIIIIIIIIIIIIIIII",
    "r2\t16\tc1\t6\t60\t4M2N6M\t*\t0\t0\tACGTACGTNC\tIIIII#IIII",
    "a1\t0\tc1\t6\t60\t4M2I\t*\t0\t0\tACGTAA\tIIIIII",
    "a3\t0\tc1\t6\t60\t2S2I4M\t*\t0\t0\tGGAAACGT\tIIIIIIII",
    "a5\t16\tc1\t6\t60\t2M2I2M\t*\t0\t0\tACAAGT\tI#II#I",
    "a6\t0\tc1\t7\t60\t2M1D2M\t*\t0\t0\tACGT\tII#I",
    "a8\t0\tc1\t7\t60\t2M2I1D2M\t*\t0\t0\tACAAGT\tIIIIII",
    "a9\t0\tc1\t8\t60\t2M2I2N2M\t*\t0\t0\tACAAGT\tIIIIII",
    "b1\t16\tc1\t8\t60\t2M2D2I2M\t*\t0\t0\tACAAGT\tIIIIII",
    "b2\t0\tc1\t9\t60\t2M1I1I2M\t*\t0\t0\tACAAGT\tIIIIII",
    "b4\t0\tc1\t9\t60\t2M2P2I2M\t*\t0\t0\tACAAGT\tIIIIII",
    "r5\t0\tc1\t10\t60\t3M\t*\t0\t0\tACG\t*",
    "r6\t0\tc1\t10\t60\t1I4M1D\t*\t0\t0\tTACGT\tIIIII",
    "h1\t16\tc1\t57\t60\t3H4M\t*\t0\t0\tACGT\tIIII",
    "e1\t0\tc2\t1\t60\t3M\t*\t0\t0\tA=G\tIII"), collapse = "\n"), "\n")

test_that("bam_pileup() equals Rsamtools' pileup() on the BAM files the Bioconductor packages ship", {
  skip_without_rsamtools()
  skip_without_samtools()
  shipped <- c(Sys.glob(file.path(system.file("extdata", package = "Rsamtools"), "*.bam")),
               Sys.glob(file.path(system.file("extdata", package = "GenomicAlignments"), "*.bam")),
               Sys.glob(file.path(system.file("testdata", package = "Rhtslib"), "*.bam")),
               sam_to_bam(edge_sam))
  params <- pileup_params()
  compared <- 0L
  for (path in shipped) {
    copy <- indexed_copy(path)
    # Rsamtools fails on IUPAC codes, which bam_pileup() counts as N.
    if (is.null(rsamtools_pileup(copy, params$default))) next
    for (name in names(params)) {
      expected <- rsamtools_pileup(copy, params[[name]])
      if (is.null(expected)) next
      for (threads in c(1L, 4L)) {
        # A shipped file has records beyond its references' ends.
        got <- suppressWarnings(twice(copy, param = params[[name]], threads = threads))
        expect_identical(got, expected, info = paste(basename(path), name, threads))
        compared <- compared + 1L
      }
    }
  }
  expect_gt(compared, 100L)
})

test_that("a simulated paired-end file gives Rsamtools' pileup, with regions too, at every thread count", {
  skip_without_rsamtools()
  skip_without_samtools()
  bam <- indexed_copy(oracle_bam(6000, seed = 7))
  params <- pileup_params()
  for (name in names(params)) {
    expected <- rsamtools_pileup(bam, params[[name]])
    for (threads in c(1L, 3L, 8L)) {
      expect_identical(twice(bam, param = params[[name]], threads = threads), expected,
                       info = paste(name, threads))
    }
  }
  # Regions in any order, overlapping each other, one at a reference end.
  which <- GenomicRanges::GRanges(c("chr2", "chr1", "chr1", "chrM"),
                                  IRanges::IRanges(c(5000, 2000, 1500, 16000),
                                                   c(9000, 2600, 2100, 16569)))
  expected <- rsamtools_pileup(bam, params$everything, which)
  for (use_index in c(TRUE, FALSE)) {
    got <- twice(bam, regions = which, param = params$everything, threads = 4,
                 use_index = use_index)
    expect_identical(got, expected)
  }
  expect_identical(levels(expected$which_label),
                   c("chr2:5000-9000", "chr1:2000-2600", "chr1:1500-2100", "chrM:16000-16569"))
})

# Counts from samtools mpileup's base column: per position, strand and base
# (A, C, G, T, N, and "-" for a deletion, whose strand it does not show).
mpileup_counts <- function(lines) {
  parts <- strsplit(lines, "\t", fixed = TRUE)
  parts <- parts[vapply(parts, function(p) p[4] != "0", TRUE)]
  rows <- lapply(parts, function(p) {
    bases <- gsub("\\^.|\\$|[<>]", "", p[5])
    repeat {  # indels: +3ACG, -2TT
      m <- regexpr("[+-][0-9]+", bases)
      if (m < 0) break
      n <- as.integer(substring(bases, m + 1, m + attr(m, "match.length") - 1))
      bases <- paste0(substr(bases, 1, m - 1),
                      substr(bases, m + attr(m, "match.length") + n, nchar(bases)))
    }
    ch <- strsplit(bases, "")[[1]]
    if (length(ch) == 0L) return(NULL)
    data.frame(seqnames = p[1], pos = as.integer(p[2]), ch = ch)
  })
  d <- do.call(rbind, rows)
  d$nucleotide <- toupper(d$ch)
  d$nucleotide[d$nucleotide %in% c("*", "#")] <- "-"
  stats::aggregate(list(count = rep(1L, nrow(d))), d[c("seqnames", "pos", "nucleotide")], length)
}

test_that("overlapping mates counted once give samtools mpileup's counts", {
  skip_without_samtools()
  bam <- oracle_bam(8000, seed = 11, spliced = FALSE)
  expected <- mpileup_counts(samtools("mpileup", "-B", "-Q", "13", "-q", "0", "-d", "0", "-A", bam))
  once <- bam_pileup(bam, ignore_query_Ns = FALSE, threads = 4)
  expect_identical(bam_pileup(bam, ignore_query_Ns = FALSE, threads = 1), once)
  got <- stats::aggregate(list(count = once$count),
                          list(seqnames = as.character(once$seqnames), pos = once$pos,
                               nucleotide = as.character(once$nucleotide)), sum)
  both <- merge(expected, got, by = c("seqnames", "pos", "nucleotide"), all = TRUE)
  both$count.x[is.na(both$count.x)] <- 0L
  both$count.y[is.na(both$count.y)] <- 0L
  # samtools resolves a few overlaps otherwise (where the mates show
  # different bases of the same quality its choice of mate is not always the
  # first one; a few bases of low quality differ): the counts agree at all
  # but a few positions, and at more than twice as many as counted twice.
  depth <- function(count) as.vector(tapply(count, paste(both$seqnames, both$pos), sum))
  differ <- mean(depth(both$count.y) != depth(both$count.x))
  expect_lt(differ, 0.005)
  expect_lt(mean(both$count.y != both$count.x), 0.005)
  twice <- bam_pileup(bam, ignore_query_Ns = FALSE, overlapping_mates = "twice", threads = 4)
  twice_depth <- stats::aggregate(list(count = twice$count),
                                  list(seqnames = as.character(twice$seqnames), pos = twice$pos),
                                  sum)
  twice_both <- merge(twice_depth, stats::aggregate(count.x ~ seqnames + pos, both, sum))
  expect_gt(mean(twice_both$count != twice_both$count.x), 2 * differ)
  # Counted once, the overlaps count less than twice.
  expect_lt(sum(once$count), sum(bam_pileup(bam, ignore_query_Ns = FALSE,
                                            overlapping_mates = "twice")$count))
})

test_that("overlapping mates: the better base counts, the first mate's on a tie", {
  sam <- paste0("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:100\n", paste(c(
    "pA\t99\tc1\t1\t60\t10M\t=\t5\t14\tAAAAAAAAAA\tIIIIIIIIII",
    "pB\t163\tc1\t1\t60\t10M\t=\t5\t14\tAAAAAAAAAA\t5555555555",
    "pA\t147\tc1\t5\t60\t10M\t=\t1\t-14\tCCCCCCCCCC\tIIIIIIIIII",
    "pB\t83\tc1\t5\t60\t10M\t=\t1\t-14\tCCCCCCCCCC\tIIIIIIIIII"), collapse = "\n"), "\n")
  bam <- sam_to_bam(sam)
  at <- function(p, pos) paste(p$strand, p$nucleotide, p$count)[p$pos == pos]
  once <- bam_pileup(bam, threads = 2)
  expect_identical(at(once, 3), "+ A 2")
  expect_identical(at(once, 7), c("+ A 1", "- C 1"))  # pA's first mate, pB's better one
  expect_identical(at(once, 12), "- C 2")
  twice <- bam_pileup(bam, overlapping_mates = "twice", threads = 2)
  expect_identical(at(twice, 7), c("+ A 2", "- C 2"))
})

test_that("IUPAC codes count as N and records without a sequence add nothing", {
  sam <- paste0("@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:c1\tLN:20\n", paste(c(
    "i1\t0\tc1\t1\t60\t4M\t*\t0\t0\tARYN\tIIII",
    "s1\t0\tc1\t1\t60\t2M1D2M\t*\t0\t0\t*\t*"), collapse = "\n"), "\n")
  bam <- sam_to_bam(sam)
  p <- bam_pileup(bam, ignore_query_Ns = FALSE, threads = 2)
  expect_identical(as.character(p$nucleotide), c("A", "N", "N", "N"))
  expect_identical(p$count, rep(1L, 4))
  expect_identical(nrow(bam_pileup(bam, threads = 2)), 1L)
})

test_that("the wide format holds the long format's counts, one row per position", {
  bam <- sam_to_bam(simulate_sam(1500, seed = 2))
  long <- bam_pileup(bam, regions = c("chr1:1000-5000", "chr2:100-900"), threads = 4,
                     include_insertions = TRUE)
  wide <- bam_pileup(bam, regions = c("chr1:1000-5000", "chr2:100-900"), threads = 4,
                     include_insertions = TRUE, format = "wide")
  expect_s4_class(wide, "DataFrame")
  expect_identical(names(wide)[1:5], c("seqnames", "pos", "which_label", "A_+", "A_-"))
  expect_false(anyDuplicated(paste(wide$which_label, wide$pos)) > 0)
  counts <- as.matrix(as.data.frame(wide[, -(1:3)]))
  expect_identical(sum(counts), sum(long$count))
  plus_a <- long$count[long$nucleotide == "A" & long$strand == "+"]
  expect_identical(sum(wide[["A_+"]]), sum(plus_a))
  both <- bam_pileup(bam, regions = "chr1:1000-5000", distinguish_strands = FALSE,
                     format = "wide", threads = 2)
  expect_identical(names(both), c("seqnames", "pos", "which_label", "A", "C", "G", "T", "N", "-"))
})

# The records of a sorted SAM text in another order: shuffled, or with the
# mates of a pair next to each other.
reordered_bam <- function(sam, order = c("shuffled", "by_name")) {
  lines <- strsplit(sam, "\n", fixed = TRUE)[[1]]
  header <- sub("SO:coordinate", "SO:unsorted", grep("^@", lines, value = TRUE))
  records <- grep("^@", lines, value = TRUE, invert = TRUE)
  set.seed(11)
  records <- if (match.arg(order) == "shuffled") sample(records)
             else records[order(sub("\t.*", "", records))]
  sam_to_bam(paste0(paste(c(header, records), collapse = "\n"), "\n"))
}

test_that("an unsorted file with regions gives the sorted file's pileup", {
  sam <- format_sam(simulate_alignments(3000, seed = 21), simulation_refs())
  sorted <- sam_to_bam(sam)
  # Regions in any order, overlapping each other, one at a reference end.
  regions <- data.frame(seqnames = c("chr2", "chr1", "chr1", "chrM"),
                        start = c(5000, 2000, 1500, 16000), end = c(9000, 2600, 2100, 16569))
  for (order in c("shuffled", "by_name")) {
    unsorted <- reordered_bam(sam, order)
    for (mates in c("once", "twice")) {
      expected <- bam_pileup(sorted, regions = regions, overlapping_mates = mates,
                             include_insertions = TRUE, threads = 1)
      for (threads in c(1L, 4L)) {
        expect_identical(bam_pileup(unsorted, regions = regions, overlapping_mates = mates,
                                    include_insertions = TRUE, threads = threads),
                         expected, info = paste(order, mates, threads))
      }
    }
    binned <- function(path) {
      bam_pileup(path, regions = regions[2:3, ], query_bins = c(0, 30, Inf),
                 distinguish_strands = FALSE, min_nucleotide_depth = 2, threads = 3)
    }
    expect_identical(binned(unsorted), binned(sorted), info = order)
  }
  expect_error(bam_pileup(unsorted, threads = 2), "not sorted by coordinate.*`regions`")
  expect_error(bam_pileup(unsorted, regions = regions, max_depth = 10),
               "`max_depth`.*coordinate-sorted")
})

test_that("bam_pileup() refuses unsorted files and bad settings with clear errors", {
  bam <- sam_to_bam(simulate_sam(600, seed = 5, sort = FALSE))
  expect_error(bam_pileup(bam, threads = 2), "not sorted by coordinate")
  good <- sam_to_bam(edge_sam)
  expect_error(bam_pileup(good, left_bins = c(0, 5), query_bins = c(0, 5)), "at most one")
  expect_error(bam_pileup(good, left_bins = c(-5, 5)), "all at least 0 or all negative")
  expect_error(bam_pileup(good, max_depth = 0), "`max_depth`")
  expect_error(bam_pileup(good, left_bins = c(0, 5), format = "wide"), "takes no")
  expect_error(bam_pileup(good, param = list()), "PileupParam")
  expect_error(bam_pileup(good, overlapping_mates = "thrice"), "should be one of")
})

test_that("several files give a named list of pileups", {
  a <- sam_to_bam(edge_sam)
  b <- sam_to_bam(simulate_sam(500, seed = 9))
  both <- bam_pileup(c(edge = a, sim = b), threads = 2)
  expect_named(both, c("edge", "sim"))
  expect_identical(both$sim, bam_pileup(b, threads = 2))
  # Each worker with threads of its own: the same pileups.
  skip_if_not_installed("BiocParallel")
  forked <- bam_pileup(c(edge = a, sim = b), threads = 2, threads_per_worker = 3,
                       BPPARAM = BiocParallel::MulticoreParam(2))
  expect_identical(forked, both)
  expect_error(bam_pileup(c(a, b), threads_per_worker = 0), "`threads_per_worker`")
})
