# bam_galignments() and bam_galignment_pairs() against readGAlignments() and
# readGAlignmentPairs() on the same files and filters.

skip_if_not_installed("GenomicAlignments")
skip_if_not_installed("Rsamtools")

# Simulated paired-end data with everything a real file has: unmapped reads
# and pairs, mates unmapped, discordant pairs, secondary and supplementary
# records, duplicates, QC failures, clipped, spliced and =/X CIGARs, and reads
# hanging over the ends of their reference. Small BGZF blocks, so records
# cross block boundaries. Made once for the whole file.
alignments_fixture <- local({
  path <- NULL
  function() {
    if (is.null(path)) {
      path <<- simulated_bam(12000, seed = 21, block_payload = 4000, overhang = TRUE)
    }
    path
  }
})

# A small file of hand-made records on two short references.
small_refs <- data.frame(name = c("chr1", "chr2"), length = c(1000, 500))
record_at <- function(qname, ref, pos, cigar, flag = 0, ...) {
  seq <- if (cigar == "*") "*" else strrep("A", max(1, cigar_query_length(parse_cigar(cigar))))
  encode_bam_record(qname = qname, flag = flag, refID = ref, pos = pos, cigar = cigar,
                    seq = seq, ...)
}
write_records <- function(records) fixture_bam(records, refs = small_refs)

all_mcols <- c("flag", "qwidth", "mapq", "mrnm", "mpos", "isize")

read_gal <- function(path, ...) {
  suppressWarnings(GenomicAlignments::readGAlignments(path, ...))
}

test_that("bam_galignments() equals readGAlignments() with and without names and columns", {
  path <- alignments_fixture()
  plain <- read_gal(path)
  named <- read_gal(path, use.names = TRUE,
                    param = Rsamtools::ScanBamParam(what = rev(all_mcols)))
  for (threads in c(1L, 8L)) {
    expect_identical(suppressWarnings(bam_galignments(path, threads = threads)), plain)
    expect_identical(suppressWarnings(
      bam_galignments(path, use_names = TRUE, mcols = rev(all_mcols), threads = threads)),
      named)
  }
  for (column in all_mcols) {
    expect_identical(
      suppressWarnings(bam_galignments(path, mcols = column, threads = 3L)),
      read_gal(path, param = Rsamtools::ScanBamParam(what = column)),
      label = column)
  }
})

# Tags of every scalar type the simulation writes (B arrays are left out:
# readGAlignments() stops on them), one that no record holds, and the
# sequences and qualities.
column_tags <- c("NM", "AS", "XS", "XT", "ZF", "ZL", "RG", "MC", "SA", "NH", "YY")
column_param <- Rsamtools::ScanBamParam(what = c("seq", "qual", "mapq"), tag = column_tags)

# The mates' metadata columns of two GAlignmentPairs, seq and qual as
# strings: readGAlignmentPairs() subsets a sequence set read in another
# order, so only the memory under them is laid out otherwise.
expect_mate_columns <- function(got, want, info) {
  for (mate in c("first", "last")) {
    a <- S4Vectors::mcols(methods::slot(got, mate))
    b <- S4Vectors::mcols(methods::slot(want, mate))
    expect_identical(names(a), names(b), info = info)
    for (column in names(b)) {
      x <- a[[column]]
      y <- b[[column]]
      if (methods::is(y, "XStringSet")) {
        expect_identical(class(x), class(y), info = info)
        x <- as.character(x)
        y <- as.character(y)
      }
      expect_identical(x, y, info = paste(info, mate, column))
    }
  }
}

test_that("tags, sequences and qualities come as ScanBamParam(tag =, what =) gives them", {
  path <- alignments_fixture()
  want <- read_gal(path, param = column_param)
  want_pairs <- suppressWarnings(GenomicAlignments::readGAlignmentPairs(path, param = column_param))
  for (threads in c(1L, 8L)) {
    got <- suppressWarnings(bam_galignments(path, mcols = c("seq", "qual", "mapq"),
                                            tags = column_tags, threads = threads))
    expect_identical(got, want, info = threads)
    pairs <- suppressWarnings(bam_galignment_pairs(path, mcols = c("seq", "qual", "mapq"),
                                                   tags = column_tags, threads = threads))
    expect_mate_columns(pairs, want_pairs, threads)
    expect_identical(length(pairs), length(want_pairs))
  }
  columns <- S4Vectors::mcols(got)
  expect_type(columns$YY, "logical")
  expect_type(columns$ZF, "double")
  expect_type(columns$RG, "character")
  expect_true(anyNA(columns$XS) && !all(is.na(columns$XS)))
  # The plain call is untouched by the new columns' machinery.
  expect_identical(ncol(S4Vectors::mcols(suppressWarnings(bam_galignments(path)))), 0L)
  expect_error(bam_galignments(path, mcols = "NM"), "tags go in `tags`")
  expect_error(bam_galignments(path, tags = "N"), "malformed tag name")
})

test_that("bam_galignments() applies the filter as ScanBamParam does", {
  path <- alignments_fixture()
  cases <- list(
    list(bam_filter(min_mapq = 20, secondary = FALSE, supplementary = FALSE),
         Rsamtools::ScanBamParam(mapqFilter = 20, flag = Rsamtools::scanBamFlag(
           isSecondaryAlignment = FALSE, isSupplementaryAlignment = FALSE))),
    list(bam_filter(proper_pair = TRUE, duplicate = FALSE, reverse = TRUE),
         Rsamtools::ScanBamParam(flag = Rsamtools::scanBamFlag(
           isProperPair = TRUE, isDuplicate = FALSE, isMinusStrand = TRUE))),
    # Unmapped records never appear, even when the filter asks for them.
    list(bam_filter(unmapped = TRUE), NULL)
  )
  for (case in cases) {
    ours <- suppressWarnings(bam_galignments(path, filter = case[[1]], threads = 8L))
    if (is.null(case[[2]])) {
      expect_length(ours, 0L)
    } else {
      expect_identical(ours, read_gal(path, param = case[[2]]))
    }
  }
})

test_that("records outside their reference get readGAlignments()' warning", {
  path <- alignments_fixture()
  theirs <- tryCatch(GenomicAlignments::readGAlignments(path), warning = identity)
  ours <- tryCatch(bam_galignments(path), warning = identity)
  expect_s3_class(ours, class(theirs)[1])
  expect_match(conditionMessage(theirs), "out-of-bound range")
  expect_identical(conditionMessage(ours), conditionMessage(theirs))
  expect_silent(bam_galignments(write_records(list(record_at("a", 0, 10, "10M")))))
})

test_that("nonstandard CIGARs are written as stored", {
  # The second record's first operation becomes code 9 (5 << 4 | 9), which
  # consumes no query bases for htslib, hence its 5 bases.
  records <- list(record_at("zero", 0, 10, "0M5M"),
                  encode_bam_record(qname = "code9", refID = 1, pos = 20, cigar = "5M5M",
                                    seq = "AAAAA"),
                  record_at("none", 1, 30, "*"))
  words_at <- 4 + 32 + nchar("code9") + 1
  records[[2]][words_at + 1:4] <- as.raw(c(89, 0, 0, 0))
  path <- write_records(records)
  ours <- bam_galignments(path, use_names = TRUE)
  expect_identical(GenomicAlignments::cigar(ours), c("0M5M", "5?5M", ""))
  theirs <- read_gal(path, use.names = TRUE)
  # htslib writes code 9 as "B"; everything else is the same.
  expect_identical(GenomicAlignments::cigar(theirs)[2], "5B5M")
  expect_identical(ours[-2], theirs[-2])
  expect_identical(start(ours), start(theirs))
})

test_that("a file without alignments gives an empty GAlignments with the header's Seqinfo", {
  path <- write_records(list())
  expect_identical(bam_galignments(path, use_names = TRUE, mcols = all_mcols),
                   read_gal(path, use.names = TRUE,
                            param = Rsamtools::ScanBamParam(what = all_mcols)))
  unmapped <- write_records(list(encode_bam_record(qname = "u", flag = 4)))
  expect_identical(bam_galignments(unmapped), read_gal(unmapped))
  expect_identical(GenomeInfoDb::seqlengths(bam_galignments(unmapped)),
                   c(chr1 = 1000L, chr2 = 500L))
})

test_that("the option Nivostra.profile asks for the timing lines on the error stream", {
  path <- alignments_fixture()
  lines_with <- function(value, call) {
    old <- options(Nivostra.profile = value)
    on.exit(options(old))
    capture.output(suppressWarnings(call()), type = "message")
  }
  galignments <- function() bam_galignments(path)
  expect_length(lines_with(NULL, galignments), 0L)
  expect_length(lines_with(FALSE, galignments), 0L)
  lines <- lines_with(TRUE, galignments)
  expect_length(lines, 2L)
  expect_match(lines[1], paste0("^\\[galignments_cpp/loop\\] next_batch\\(decompress\\)=",
                                "[0-9]+\\.[0-9]s  parallel_fill=[0-9]+\\.[0-9]s  ",
                                "serial_merge=[0-9]+\\.[0-9]s$"))
  expect_match(lines[2], paste0("^\\[galignments_cpp\\] read_loop\\+merge=[0-9.]+s  ",
                                "mcols=[0-9.]+s  cigar_strsxp=[0-9.]+s  ",
                                "payload_wrap=[0-9.]+s  total=[0-9.]+s$"))
  lines <- lines_with(TRUE, function() bam_read(path, fields = "pos"))
  expect_length(lines, 1L)
  expect_match(lines, "^read_bam: parallel pass [0-9.]+ s, merge [0-9.]+ s, R objects [0-9.]+ s \\(pos ")
})

test_that("bad arguments are refused before any native code", {
  path <- alignments_fixture()
  expect_error(bam_galignments(path, mcols = "qname"), "unknown `mcols`")
  expect_error(bam_galignments(path, mcols = c("flag", "flag")), "more than once")
  expect_error(bam_galignments(path, use_names = NA), "`use_names`")
  expect_error(bam_galignment_pairs(path, strand_mode = 3), "`strand_mode`")
  expect_error(bam_galignments(tempfile()), "does not exist")
  not_bam <- tempfile()
  writeLines("not a BAM file", not_bam)
  expect_error(bam_galignments(not_bam), class = "nivostra_error")
})

# --- pairs -----------------------------------------------------------------

read_pairs <- function(path, ...) {
  suppressWarnings(GenomicAlignments::readGAlignmentPairs(path, ...))
}

test_that("bam_galignment_pairs() equals readGAlignmentPairs() in every strand mode", {
  path <- alignments_fixture()
  for (strand_mode in 0:2) {
    for (use_names in c(FALSE, TRUE)) {
      theirs <- read_pairs(path, use.names = use_names, strandMode = strand_mode)
      for (threads in c(1L, 8L)) {
        expect_identical(suppressWarnings(
          bam_galignment_pairs(path, use_names = use_names, strand_mode = strand_mode,
                               threads = threads)),
          theirs)
      }
    }
  }
  expect_gt(length(read_pairs(path)), 3000L)
  # The pairs come with readGAlignmentPairs()' out-of-bound warning too.
  expect_identical(
    conditionMessage(tryCatch(bam_galignment_pairs(path), warning = identity)),
    conditionMessage(tryCatch(GenomicAlignments::readGAlignmentPairs(path),
                              warning = identity)))
})

test_that("bam_galignment_pairs() applies the filter as ScanBamParam does", {
  path <- alignments_fixture()
  expect_identical(
    suppressWarnings(bam_galignment_pairs(path, filter = bam_filter(proper_pair = TRUE, duplicate = FALSE,
                                                   min_mapq = 10))),
    read_pairs(path, param = Rsamtools::ScanBamParam(mapqFilter = 10, flag =
      Rsamtools::scanBamFlag(isProperPair = TRUE, isDuplicate = FALSE))))
  expect_identical(suppressWarnings(bam_galignment_pairs(path, filter = bam_filter(secondary = TRUE))),
                   read_pairs(path, param = Rsamtools::ScanBamParam(
                     flag = Rsamtools::scanBamFlag(isSecondaryAlignment = TRUE))))
})

# Mates that tie on the first mate's position, duplicated and supplementary
# records that make a pairing ambiguous, a pair across references, a
# secondary pair beside its primary one, records whose mate does not fit.
pairing_records <- function() {
  mate <- function(q, flag, pos, mpos, ref = 0, mref = 0) {
    encode_bam_record(qname = q, flag = flag, refID = ref, pos = pos - 1, cigar = "10M",
                      next_refID = mref, next_pos = mpos - 1, seq = strrep("A", 10))
  }
  list(
    mate("dup", 99, 100, 200), mate("dup", 99, 100, 200), mate("dup", 147, 200, 100),
    mate("dup", 99, 500, 600), mate("dup", 147, 600, 500),
    mate("tie2", 99, 500, 700), mate("tie1", 99, 500, 650), mate("tie1", 147, 650, 500),
    mate("tie2", 147, 700, 500),
    mate("cross", 97, 900, 100, 0, 1), mate("cross", 145, 100, 900, 1, 0),
    mate("sec", 355, 950, 960), mate("sec", 403, 960, 950), mate("sec", 99, 950, 960),
    mate("sec", 147, 960, 950),
    mate("supp", 65, 20, 20), mate("supp", 129, 20, 20), mate("supp", 2113, 20, 20),
    mate("lonely", 99, 30, 40), mate("wrongpos", 99, 40, 50), mate("wrongpos", 147, 51, 40),
    mate("samestrand", 97, 60, 70), mate("samestrand", 129, 70, 60)
  )
}

test_that("ties, ambiguous and unmated records are handled as readGAlignmentPairs() does", {
  path <- fixture_bam(pairing_records(), refs = data.frame(name = c("chr1", "chr2"),
                                                           length = c(10000, 5000)))
  theirs <- tryCatch(GenomicAlignments::readGAlignmentPairs(path, use.names = TRUE),
                     warning = identity)
  their_dump <- GenomicAlignments::getDumpedAlignments()
  ours <- tryCatch(bam_galignment_pairs(path, use_names = TRUE), warning = identity)
  our_dump <- GenomicAlignments::getDumpedAlignments()
  expect_identical(conditionMessage(ours), conditionMessage(theirs))
  expect_identical(GenomicRanges::granges(our_dump), GenomicRanges::granges(their_dump))
  pairs <- suppressWarnings(bam_galignment_pairs(path, use_names = TRUE))
  expect_identical(pairs, read_pairs(path, use.names = TRUE))
  expect_identical(names(pairs), c("dup", "tie1", "tie2", "cross", "sec", "sec"))
})

# One pair written several times over (first "A", last "B"), in the file
# orders given, with another pair of the same name ("C", "D") and a pair of
# another name ("X", "Y") placed among them.
repeated_pair_records <- function(order) {
  mate <- function(q, flag, pos, mpos) {
    encode_bam_record(qname = q, flag = flag, refID = 0, pos = pos - 1, cigar = "50M",
                      next_refID = 0, next_pos = mpos - 1, seq = strrep("A", 50))
  }
  records <- list(A = mate("r", 67, 100, 300), B = mate("r", 131, 300, 100),
                  C = mate("r", 67, 500, 700), D = mate("r", 131, 700, 500),
                  X = mate("x", 67, 200, 400), Y = mate("x", 131, 400, 200),
                  a = mate("s", 67, 100, 100), b = mate("s", 131, 100, 100))
  unname(records[strsplit(order, "")[[1]]])
}

test_that("a pair written several times over pairs as readGAlignmentPairs() pairs it", {
  orders <- c("ABABAB", "AAABBB", "ABAAA", "ABBBA", "BABABA", "ABABA", "AABABB", "ABBABA", "AABBAB",
              "AXBABY", "CABABD", "ACBABD", "ABABCD", "ababab", "abab", "ABABABXY")
  for (order in orders) {
    path <- fixture_bam(repeated_pair_records(order),
                        refs = data.frame(name = "chr1", length = 10000))
    theirs <- tryCatch(GenomicAlignments::readGAlignmentPairs(path, use.names = TRUE),
                       warning = identity)
    their_dump <- GenomicAlignments::getDumpedAlignments()
    ours <- tryCatch(bam_galignment_pairs(path, use_names = TRUE), warning = identity)
    our_dump <- GenomicAlignments::getDumpedAlignments()
    expect_identical(inherits(ours, "warning"), inherits(theirs, "warning"), info = order)
    if (inherits(theirs, "warning")) {
      expect_identical(conditionMessage(ours), conditionMessage(theirs), info = order)
      expect_identical(GenomicRanges::granges(our_dump), GenomicRanges::granges(their_dump),
                       info = order)
    }
    for (threads in c(1L, 4L)) {
      expect_identical(suppressWarnings(bam_galignment_pairs(path, use_names = TRUE,
                                                             threads = threads)),
                       read_pairs(path, use.names = TRUE), info = order)
    }
  }
  path <- fixture_bam(repeated_pair_records("ABABAB"), refs = data.frame(name = "chr1", length = 10000))
  expect_length(suppressWarnings(bam_galignment_pairs(path)), 3L)
})

test_that("regions select the records that overlap them, as a which of ScanBamParam does", {
  path <- alignments_fixture()
  # One region per reference, so that no record overlaps two and the two
  # ways of selecting (each record once; each region's records in turn)
  # agree.
  regions <- c("chr1:5,000-9,000", "chr2:10000-15000", "chrM:1-200")
  Rsamtools::indexBam(path)
  which <- GenomicRanges::GRanges(c("chr1", "chr2", "chrM"),
                                  IRanges::IRanges(c(5000, 10000, 1), c(9000, 15000, 200)))
  theirs <- read_gal(path, use.names = TRUE,
                     param = Rsamtools::ScanBamParam(which = which, what = "flag"))
  for (threads in c(1L, 8L)) {
    expect_identical(suppressWarnings(
      bam_galignments(path, use_names = TRUE, mcols = "flag", regions = regions,
                      threads = threads)), theirs)
  }
  expect_identical(suppressWarnings(bam_galignments(path, regions = which)),
                   suppressWarnings(bam_galignments(path, regions = regions)))
  expect_error(bam_galignments(path, regions = "chrX:1-10"), "chrX", class = "nivostra_error")
  # Pairs are made of the selected records only.
  pairs <- suppressWarnings(bam_galignment_pairs(path, regions = regions))
  selected <- suppressWarnings(bam_galignments(path, use_names = TRUE, regions = regions,
                                               filter = bam_filter(paired = TRUE)))
  expect_true(all(names(suppressWarnings(bam_galignment_pairs(
    path, use_names = TRUE, regions = regions))) %in% names(selected)))
  expect_lt(length(pairs), length(suppressWarnings(bam_galignment_pairs(path))))
})
