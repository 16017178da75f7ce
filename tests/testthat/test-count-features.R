# bam_count_features(): reads and read pairs per gene, against featureCounts.

# Long enough that no read, spliced or placed as a mate, hangs over an end.
feature_refs <- data.frame(name = c("chr1", "chr2"), length = c(20000, 12000))

# Genes on both strands: two exons of gA with gB over the second on the other
# strand, gD nested in the long gC on the other strand, gE whose exons
# overlap each other, gG and gH overlapping on one strand, gI unstranded.
feature_saf <- data.frame(
  GeneID = c("gA", "gA", "gB", "gC", "gD", "gE", "gE", "gG", "gH", "gI"),
  Chr = c(rep("chr1", 7), "chr2", "chr2", "chr2"),
  Start = c(1001, 1501, 1601, 3001, 3501, 6001, 6201, 1001, 1401, 5001),
  End = c(1200, 1700, 1900, 5000, 3600, 6300, 6500, 1500, 1800, 5400),
  Strand = c("+", "+", "-", "+", "-", "+", "+", "+", "+", "."),
  stringsAsFactors = FALSE)

# Where reads start: mostly in and around the genes, some far from them.
feature_read_start <- function(n) {
  hot <- c(950, 1150, 1450, 1650, 1850, 3450, 3550, 4950, 6150, 6250, 6450)
  ref <- sample(0:1, n, replace = TRUE, prob = c(0.7, 0.3))
  pos <- ifelse(ref == 0, sample(hot, n, replace = TRUE), sample(c(950, 1350, 1750, 4980), n,
                                                              replace = TRUE))
  far <- runif(n) < 0.1
  pos[far] <- sample(8000:9500, sum(far), replace = TRUE)
  list(ref = ref, pos = pos + sample(-60:60, n, replace = TRUE))
}

feature_cigars <- c("50M", "20M5D30M", "30M300N20M", "10S40M", "25M2I23M", "30M500N20M",
                    "5M", "40M1000N10M")

# Records of reads (pairs when `paired`): random strands, CIGARs with
# deletions and splices, low MAPQs, duplicates, multi-mapped reads with NH
# and their secondary records, supplementary records, unmapped reads; pairs
# with one mate unmapped, mates on two references or on one strand.
feature_records <- function(n, seed, paired) {
  set.seed(seed)
  rows <- list()
  add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)
  for (i in seq_len(n)) {
    name <- sprintf("r%05d", i)
    at <- feature_read_start(1)
    mapq <- sample(c(60, 60, 60, 5, 0), 1)
    extra <- if (runif(1) < 0.08) 0x400 else 0
    nh <- if (runif(1) < 0.1) 2 else 1
    kind <- runif(1)
    if (!paired) {
      flag <- extra + if (runif(1) < 0.5) 0x10 else 0
      if (kind < 0.04) {
        add(qname = name, flag = 4, refID = -1, pos = -1, mapq = 0, cigar = "*", nh = NA)
        next
      }
      add(qname = name, flag = flag, refID = at$ref, pos = at$pos, mapq = mapq,
          cigar = sample(feature_cigars, 1), nh = if (nh > 1) nh else NA)
      if (nh > 1) {
        other <- feature_read_start(1)
        add(qname = name, flag = flag + 0x100, refID = other$ref, pos = other$pos, mapq = 0,
            cigar = "50M", nh = nh)
      }
      if (kind > 0.97) {
        other <- feature_read_start(1)
        add(qname = name, flag = 0x800, refID = other$ref, pos = other$pos, mapq = 60,
            cigar = "30H20M", nh = NA)
      }
      next
    }
    mate <- list(ref = at$ref, pos = at$pos + sample(60:400, 1))
    if (kind > 0.9) mate <- feature_read_start(1)  # anywhere: another reference too
    reverse <- if (kind > 0.85 && kind <= 0.9) c(0, 0) else sample(list(c(0, 0x10), c(0x10, 0)), 1)[[1]]
    first <- c(0x40, 0x80)
    if (runif(1) < 0.5) first <- rev(first)
    if (kind < 0.03) {
      for (k in 1:2) add(qname = name, flag = 1 + 4 + 8 + first[k], refID = -1, pos = -1,
                         mapq = 0, cigar = "*", nh = NA, next_refID = -1, next_pos = -1)
      next
    }
    if (kind < 0.1) {
      add(qname = name, flag = 1 + 8 + first[1] + reverse[1] + extra, refID = at$ref,
          pos = at$pos, mapq = mapq, cigar = sample(feature_cigars, 1), nh = NA,
          next_refID = at$ref, next_pos = at$pos)
      add(qname = name, flag = 1 + 4 + first[2], refID = at$ref, pos = at$pos, mapq = 0,
          cigar = "*", nh = NA, next_refID = at$ref, next_pos = at$pos)
      next
    }
    places <- list(at, mate)
    copies <- if (nh > 1) 2 else 1
    for (copy in seq_len(copies)) {
      if (copy == 2) places <- list(feature_read_start(1), feature_read_start(1))
      for (k in 1:2) {
        me <- places[[k]]
        other <- places[[3 - k]]
        strand_bits <- reverse[k] + if (reverse[3 - k] > 0) 0x20 else 0
        add(qname = name, flag = 1 + first[k] + strand_bits + extra + if (copy == 2) 0x100 else 0,
            refID = me$ref, pos = me$pos, mapq = if (copy == 2) 0 else mapq,
            cigar = sample(feature_cigars, 1), nh = if (nh > 1) nh else NA,
            next_refID = other$ref, next_pos = other$pos)
      }
    }
  }
  fields <- do.call(rbind, lapply(rows, function(r) {
    if (is.null(r$next_refID)) r$next_refID <- -1
    if (is.null(r$next_pos)) r$next_pos <- -1
    r
  }))
  fields$pos <- pmax(fields$pos, ifelse(fields$refID < 0, -1, 0))
  fields$tags <- lapply(fields$nh, function(nh) if (is.na(nh)) list() else list("NH:i" = nh))
  fields$nh <- NULL
  key <- ifelse(fields$refID < 0, Inf, fields$refID)
  fields[order(key, fields$pos, seq_len(nrow(fields))), ]
}

feature_fixture <- local({
  made <- list()
  function(paired) {
    kind <- if (paired) "paired" else "single"
    if (is.null(made[[kind]])) {
      made[[kind]] <<- fixture_bam(feature_records(1500, if (paired) 2 else 1, paired),
                                   feature_refs,
                                   header_text = bam_header_text(feature_refs, "coordinate"))
    }
    made[[kind]]
  }
})

featurecounts_path <- function() Sys.which("featureCounts")[[1]]

skip_without_featurecounts <- function() {
  testthat::skip_if_not(nzchar(featurecounts_path()),
                        "featureCounts (Debian package subread) is not installed; it is the oracle")
}

# featureCounts' counts and summary for the SAF table and its options.
featurecounts <- function(bam, saf, args) {
  dir <- tempfile("fc-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  ann <- file.path(dir, "genes.saf")
  out <- file.path(dir, "counts.txt")
  utils::write.table(saf, ann, sep = "\t", quote = FALSE, row.names = FALSE)
  status <- system2(featurecounts_path(), c("-a", ann, "-F", "SAF", "-o", out, "--tmpDir", dir,
                                            args, bam), stdout = FALSE, stderr = FALSE)
  if (status != 0) stop("featureCounts failed with ", paste(args, collapse = " "))
  counts <- utils::read.delim(out, comment.char = "#")
  summary <- utils::read.delim(paste0(out, ".summary"))
  list(counts = stats::setNames(counts[[7]], counts$Geneid),
       summary = stats::setNames(summary[[2]], summary$Status))
}

# Our arguments and featureCounts' options for each row of the option table.
feature_cases <- list(
  default = list(list(), character()),
  forward = list(list(strand_specific = "forward"), c("-s", "1")),
  reverse = list(list(strand_specific = "reverse"), c("-s", "2")),
  multi_overlap = list(list(multi_overlap = TRUE), "-O"),
  fraction = list(list(multi_overlap = TRUE, fraction = TRUE), c("-O", "--fraction")),
  min_overlap = list(list(min_overlap = 10), c("--minOverlap", "10")),
  multi_mapping = list(list(multi_mapping = TRUE), "-M"),
  multi_fraction = list(list(multi_mapping = TRUE, multi_overlap = TRUE, fraction = TRUE),
                        c("-M", "-O", "--fraction")),
  primary = list(list(primary_only = TRUE, multi_mapping = TRUE), c("--primary", "-M")),
  ignore_dup = list(list(ignore_dup = TRUE), "--ignoreDup"),
  mapq = list(list(filter = bam_filter(min_mapq = 10)), c("-Q", "10")),
  # which reason a record gets when several apply
  mapq_dup_primary = list(list(filter = bam_filter(min_mapq = 10), ignore_dup = TRUE,
                               primary_only = TRUE, multi_mapping = TRUE),
                          c("-Q", "10", "--ignoreDup", "--primary", "-M")),
  reverse_overlap = list(list(strand_specific = "reverse", multi_overlap = TRUE,
                              min_overlap = 30), c("-s", "2", "-O", "--minOverlap", "30")))

paired_cases <- list(
  pairs = list(list(paired = TRUE), character()),
  both_mapped = list(list(paired = TRUE, both_mapped = TRUE), "-B"),
  not_chimeric = list(list(paired = TRUE, chimeric = FALSE), "-C"),
  reverse = list(list(paired = TRUE, strand_specific = "reverse"), c("-s", "2")),
  forward_overlap = list(list(paired = TRUE, strand_specific = "forward",
                              multi_overlap = TRUE), c("-s", "1", "-O")),
  min_overlap = list(list(paired = TRUE, min_overlap = 60), c("--minOverlap", "60")),
  multi_mapping = list(list(paired = TRUE, multi_mapping = TRUE, fraction = TRUE),
                       c("-M", "--fraction")),
  ignore_dup = list(list(paired = TRUE, ignore_dup = TRUE), "--ignoreDup"),
  mapq = list(list(paired = TRUE, filter = bam_filter(min_mapq = 10)), c("-Q", "10")),
  # which reason a fragment gets when several apply
  chimeric_mapq = list(list(paired = TRUE, chimeric = FALSE, filter = bam_filter(min_mapq = 10)),
                       c("-C", "-Q", "10")),
  chimeric_dup = list(list(paired = TRUE, chimeric = FALSE, ignore_dup = TRUE),
                      c("-C", "--ignoreDup")),
  both_mapq_dup = list(list(paired = TRUE, both_mapped = TRUE, ignore_dup = TRUE,
                            filter = bam_filter(min_mapq = 10)), c("-B", "-Q", "10", "--ignoreDup")),
  primary_mapq = list(list(paired = TRUE, primary_only = TRUE, filter = bam_filter(min_mapq = 10)),
                      c("--primary", "-Q", "10")),
  multi_primary = list(list(paired = TRUE, multi_mapping = TRUE, primary_only = TRUE,
                            chimeric = FALSE), c("-M", "--primary", "-C")))

expect_like_featurecounts <- function(bam, cases, extra_args = character()) {
  for (name in names(cases)) {
    case <- cases[[name]]
    theirs <- featurecounts(bam, feature_saf, c(extra_args, case[[2]]))
    for (threads in c(1L, 4L)) {
      ours <- do.call(bam_count_features, c(list(bam, feature_saf, as_se = FALSE,
                                                 threads = threads), case[[1]]))
      # featureCounts writes fractional counts with two decimals.
      expect_equal(ours[, 1], theirs$counts[rownames(ours)], tolerance = 0.006,
                   info = paste(name, "at", threads, "threads"))
      summary <- attr(ours, "summary")
      expect_identical(rownames(summary), names(theirs$summary), info = name)
      expect_identical(summary[[1]], as.numeric(theirs$summary), info = name)
    }
  }
}

test_that("single-end counts and summaries are featureCounts' for the option table", {
  skip_without_featurecounts()
  expect_like_featurecounts(feature_fixture(FALSE), feature_cases)
})

test_that("read pairs count as featureCounts counts fragments", {
  skip_without_featurecounts()
  expect_like_featurecounts(feature_fixture(TRUE), paired_cases, c("-p", "--countReadPairs"))
})

# Pairs whose mates disagree in what featureCounts pairs them by: NH values
# that differ, HI tags that differ, that only one mate has or that are not
# integers (featureCounts ignores those), HI of two integer types; MAPQs and
# duplicate bits that differ; records whose mate is missing from the file
# (mapped ones, unmapped ones whose flags say the mate is mapped or not);
# unmapped mates and unmapped pairs whose HI differ; secondary pairs with
# their own HI; mates at one position or on two references. `by_name`:
# sorted by name, first reads first, as samtools sort -n sorts.
hi_pair_records <- function(n, seed, by_name = FALSE) {
  set.seed(seed)
  rows <- list()
  add <- function(...) rows[[length(rows) + 1L]] <<- data.frame(..., stringsAsFactors = FALSE)
  his <- list(none = list(list(), list()), same = list(list("HI:i" = 1), list("HI:i" = 1)),
              differ = list(list("HI:i" = 1), list("HI:i" = 2)),
              one = list(list("HI:i" = 1), list()), zero = list(list("HI:i" = 0), list()),
              text = list(list("HI:Z" = "1"), list()), text_int = list(list("HI:Z" = "1"), list("HI:i" = 1)),
              types = list(list("HI:C" = 3), list("HI:s" = 3)))
  nhs <- list(c(1, 1), c(1, 2), c(2, 1), c(3, 2), c(NA, 2), c(NA, NA))
  for (i in seq_len(n)) {
    name <- sprintf("h%05d", i)
    at <- feature_read_start(1)
    mate <- list(ref = at$ref, pos = at$pos + sample(60:400, 1))
    where <- runif(1)
    if (where < 0.05) mate$pos <- at$pos
    if (where > 0.93) mate <- feature_read_start(1)  # anywhere: another reference too
    hi <- his[[sample(length(his), 1)]]
    nh <- nhs[[sample(length(nhs), 1)]]
    mapq <- c(sample(c(60, 5, 0), 1), sample(c(60, 5, 0), 1))
    # Duplicate bits: on both mates, on one, or on none.
    extra <- sample(list(c(0, 0), c(0x400, 0x400), c(0x400, 0), c(0, 0x400)), 1,
                    prob = c(0.85, 0.05, 0.05, 0.05))[[1]]
    first <- c(0x40, 0x80)
    if (runif(1) < 0.5) first <- rev(first)
    tags <- lapply(1:2, function(k) c(hi[[k]], if (!is.na(nh[k])) list("NH:i" = nh[k])))
    kind <- runif(1)
    if (kind < 0.1) {  # both unmapped, HI as drawn
      for (k in 1:2) add(qname = name, flag = 1 + 4 + 8 + first[k], refID = -1, pos = -1,
                         mapq = 0, cigar = "*", tags = I(list(hi[[k]])), next_refID = -1,
                         next_pos = -1)
    } else if (kind < 0.2) {  # one mate unmapped, placed at the other
      add(qname = name, flag = 1 + 8 + first[1] + extra[1], refID = at$ref, pos = at$pos,
          mapq = mapq[1], cigar = sample(feature_cigars, 1), tags = I(tags[1]),
          next_refID = at$ref, next_pos = at$pos)
      add(qname = name, flag = 1 + 4 + first[2] + extra[2] + 0x20 * (runif(1) < 0.5), refID = at$ref,
          pos = at$pos, mapq = mapq[2], cigar = "*", tags = I(list(hi[[2]])),
          next_refID = at$ref, next_pos = at$pos)
    } else {
      places <- list(at, mate)
      reverse <- sample(list(c(0, 0x10), c(0x10, 0)), 1)[[1]]
      secondary <- runif(1) < 0.1
      for (k in 1:2) {
        me <- places[[k]]
        other <- places[[3 - k]]
        add(qname = name, flag = 1 + first[k] + reverse[k] + 0x20 * (reverse[3 - k] > 0) +
              extra[k] + 0x100 * secondary, refID = me$ref, pos = me$pos, mapq = mapq[k],
            cigar = sample(feature_cigars, 1), tags = I(tags[k]), next_refID = other$ref,
            next_pos = other$pos)
      }
    }
    # Now and then a record loses its mate: it stays alone in the file.
    if (runif(1) < 0.08) rows[[length(rows) - sample(0:1, 1)]] <- NULL
  }
  # Lone unmapped records of each kind, placed or not.
  for (i in seq_len(n %/% 20)) {
    at <- feature_read_start(1)
    placed <- runif(1) < 0.5
    add(qname = sprintf("u%05d", i), flag = 1 + 4 + sample(c(0x40, 0x80), 1) +
          sample(c(0, 8), 1) + if (runif(1) < 0.2) 0x400 else 0,
        refID = if (placed) at$ref else -1, pos = if (placed) at$pos else -1,
        mapq = sample(c(0, 30), 1), cigar = "*", tags = I(list(list())),
        next_refID = if (placed) at$ref else -1, next_pos = if (placed) at$pos else -1)
  }
  fields <- do.call(rbind, rows)
  fields$pos <- pmax(fields$pos, ifelse(fields$refID < 0, -1, 0))
  if (by_name) {
    return(fields[order(fields$qname, bitwAnd(fields$flag, 0x80), seq_len(nrow(fields))), ])
  }
  key <- ifelse(fields$refID < 0, Inf, fields$refID)
  fields[order(key, fields$pos, seq_len(nrow(fields))), ]
}

test_that("pairs whose mates differ in NH, HI, MAPQ or presence count as featureCounts counts them", {
  skip_without_featurecounts()
  cases <- c(paired_cases, list(
    multi = list(list(paired = TRUE, multi_mapping = TRUE), "-M"),
    dup_mapq_primary = list(list(paired = TRUE, primary_only = TRUE, ignore_dup = TRUE,
                                 filter = bam_filter(min_mapq = 10)),
                            c("--primary", "--ignoreDup", "-Q", "10"))))
  for (order in c("coordinate", "queryname")) {
    bam <- fixture_bam(hi_pair_records(1200, 3, by_name = order == "queryname"), feature_refs,
                       header_text = bam_header_text(feature_refs, order))
    expect_like_featurecounts(bam, cases, c("-p", "--countReadPairs"))
  }
})

test_that("every form of the features gives the same counts", {
  skip_if_not_installed("GenomicRanges")
  bam <- feature_fixture(FALSE)
  expected <- bam_count_features(bam, feature_saf, as_se = FALSE, strand_specific = "reverse")
  strand <- ifelse(feature_saf$Strand == ".", "*", feature_saf$Strand)
  exons <- GenomicRanges::GRanges(feature_saf$Chr,
                                  IRanges::IRanges(feature_saf$Start, feature_saf$End),
                                  strand = strand, gene_id = feature_saf$GeneID,
                                  type = "exon")
  by_gene <- S4Vectors::split(exons, factor(exons$gene_id, unique(exons$gene_id)))
  from_list <- bam_count_features(bam, by_gene, as_se = FALSE, strand_specific = "reverse")
  from_ranges <- bam_count_features(bam, exons, group_by = "gene_id", as_se = FALSE,
                                    strand_specific = "reverse")
  expect_identical(from_list, expected)
  expect_identical(from_ranges, expected)
  # An empty gene is left out, and a name that repeats makes one gene, as in
  # a SAF table.
  with_empty <- c(by_gene[1:2], GenomicRanges::GRangesList(none = GenomicRanges::GRanges()),
                  by_gene[-(1:2)])
  one_per_exon <- S4Vectors::split(exons, seq_along(exons))
  names(one_per_exon) <- exons$gene_id
  for (genes in list(with_empty, one_per_exon)) {
    expect_identical(bam_count_features(bam, genes, as_se = FALSE, strand_specific = "reverse"),
                     expected)
  }
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    se <- bam_count_features(bam, with_empty, strand_specific = "reverse")
    expect_identical(SummarizedExperiment::rowRanges(se), by_gene)
    se <- bam_count_features(bam, one_per_exon, strand_specific = "reverse")
    expect_identical(lengths(SummarizedExperiment::rowRanges(se)), lengths(by_gene))
  }

  skip_if_not_installed("rtracklayer")
  gtf <- fixture_path(".gtf")
  # A transcript line and a gene attribute under another name must be left out.
  rtracklayer::export(c(exons, GenomicRanges::GRanges("chr1", IRanges::IRanges(1, 19000),
                                                      gene_id = "whole", type = "transcript")),
                      gtf, format = "gtf")
  from_gtf <- bam_count_features(bam, gtf, as_se = FALSE, strand_specific = "reverse")
  expect_identical(from_gtf, expected)
  expect_error(bam_count_features(bam, gtf, attribute = "gene_name"), "no attribute 'gene_name'")
  expect_error(bam_count_features(bam, gtf, feature_type = "CDS"), "no features of type 'CDS'")
})

test_that("several files give the matrix of single-file calls, and a SummarizedExperiment", {
  skip_if_not_installed("SummarizedExperiment")
  single <- feature_fixture(FALSE)
  paired <- feature_fixture(TRUE)
  one <- bam_count_features(single, feature_saf, as_se = FALSE, multi_overlap = TRUE)
  two <- bam_count_features(paired, feature_saf, as_se = FALSE, multi_overlap = TRUE)
  both <- bam_count_features(c(s = single, p = paired), feature_saf, as_se = FALSE,
                             multi_overlap = TRUE, threads = 4,
                             BPPARAM = BiocParallel::MulticoreParam(2))
  expect_identical(unname(both[, ]), unname(cbind(one, two)))
  expect_identical(dimnames(both), list(unique(feature_saf$GeneID), c("s", "p")))
  expect_identical(attr(both, "summary")$p, attr(two, "summary")[[1]])

  se <- bam_count_features(c(s = single, p = paired), feature_saf, multi_overlap = TRUE)
  expect_s4_class(se, "RangedSummarizedExperiment")
  expect_identical(SummarizedExperiment::assay(se, "counts"), both[, ])
  ranges <- SummarizedExperiment::rowRanges(se)
  expect_identical(names(ranges), unique(feature_saf$GeneID))
  expect_identical(as.vector(S4Vectors::elementNROWS(ranges["gE"])), 2L)
  expect_identical(se$path, c(single, paired))
  summary <- S4Vectors::metadata(se)$summary
  expect_identical(rownames(summary)[1:2], c("Assigned", "Unassigned_Unmapped"))
  expect_identical(summary$s, attr(one, "summary")[[1]])
  pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_invisible(plot(summary))
})

test_that("a failed file keeps its place with NA counts", {
  good <- feature_fixture(FALSE)
  bad <- fixture_path()
  writeBin(as.raw(1:20), bad)
  result <- suppressWarnings(bam_count_features(c(good = good, bad = bad), feature_saf,
                                                as_se = FALSE, on_error = "continue"))
  expect_true(all(is.na(result[, "bad"])))
  expect_true(all(is.na(attr(result, "summary")$bad)))
  expect_named(attr(result, "errors"), "bad")
  expect_error(bam_count_features(bad, feature_saf, as_se = FALSE), class = "nivostra_error")
})

test_that("arguments are checked with messages that name them", {
  bam <- feature_fixture(FALSE)
  cases <- list(
    list(list(features = 1), "`features` must be"),
    list(list(features = feature_saf[, -2]), "lacks the SAF column\\(s\\) Chr"),
    list(list(features = transform(feature_saf, End = Start - 2)), "end before its start"),
    list(list(features = feature_saf, strand_specific = "both"), "should be one of"),
    list(list(features = feature_saf, paired = NA), "`paired`"),
    list(list(features = feature_saf, min_overlap = 0), "`min_overlap`"),
    list(list(features = "/no/such.gtf"), "no such file"),
    list(list(features = transform(feature_saf, Strand = "?")),
         "`features`: strand(s) not \"+\", \"-\" or \"*\" (or \".\"): feature 1 ('?')"),
    list(list(features = transform(feature_saf, Strand = NA)), "`features`: strand\\(s\\)"),
    list(list(features = feature_saf, on_error = "ignore"), "`on_error`"))
  for (case in cases) {
    expect_error(do.call(bam_count_features, c(list(bam, as_se = FALSE), case[[1]])), case[[2]],
                 fixed = grepl("('?')", case[[2]], fixed = TRUE))
  }
  skip_if_not_installed("GenomicRanges")
  exons <- GenomicRanges::GRanges("chr1", IRanges::IRanges(1, 10))
  expect_error(bam_count_features(bam, exons, group_by = "gene"), "`group_by` must name")
})
