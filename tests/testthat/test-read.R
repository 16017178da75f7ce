# bam_read(): the record table against Rsamtools::scanBam, the tag kinds, the
# compact payloads, region selection and the edge cases of the table.

# The columns' order (pos before strand), whatever the order asked for.
all_fields <- c("qname", "flag", "rname", "pos", "strand", "qwidth", "mapq",
                "cigar", "mrnm", "mpos", "isize", "seq", "qual")
oracle_tags <- c("NM", "AS", "XT", "ZF", "ZB", "ZC", "ZE", "ZL", "ZI", "RG", "ZH", "MD")

# Simulated paired-end records (unmapped reads and mates, secondary records
# without SEQ, every tag type including B arrays) plus records samtools writes
# with what the simulation lacks: an I value above 2^31 - 1, a record without
# qualities, "=" bases and a hex-string tag between two others.
read_fixture <- local({
  path <- NULL
  function() {
    if (is.null(path)) {
      sam <- sub("\n$", "", simulate_sam(3000, seed = 7))
      extra <- c(
        "big1\t0\tchr1\t100\t60\t10M\t*\t0\t0\tACGTACGTAC\t*\tNM:i:1\tZH:H:1AE3\tZI:i:3000000000\tRG:Z:lane2",
        "big2\t16\tchr2\t200\t60\t5M\t*\t0\t0\tAC=TN\tIIIII\tZI:i:-5\tXT:A:R\tMD:Z:5",
        "big3\t4\t*\t0\t0\t*\t*\t0\t0\tACGT\t!!II\tZI:i:7")
      path <<- sam_to_bam(paste(c(sam, extra), collapse = "\n"))
    }
    path
  }
})

scanbam_table <- function(path, tags) {
  param <- Rsamtools::ScanBamParam(what = Rsamtools::scanBamWhat(), tag = tags)
  Rsamtools::scanBam(path, param = param)[[1]]
}

# Column-for-column comparison with scanBam: the fields are identical; tags
# differ only where the two represent a value differently, each case named
# where it is handled.
expect_like_scanbam <- function(got, want, info) {
  for (f in setdiff(all_fields, c("seq", "qual"))) {
    expect_identical(got[[f]], want[[f]], info = paste(info, f))
  }
  expect_s4_class(got$seq, "DNAStringSet")
  expect_s4_class(got$qual, "PhredQuality")
  expect_identical(as.character(got$seq), as.character(want$seq), info = info)
  expect_identical(as.character(got$qual), as.character(want$qual), info = info)

  for (tag in c("NM", "AS", "ZL", "XT", "RG", "MD", "ZF")) {
    expect_equal(got[[tag]], want$tag[[tag]] %||% rep(NA, nrow(got)),
                 info = paste(info, tag), ignore_attr = TRUE)
  }
  expect_type(got$NM, "integer")
  expect_type(got$ZF, "double")
  # B arrays: comma-joined text here, vectors in scanBam, which also reads
  # B:c elements as unsigned bytes.
  joined <- function(v, signed_bytes = FALSE) {
    vapply(v, function(x) {
      # scanBam has NULL or NA for records without the tag
      if (length(x) == 0L || (length(x) == 1L && is.na(x))) return(NA_character_)
      x <- as.numeric(x)
      if (signed_bytes) x <- ifelse(x > 127, x - 256, x)
      paste(sprintf("%g", x), collapse = ",")
    }, "")
  }
  expect_identical(got$ZB, joined(want$tag$ZB), info = info)
  expect_identical(got$ZC, joined(want$tag$ZC, signed_bytes = TRUE), info = info)
  expect_identical(got$ZE, joined(want$tag$ZE), info = info)
  # An I value above 2^31 - 1 makes the column double here; scanBam wraps it.
  expect_type(got$ZI, "double")
  small <- !is.na(want$tag$ZI) & abs(got$ZI) < 2^31
  expect_equal(got$ZI[small], as.numeric(want$tag$ZI[small]), info = info)
  expect_identical(got$ZI[got$ZI > 2^31 & !is.na(got$ZI)], 3e9)
  # Hex strings are their text here, as samtools view shows them; scanBam
  # returns raw bytes. The tags after one are read (ZI, RG of big1).
  expect_identical(got$ZH[!is.na(got$ZH)], "1AE3")
  expect_identical(got$RG[got$qname == "big1"], "lane2")
}

# With `stored = TRUE` the columns hold what the records store where scanBam
# gives NA or computes a value.
expect_stored_values <- function(got, want, info) {
  unmapped <- bitwAnd(want$flag, 4L) != 0L
  expect_true(all(is.na(got$rname[unmapped]) & got$strand[unmapped] == "*"), info = info)
  expect_identical(got$mapq[!unmapped], want$mapq[!unmapped], info = info)
  expect_false(anyNA(got$mapq))
  expect_false(anyNA(got$isize))
  expect_identical(got$qwidth, Biostrings::width(want$seq), info = info)
  expect_identical(got$cigar, ifelse(is.na(want$cigar), "", want$cigar), info = info)
  known <- !is.na(want$mpos)
  expect_identical(got$mpos[known], want$mpos[known], info = info)
  expect_gt(sum(!is.na(got$mpos[!known])), 0)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

test_that("every field and tag equals scanBam's, at one and several threads", {
  skip_if_not_installed("Rsamtools")
  skip_without_samtools()
  path <- read_fixture()
  want <- scanbam_table(path, oracle_tags)
  one <- bam_read(path, tags = oracle_tags, include_unmapped = TRUE, threads = 1)
  expect_s4_class(one, "DataFrame")
  expect_identical(names(one), c(all_fields, oracle_tags))
  expect_identical(nrow(one), length(want$qname))
  expect_gt(sum(bitwAnd(want$flag, 4L) != 0L), 10)
  expect_like_scanbam(one, want, "threads = 1")
  expect_identical(levels(one$rname), c("chr1", "chr2", "chrM"))
  expect_identical(levels(one$strand), c("+", "-", "*"))
  info <- S4Vectors::metadata(one)$seqinfo
  expect_identical(GenomeInfoDb::seqlengths(info), c(chr1 = 48000L, chr2 = 31000L, chrM = 16569L))

  stored <- bam_read(path, tags = oracle_tags, include_unmapped = TRUE, stored = TRUE,
                     threads = 6)
  expect_stored_values(stored, want, "stored")

  several <- bam_read(path, tags = oracle_tags, include_unmapped = TRUE, threads = 6)
  for (f in names(one)) {
    a <- one[[f]]
    b <- several[[f]]
    if (is(a, "XStringSet")) { a <- as.character(a); b <- as.character(b) }
    expect_identical(b, a, info = f)
  }

  # The record without qualities reads as one space per base in the direct
  # form (as in scanBam) and as "*" when decoded from the compact form.
  no_qual <- which(one$qname == "big1")
  expect_identical(as.character(one$qual[no_qual]), strrep(" ", 10))
  expect_identical(as.character(one$seq[one$qname == "big2"]), "AC-TN")
})

test_that("compact payloads decode to the direct strings", {
  path <- read_fixture()
  direct <- bam_read(path, fields = c("qname", "qwidth", "seq", "qual"),
                     include_unmapped = TRUE, stored = TRUE, threads = 4)
  compact <- bam_read(path, fields = c("qname", "qwidth", "seq", "qual"),
                      include_unmapped = TRUE, compact = TRUE, stored = TRUE,
                      threads = 4)
  expect_type(compact$seq, "list")
  expect_type(compact$seq[[1]], "raw")
  expect_identical(lengths(compact$seq), (compact$qwidth + 1L) %/% 2L)
  expect_identical(lengths(compact$qual), compact$qwidth)
  # "=" reads as "-" in a DNAStringSet, whose alphabet has no "=".
  expect_identical(chartr("=", "-", bam_decode_seq(compact$seq, compact$qwidth)),
                   as.character(direct$seq))
  # Records stored without qualities: "*" decoded, a space per base direct.
  quals <- bam_decode_qual(compact$qual)
  absent <- quals == "*"
  expect_true("big1" %in% direct$qname[absent])
  expect_identical(as.character(direct$qual)[absent], strrep(" ", direct$qwidth[absent]))
  expect_identical(quals[!absent], as.character(direct$qual)[!absent])
  expect_true(any(grepl("=", bam_decode_seq(compact$seq, compact$qwidth), fixed = TRUE)))

  # scanBam's query widths are not the stored lengths (unmapped records,
  # records without SEQ); the compact qualities hold one byte per base.
  peer <- bam_read(path, fields = c("qwidth", "seq", "qual"), include_unmapped = TRUE,
                   compact = TRUE, threads = 4)
  expect_false(identical(peer$qwidth, compact$qwidth))
  expect_identical(bam_decode_seq(peer$seq, lengths(peer$qual)),
                   bam_decode_seq(compact$seq, compact$qwidth))

  only_seq <- bam_read(path, fields = c("qwidth", "seq"), compact = TRUE, threads = 2)
  expect_identical(names(only_seq), c("qwidth", "seq"))
})

test_that("the decoders follow the payload rules", {
  expect_identical(bam_decode_seq(list(as.raw(c(0x12, 0x48)), "not raw", NULL),
                                  c(3L, NA, 0L)), c("ACG", NA, ""))
  expect_identical(bam_decode_seq(list(as.raw(c(0x12, 0x48, 0xff))), 2), "AC")
  expect_error(bam_decode_seq(list(as.raw(0x12)), 3L), "shorter than required")
  expect_error(bam_decode_seq(list("x"), 3L), "list of raw vectors")
  expect_error(bam_decode_seq(list(raw(1)), -1L), "non-negative")
  expect_error(bam_decode_seq(list(raw(1)), 1:2), "same length")
  expect_error(bam_decode_seq("x", 1L), "`seq` must be a list")
  expect_identical(bam_decode_qual(list(as.raw(c(255, 255, 255)), as.raw(c(255, 0, 40)),
                                        raw(0))),
                   c("*", "!!I", ""))
  expect_error(bam_decode_qual(list(1L)), "list of raw vectors")
})

test_that("regions select what bam_count counts, once, labelled by the first region", {
  path <- read_fixture()
  regions <- c("chr1:1-5000", "chr1:4000-9000", "chr2:10000-10000",
               "chr2:20000-31000", "chrM:1-100")
  filter <- bam_filter(min_mapq = 5)
  counts <- bam_count(path, regions = regions, filter = filter, threads = 4)
  got <- bam_read(path, fields = c("qname", "rname", "pos", "cigar"), regions = regions,
                  region_label = TRUE, include_unmapped = TRUE, filter = filter,
                  threads = 4)
  expect_equal(as.vector(table(got$rname)), counts$count)
  expect_identical(names(got), c("qname", "rname", "pos", "cigar", "which_label"))
  # each record is labelled by the first region it overlaps
  all_reads <- bam_read(path, fields = c("rname", "pos", "cigar"), filter = filter,
                        threads = 4)
  span <- GenomicAlignments::cigarWidthAlongReferenceSpace(
    ifelse(all_reads$cigar == "", "1M", all_reads$cigar))
  ends <- all_reads$pos + pmax(span, 1L) - 1L
  parsed <- region_vectors(regions)
  first <- vapply(seq_len(nrow(all_reads)), function(i) {
    hit <- which(parsed$seqnames == as.character(all_reads$rname[i]) &
                   parsed$starts <= ends[i] & parsed$ends >= all_reads$pos[i])
    if (length(hit)) sprintf("%s:%d-%d", parsed$seqnames[hit[1]], parsed$starts[hit[1]],
                             parsed$ends[hit[1]]) else NA_character_
  }, "")
  expect_identical(got$which_label, first[!is.na(first)])
  expect_true(any(got$which_label == "chr1:1-5000"))

  # labels from a GRanges' names or a data frame's label column
  skip_if_not_installed("GenomicRanges")
  gr <- GenomicRanges::GRanges(c("chr1", "chr1"), IRanges::IRanges(c(1, 4000), c(5000, 9000)))
  names(gr) <- c("A", "B")
  by_gr <- bam_read(path, fields = "pos", regions = gr, region_label = TRUE, threads = 2)
  by_df <- bam_read(path, fields = "pos", region_label = TRUE, threads = 2,
                    regions = data.frame(seqnames = "chr1", start = c(1, 4000),
                                         end = c(5000, 9000), label = c("A", "B")))
  expect_identical(by_gr$which_label, by_df$which_label)
  expect_identical(sort(unique(by_gr$which_label)), c("A", "B"))
  expect_true(all(by_gr$which_label[by_gr$pos + 99 < 4000] == "A"))
  expect_error(bam_read(path, regions = "chrX:1-10"), "chrX")
})

# A small file by the package's own writer, for records samtools would not
# write: a record on a reference beyond the header, an empty name, no CIGAR.
# (A mate reference beyond the header is damage: test-damaged-files.R.)
edge_fixture <- local({
  path <- NULL
  function() {
    if (is.null(path)) {
      rec <- function(...) encode_bam_record(seq = "ACGT", qual = "IIII", cigar = "4M", ...)
      path <<- fixture_bam(list(
        rec(qname = "m0", flag = 0, refID = 0, pos = 9, mapq = 0, tags = list(ZZ = 3L)),
        rec(qname = "", flag = 16, refID = 1, pos = 19, mapq = 1,
            next_refID = 0, next_pos = 4, tlen = -20),
        encode_bam_record(qname = "nocigar", flag = 0, refID = 0, pos = 29, mapq = 30,
                          seq = "ACG", qual = "III",
                          tags = list("ZZ:Z" = "text", "XB:B:f" = c(0.5, 2))),
        rec(qname = "beyond", flag = 0, refID = 5, pos = 5, mapq = 40, next_refID = -1,
            next_pos = 2147483647),
        rec(qname = "unmapped", flag = 4 + 1, refID = 0, pos = 9, mapq = 0,
            next_refID = 0, next_pos = 9,
            tags = list("XT:i" = 7)),
        rec(qname = "nopos", flag = 0, refID = 1, pos = 2147483647, mapq = 50)
      ), refs = data.frame(name = c("chr1", "chr2"), length = c(1000, 500)))
    }
    path
  }
})

test_that("edge cases of the table", {
  path <- edge_fixture()
  # Every call reports the record beyond the header, once, and "nopos",
  # placed at 2^31 - 1, beyond the end of chr2.
  read <- function(...) {
    expect_warnings(bam_read(path, threads = 4, stored = TRUE, ...),
                    c("^1 record has a reference index \\(refID\\) outside the header",
                      beyond_warning(1)))
  }
  x <- read(include_unmapped = TRUE, tags = c("ZZ", "XB", "XT", "ZZ", "YY"))
  expect_identical(x$qname, c("m0", "", "nocigar", "beyond", "unmapped", "nopos"))
  expect_identical(names(x), c(all_fields, "ZZ", "XB", "XT", "YY"))
  cases <- list(
    list("a record beyond the header has no reference or position",
         as.character(x$rname[4]), NA_character_, x$pos[4], NA_integer_),
    list("and its unplaced mate at 2^31 - 1 neither", as.character(x$mrnm[4]), NA_character_,
         x$mpos[4], NA_integer_),
    list("an unmapped record: no reference, strand '*', its mate fields kept",
         as.character(x$strand[5]), "*", c(x$mpos[5], as.integer(x$rname[5])), c(10L, NA)),
    list("a reverse record has strand '-' and its mate's place",
         as.character(x$strand[2]), "-", c(x$mpos[2], x$isize[2]), c(5L, -20L)),
    list("no CIGAR gives an empty text", x$cigar[3], "", x$qwidth[3], 3L),
    list("a string after a number makes the column text; the number becomes its text",
         x$ZZ[1:3], c("3", NA, "text"), x$XB[3], "0.5,2"),
    list("a tag absent everywhere is a character NA column", x$YY, rep(NA_character_, 6),
         typeof(x$YY), "character"),
    list("an unmapped record's tags are read", as.character(x$XT[5]), "7",
         x$pos[6], NA_integer_)
  )
  for (case in cases) {
    expect_identical(case[[2]], case[[3]], info = case[[1]])
    expect_identical(case[[4]], case[[5]], info = case[[1]])
  }

  expect_identical(nrow(read()), 5L)  # unmapped dropped by default
  expect_identical(read(filter = bam_filter(min_mapq = 1))$qname,
                   c("", "nocigar", "beyond", "nopos"))
  none <- read(fields = character())
  expect_identical(dim(none), c(5L, 0L))
  shuffled <- read(fields = c("strand", "qname", "pos"))
  expect_identical(names(shuffled), c("qname", "pos", "strand"))
  only_qual <- read(fields = "qual")
  expect_identical(names(only_qual), "qual")
  expect_identical(as.character(read(fields = "seq")$seq)[1], "ACGT")
  no_label <- read(fields = "pos", region_label = TRUE)
  expect_identical(unique(no_label$which_label), "*")
  expect_identical(nrow(read(regions = "chr2:1-10")), 0L)  # nothing, not everything
  # a region on a record beyond the header never selects it
  expect_identical(read(fields = "qname", regions = "chr1:1-1000")$qname, c("m0", "nocigar"))
})

test_that("a file without records gives empty columns of every class", {
  path <- fixture_bam(list(), refs = data.frame(name = "chr1", length = 100))
  x <- bam_read(path, tags = "NM", threads = 2)
  expect_identical(dim(x), c(0L, 14L))
  expect_s4_class(x$seq, "DNAStringSet")
  expect_s4_class(x$qual, "PhredQuality")
  expect_identical(levels(x$rname), "chr1")
  expect_identical(x$NM, character())
  compact <- bam_read(path, fields = c("seq", "qual"), compact = TRUE)
  expect_identical(compact$seq, list())
})

test_that("bad arguments are refused before any native code", {
  path <- read_fixture()
  expect_error(bam_read(path, fields = c("qname", "sequence")), "unknown field.*'sequence'")
  expect_error(bam_read(path, fields = NA_character_), "`fields`")
  expect_error(bam_read(path, fields = 1), "`fields`")
  for (tag in c("N", "NMX", "1A", "N_", "", NA)) {
    expect_error(bam_read(path, tags = tag), "`tags`", info = tag)
  }
  expect_error(bam_read(path, tags = 1), "`tags`")
  expect_error(bam_read(path, compact = NA), "`compact`")
  expect_error(bam_read(path, region_label = "yes"), "`region_label`")
  expect_error(bam_read(path, include_unmapped = 1), "`include_unmapped`")
  expect_error(bam_read(path, threads = 0), "`threads`")
  expect_error(bam_read(path, filter = list()), "`filter`")
  expect_error(bam_read(path, regions = 5), "`regions`")
  expect_error(bam_read(file.path(tempdir(), "missing.bam")), "does not exist")
})

test_that("a damaged file fails with the reader's cause", {
  path <- fixture_path()
  writeBin(as.raw(c(0x1f, 0x8b, 1:40)), path)
  err <- tryCatch(bam_read(path, threads = 2), error = identity)
  expect_s3_class(err, "nivostra_error")
  expect_match(conditionMessage(err), "Failed to open BAM file")
})
