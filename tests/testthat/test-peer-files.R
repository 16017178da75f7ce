# bam_read(), bam_galignments() and bam_galignment_pairs() against scanBam(),
# readGAlignments() and readGAlignmentPairs() on every BAM file that
# Rsamtools and GenomicAlignments ship, at one and several threads.

skip_if_not_installed("Rsamtools")
skip_if_not_installed("GenomicAlignments")

peer_files <- local({
  found <- unlist(lapply(c("Rsamtools", "GenomicAlignments"), function(package) {
    list.files(system.file(package = package), pattern = "\\.bam$", recursive = TRUE,
               full.names = TRUE)
  }))
  found
})

# The tags a file's records carry, from samtools' text of them.
file_tags <- function(path) {
  lines <- samtools("view", path)
  fields <- unlist(lapply(strsplit(lines, "\t", fixed = TRUE), function(f) f[-(1:11)]))
  unique(substr(fields, 1L, 2L))
}

# Tags whose values the two represent differently: B arrays are comma-joined
# text here and vectors there; H hex strings are their text here (as
# samtools view shows them) and raw bytes there. Compared on their own below.
differently_typed <- function(path, tags) {
  lines <- samtools("view", path)
  typed <- unique(regmatches(lines, gregexpr("\t[A-Za-z][A-Za-z0-9]:[BH]:", lines)))
  intersect(tags, substr(unlist(typed), 2L, 3L))
}

# In the order of the table's columns (pos before strand).
peer_fields <- c("qname", "flag", "rname", "pos", "strand", "qwidth", "mapq", "cigar",
                 "mrnm", "mpos", "isize", "seq", "qual")
gal_what <- c("flag", "qwidth", "mapq", "mrnm", "mpos", "isize", "seq", "qual")

test_that("the peers' own files are there to compare with", {
  expect_gt(length(peer_files), 10L)
  expect_true(any(basename(peer_files) == "ex1.bam"))
  expect_true(any(basename(peer_files) == "RNEXT.bam"))
})

test_that("bam_read() gives scanBam's values on the peers' files", {
  skip_without_samtools()
  for (path in peer_files) {
    tags <- file_tags(path)
    plain <- setdiff(tags, differently_typed(path, tags))
    param <- Rsamtools::ScanBamParam(what = Rsamtools::scanBamWhat(), tag = plain)
    want <- Rsamtools::scanBam(path, param = param)[[1]]
    # Records placed past their reference's end (mapped ones ending past it),
    # counted from scanBam's fields: each file's warning says as many.
    lengths <- GenomeInfoDb::seqlengths(Rsamtools::BamFile(path))[as.character(want$rname)]
    span <- rep(1L, length(want$pos))
    aligned <- !is.na(want$cigar)
    span[aligned] <- pmax(1L, GenomicAlignments::cigarWidthAlongReferenceSpace(want$cigar[aligned]))
    beyond <- sum(!is.na(want$pos) & !is.na(lengths) & want$pos + span - 1 > lengths)
    for (threads in c(1L, 4L)) {
      info <- paste(basename(path), threads)
      got <- expect_warnings(
        bam_read(path, tags = plain, include_unmapped = TRUE, threads = threads),
        if (beyond > 0) beyond_warning(beyond), info = info)
      expect_identical(names(got), c(peer_fields, plain), info = info)
      for (f in peer_fields) {
        a <- got[[f]]
        b <- want[[f]]
        # The shared memory under an XStringSet is laid out by each reader
        # its own way; the strings are what must agree.
        if (is(a, "XStringSet")) {
          expect_identical(class(a), class(b), info = info)
          a <- as.character(a)
          b <- as.character(b)
        }
        expect_identical(a, b, info = paste(info, f))
      }
      # scanBam gives a tag that no record holds as NULL, which a table
      # cannot hold: here it is a column of NA.
      for (tag in plain) {
        expected <- want$tag[[tag]]
        if (is.null(expected)) expect_true(all(is.na(got[[tag]])), info = paste(info, tag))
        else expect_equal(got[[tag]], expected, info = paste(info, tag))
      }
    }
  }
})

test_that("bam_galignments() equals readGAlignments() on the peers' files", {
  skip_without_samtools()
  for (path in peer_files) {
    tags <- file_tags(path)
    plain <- setdiff(tags, differently_typed(path, tags))
    for (use_names in c(FALSE, TRUE)) {
      want_plain <- suppressWarnings(GenomicAlignments::readGAlignments(path, use.names = use_names))
      param <- Rsamtools::ScanBamParam(what = gal_what, tag = plain)
      want <- suppressWarnings(GenomicAlignments::readGAlignments(path, use.names = use_names,
                                                                  param = param))
      for (threads in c(1L, 4L)) {
        info <- paste(basename(path), use_names, threads)
        expect_identical(suppressWarnings(bam_galignments(path, use_names = use_names,
                                                          threads = threads)),
                         want_plain, info = info)
        got <- suppressWarnings(bam_galignments(path, use_names = use_names, mcols = gal_what,
                                                tags = plain, threads = threads))
        expect_identical(got, want, info = info)
      }
    }
  }
})

test_that("bam_galignment_pairs() equals readGAlignmentPairs() on the peers' files", {
  skip_without_samtools()
  for (path in peer_files) {
    tags <- file_tags(path)
    plain <- setdiff(tags, differently_typed(path, tags))
    param <- Rsamtools::ScanBamParam(what = gal_what, tag = plain)
    for (strand_mode in 0:2) for (use_names in c(FALSE, TRUE)) {
      want <- suppressWarnings(GenomicAlignments::readGAlignmentPairs(
        path, use.names = use_names, strandMode = strand_mode))
      with_columns <- suppressWarnings(GenomicAlignments::readGAlignmentPairs(
        path, use.names = use_names, strandMode = strand_mode, param = param))
      for (threads in c(1L, 4L)) {
        info <- paste(basename(path), strand_mode, use_names, threads)
        pairs <- function(...) {
          suppressWarnings(bam_galignment_pairs(path, use_names = use_names,
                                                strand_mode = strand_mode, threads = threads,
                                                ...))
      }
      expect_identical(pairs(), want, info = info)
      got <- pairs(mcols = gal_what, tags = plain)
      # readGAlignmentPairs() subsets a sequence set read in another order,
      # so the memory under seq and qual is laid out otherwise: those two
      # are compared as strings, everything else as it is.
      for (mate in c("first", "last")) {
        a <- S4Vectors::mcols(get(mate, asNamespace("GenomicAlignments"))(got))
        b <- S4Vectors::mcols(get(mate, asNamespace("GenomicAlignments"))(with_columns))
        expect_identical(names(a), names(b), info = info)
        for (column in names(b)) {
          x <- a[[column]]
          y <- b[[column]]
          if (is(y, "XStringSet")) {
            expect_identical(class(x), class(y), info = info)
            x <- as.character(x)
            y <- as.character(y)
          }
          expect_identical(x, y, info = paste(info, mate, column))
        }
      }
      S4Vectors::mcols(got@first) <- S4Vectors::mcols(with_columns@first)
      S4Vectors::mcols(got@last) <- S4Vectors::mcols(with_columns@last)
      expect_identical(got, with_columns, info = info)
      }
    }
  }
})

test_that("records whose flags say more than their fields get scanBam's NA rules", {
  skip_without_samtools()
  # Unpaired with the mate-unmapped bit, a placed unmapped record, a mapped
  # record without a mate reference but with PNEXT, hard clips and MAPQ 255,
  # a secondary record without SEQ, an unmapped record with a CIGAR.
  path <- sam_to_bam(paste(
    "@SQ\tSN:c1\tLN:1000",
    "unpair8\t8\tc1\t100\t30\t4M\tc1\t300\t50\tACGT\tIIII",
    "mate_unmapped\t73\tc1\t100\t30\t4M\t=\t100\t0\tACGT\tIIII",
    "placed\t133\tc1\t100\t0\t*\t=\t100\t0\tACGT\tIIII",
    "hard\t0\tc1\t100\t255\t2H4M3S\t*\t0\t0\tACGTACG\t*",
    "noseq\t256\tc1\t100\t10\t2S4M\t*\t0\t0\t*\t*",
    "rnext_star\t65\tc1\t100\t30\t4M\t*\t300\t5\tACGT\tIIII",
    "unmapped_cigar\t85\t*\t155\t99\t5M\tc1\t200\t0\tTATAT\t*",
    sep = "\n"))
  want <- Rsamtools::scanBam(path)[[1]]
  got <- bam_read(path, include_unmapped = TRUE, threads = 4)
  for (f in setdiff(peer_fields, c("seq", "qual"))) {
    expect_identical(got[[f]], want[[f]], info = f)
  }
  stored <- bam_read(path, include_unmapped = TRUE, stored = TRUE, threads = 4)
  expect_identical(stored$qwidth, c(4L, 4L, 4L, 7L, 0L, 4L, 5L))
  expect_identical(stored$mapq[c(3, 7)], c(0L, 99L))
  expect_identical(stored$mpos[c(1, 6)], c(300L, 300L))
  expect_identical(as.character(stored$strand[c(3, 7)]), c("*", "*"))
  gal <- bam_galignments(path, mcols = c("mrnm", "mpos", "isize", "qwidth"), threads = 4)
  expect_identical(gal, GenomicAlignments::readGAlignments(
    path, param = Rsamtools::ScanBamParam(what = c("mrnm", "mpos", "isize", "qwidth"))))
})

test_that("hex-string tags read as samtools view shows them, and the tags after them", {
  skip_without_samtools()
  # The H tag first, in the middle and last, between B arrays and Z strings.
  records <- c(
    "first\t0\tc1\t1\t30\t4M\t*\t0\t0\tACGT\tIIII\tXH:H:1AE301\tXB:B:i,1,-2\tXZ:Z:after\tNM:i:1",
    "middle\t0\tc1\t2\t30\t4M\t*\t0\t0\tACGT\tIIII\tXB:B:f,0.5\tXH:H:FF\tXZ:Z:two words\tNM:i:2",
    "last\t0\tc1\t3\t30\t4M\t*\t0\t0\tACGT\tIIII\tXZ:Z:z\tXB:B:C,7\tNM:i:3\tXH:H:00AB",
    "empty\t0\tc1\t4\t30\t4M\t*\t0\t0\tACGT\tIIII\tXH:H:\tNM:i:4",
    "none\t0\tc1\t5\t30\t4M\t*\t0\t0\tACGT\tIIII\tNM:i:5")
  path <- sam_to_bam(paste(c("@SQ\tSN:c1\tLN:1000", records), collapse = "\n"))
  tags <- c("XH", "XB", "XZ", "NM")
  # samtools' text of each tag, NA where a record lacks it
  text <- samtools("view", path)
  from_samtools <- sapply(tags, function(tag) {
    vapply(strsplit(text, "\t", fixed = TRUE), function(f) {
      hit <- f[startsWith(f, paste0(tag, ":"))]
      if (length(hit) == 0L) NA_character_ else sub("^..:.:", "", hit)
    }, "")
  })
  for (threads in c(1L, 4L)) {
    got <- bam_read(path, fields = "qname", tags = tags, threads = threads)
    expect_identical(got$XH, unname(from_samtools[, "XH"]))
    expect_identical(got$XZ, unname(from_samtools[, "XZ"]))
    expect_identical(got$NM, 1:5)
    # B arrays: samtools writes the element type first
    expect_identical(got$XB, sub("^.,", "", unname(from_samtools[, "XB"])))
    gal <- bam_galignments(path, tags = tags, threads = threads)
    expect_identical(S4Vectors::mcols(gal)$XH, got$XH)
    expect_identical(S4Vectors::mcols(gal)$NM, 1:5)
  }
})

test_that("bam_coverage() equals coverage() of readGAlignments() on the peers' files", {
  for (path in peer_files) for (threads in c(1L, 4L)) {
    # coverage() warns of the same out-of-bound ranges readGAlignments() did
    want <- suppressWarnings(GenomicAlignments::coverage(
      GenomicAlignments::readGAlignments(path)))
    expect_identical(suppressWarnings(bam_coverage(path, threads = threads)), want,
                     info = paste(basename(path), threads))
  }
})
