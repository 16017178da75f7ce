# The thirteen standard record fields that `fields` may name (the native
# side knows each by its name).
table_field_names <- c("qname", "flag", "rname", "strand", "pos", "qwidth",
                        "mapq", "cigar", "mrnm", "mpos", "isize", "seq", "qual")

#' Read alignment records into a table
#'
#' Reads the chosen fields and auxiliary tags of every selected record of a
#' BAM, CRAM or SAM file into a \code{DataFrame}, one row per record in file order, in
#' one parallel pass. The field names, column classes and values are those
#' of \code{Rsamtools::scanBam()}, so the result can replace its output; with
#' \code{stored = TRUE} the columns hold the values as the records store
#' them instead.
#'
#' A table holds at most 2,147,483,647 rows: a selection that would be
#' larger stops with an error before the records are collected, so narrow it
#' with \code{regions} or \code{filter}. A tag whose value would run past
#' the end of its record is read as missing.
#'
#' @section scanBam's values and the stored ones:
#' By default the fields follow \code{scanBam()}: an unmapped record (FLAG
#' 0x4, or no reference) has \code{NA} as strand, query width, MAPQ and
#' CIGAR, and keeps the reference it is placed on (its mate's) in
#' \code{rname}, with \code{pos} \code{NA}; \code{qwidth} is the query
#' width of the CIGAR (bases of M, I, S, = and X operations), also for records
#' stored without their sequence; \code{mpos} and \code{isize} are \code{NA}
#' when the mate is unmapped (FLAG 0x8), and \code{mpos} also when the mate
#' has no reference (RNEXT \code{*}). A MAPQ of 255 stays 255, as there.
#' With \code{stored = TRUE}: unmapped records have \code{rname} \code{NA},
#' strand \code{"*"}, their stored MAPQ and \code{""} as CIGAR (also
#' \code{""} for any record without CIGAR operations); \code{qwidth} is the
#' length of the stored sequence (0 without one); \code{mpos} and
#' \code{isize} are the stored PNEXT + 1 and TLEN.
#'
#' What still differs from \code{scanBam()}, and why: the result is a
#' \code{DataFrame} of one row per record, not a list of vectors, so a tag
#' that no record holds is a column of \code{NA} (\code{scanBam()} gives
#' \code{NULL}), and a \code{B} array is the text of its elements joined by
#' commas (\code{scanBam()} gives a list of vectors, which a table column of
#' plain vectors cannot hold; it also reads \code{B:c} elements as unsigned).
#' A hex-string (\code{H}) tag is its hex text, as \code{samtools view} shows
#' it (\code{scanBam()} gives raw bytes that do not hold the value). An
#' unsigned \code{I} value above 2,147,483,647 makes its column double,
#' where \code{scanBam()} wraps it to a negative integer. Unmapped records
#' are left out unless \code{include_unmapped = TRUE} (\code{scanBam()} keeps
#' them unless its flag filter drops them). Records, their order and every
#' field otherwise are the same.
#'
#' @inheritParams bam_count
#' @inheritSection bam_mapq Several files
#' @param fields The standard fields to read, any of \code{"qname"},
#'   \code{"flag"}, \code{"rname"}, \code{"strand"}, \code{"pos"},
#'   \code{"qwidth"}, \code{"mapq"}, \code{"cigar"}, \code{"mrnm"},
#'   \code{"mpos"}, \code{"isize"}, \code{"seq"} and \code{"qual"}. Columns
#'   always come in this order (with \code{pos} before \code{strand}),
#'   whatever the order given.
#' @param tags Auxiliary tags to read, as two-character names such as
#'   \code{c("NM", "MD")}; each becomes a column named after it. A \code{B}
#'   array tag is the text of its elements joined by commas, exactly:
#'   integers with all their digits, floats in the shortest form that reads
#'   back as the stored single-precision value (\code{"0.1,2,123456.79"}).
#'   The \code{what} and \code{tag} of a \code{ScanBamParam} given as
#'   \code{filter} stand for \code{fields} and \code{tags}.
#' @param regions \code{NULL} (every record), or the regions to read from,
#'   given as for \code{\link{bam_count}}: a \code{GRanges}, a data frame
#'   with the columns \code{seqnames}, \code{start} and \code{end}, or
#'   strings such as \code{"chr1:1000-2000"}. A record overlapping several
#'   regions is read once.
#' @param ignore_strand If \code{TRUE} (the default), regions select records
#'   of both strands; if \code{FALSE}, only those on the region's strand
#'   (see \code{\link{bam_count}}).
#' @param include_unmapped If \code{TRUE}, unmapped records are kept, with
#'   the values of \code{scanBam()} (see below) or, with \code{stored =
#'   TRUE}, \code{rname} and \code{pos} \code{NA} and strand \code{"*"}.
#'   With \code{regions} they are never read, since they overlap no region.
#' @param compact If \code{TRUE}, \code{seq} and \code{qual} are lists of raw
#'   vectors holding the bytes as the BAM file stores them (two bases per
#'   byte; Phred values), which costs no conversion; decode them with
#'   \code{bam_decode_seq()} and \code{bam_decode_qual()}. Decoding a
#'   sequence needs its stored length: \code{lengths()} of the compact
#'   \code{qual} column, or \code{qwidth} with \code{stored = TRUE}.
#' @param region_label If \code{TRUE}, a column \code{which_label} names the
#'   region that selected each record: the first region, in the order given,
#'   that the record overlaps. Labels are the names of a \code{GRanges}, the
#'   \code{label} column of a data frame, or else \code{"name:start-end"};
#'   without \code{regions} every label is \code{"*"}.
#' @param stored If \code{TRUE}, the fields hold the values the records
#'   store instead of \code{scanBam()}'s (see the section below).
#' @return An \code{S4Vectors::DataFrame} with one column per field and tag:
#'   \code{qname} and \code{cigar} character;
#'   \code{flag}, \code{pos}, \code{qwidth}, \code{mapq}, \code{mpos} and
#'   \code{isize} integer; \code{rname} and \code{mrnm} factors whose levels
#'   are all reference names of the header; \code{strand} a factor with the
#'   levels \code{"+"}, \code{"-"}, \code{"*"}; \code{seq} a
#'   \code{Biostrings::DNAStringSet} and \code{qual} a
#'   \code{Biostrings::PhredQuality} (lists of raw vectors when
#'   \code{compact = TRUE}). A record stored without qualities has, in
#'   \code{qual}, one space per base (the stored byte 255 plus 33, modulo
#'   256), whereas \code{bam_decode_qual()} gives \code{"*"} for it; a base
#'   stored as \code{"="} reads as \code{"-"} in \code{seq} (both as in
#'   \code{scanBam()}). A tag column is integer when all its values are
#'   integers in R's range, double when one is a real number or a larger
#'   integer, and character when one is text, a character, a hex string or
#'   an array (array elements joined by commas); records without the tag give
#'   \code{NA}. The header's reference names and lengths are kept as a
#'   \code{Seqinfo} in \code{metadata(result)$seqinfo}, with the path in
#'   \code{metadata(result)$bam_file}. For several files, a list of such
#'   tables named by sample.
#'
#'   The columns are ordinary R vectors, but large ones keep their data in
#'   memory of the package's own until R copies them: read names and
#'   character tags become R strings only when an element is first used
#'   (making millions of distinct strings at once is what R does slowest),
#'   and integer columns, sequences and qualities are not copied into R's
#'   heap. Saved or sent to another process, they are plain vectors.
#' @seealso \code{\link{bam_filter}}, \code{\link{bam_count}},
#'   \code{\link{bam_decode_seq}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' reads <- bam_read(bam, tags = c("NM", "AS"), threads = 2)
#' reads
#' table(reads$rname)
#' # a few fields of the records in two regions, with the selecting region
#' bam_read(bam, fields = c("qname", "pos", "cigar"),
#'          regions = c("chr1:1-1,000", "chr2:5,001-6,000"),
#'          region_label = TRUE, threads = 2)
#' # compact sequences, decoded later
#' compact <- bam_read(bam, fields = c("seq", "qual"), compact = TRUE,
#'                     threads = 2)
#' head(bam_decode_seq(compact$seq, lengths(compact$qual)))
#' # the values as stored, where scanBam() has NA or computes them
#' bam_read(bam, fields = c("flag", "qwidth", "mapq", "mpos", "isize"),
#'          include_unmapped = TRUE, stored = TRUE, threads = 2)
#' @export
bam_read <- function(file,
                     fields = c("qname", "flag", "rname", "strand", "pos",
                                "qwidth", "mapq", "cigar", "mrnm", "mpos",
                                "isize", "seq", "qual"),
                     tags = character(), regions = NULL, index = NULL, use_index = NA,
                     include_unmapped = FALSE, compact = FALSE,
                     region_label = FALSE, stored = FALSE, reference = NULL,
                     threads = default_threads(),
                     filter = bam_filter(), BPPARAM = SerialParam(),
                     on_error = c("stop", "continue"), ignore_strand = TRUE) {
  args <- bam_arguments(file, reference, threads, filter, regions, index, use_index,
                        ignore_strand, records = TRUE, labelled = TRUE)
  check_on_error(on_error)
  columns <- param_columns(filter, fields, !missing(fields), tags, !missing(tags), "bam_read")
  fields <- check_fields(columns$columns)
  stored <- check_flag(stored, "stored")
  tags <- check_tags(columns$tags)
  include_unmapped <- check_flag(include_unmapped, "include_unmapped")
  compact <- check_flag(compact, "compact")
  region_label <- check_flag(region_label, "region_label")
  if (several_files(args$files)) return(for_each_file(
    args$files, bam_read, args$threads, BPPARAM, on_error, as_named_list, fields = fields,
    tags = tags, regions = regions, include_unmapped = include_unmapped,
    compact = compact, region_label = region_label, stored = stored,
    filter = args$filter, ignore_strand = ignore_strand, use_index = args$use_index,
    per_file = per_file_arguments(args)))
  if (!compact && any(c("seq", "qual") %in% fields)) load_string_set_packages()

  # scanBam() has no CIGAR for unmapped records: they are told by their flags.
  cigar_of_unmapped <- !stored && include_unmapped && "cigar" %in% fields
  read_fields <- if (cigar_of_unmapped) union(fields, "flag") else fields
  request <- file_request(args, fields = read_fields, stored = stored, tags = tags,
                          include_unmapped = include_unmapped, compact = compact,
                          region_label = region_label)
  table <- record_table(call_on_file(`_Nivostra_read_records_cpp`, request), tags)
  if (cigar_of_unmapped) {
    table$cigar[bitwAnd(table$flag, flag_bits[["unmapped"]]) != 0L] <- NA_character_
    if (!"flag" %in% fields) table$flag <- NULL
  }
  table
}

# Stands for a missing value in the reader's text tag columns.
tag_na_sentinel <- "__NIVOSTRA_TAG_NA__"

check_fields <- function(fields) {
  if (!is.character(fields) || anyNA(fields)) {
    stop("`fields` must be a character vector of field names", call. = FALSE)
  }
  unknown <- setdiff(fields, table_field_names)
  if (length(unknown) > 0L) {
    stop(sprintf("unknown field(s) in `fields`: %s (known: %s)",
                 paste0("'", unknown, "'", collapse = ", "),
                 paste(table_field_names, collapse = ", ")), call. = FALSE)
  }
  unique(fields)
}

check_tags <- function(tags) {
  if (is.null(tags)) return(character())
  if (!is.character(tags) || anyNA(tags)) {
    stop("`tags` must be a character vector of two-character tag names",
         call. = FALSE)
  }
  bad <- !grepl("^[A-Za-z][A-Za-z0-9]$", tags)
  if (any(bad)) {
    stop(sprintf(paste("malformed tag name(s) in `tags`: %s (a tag is a letter",
                       "followed by a letter or digit)"),
                 paste0("'", tags[bad], "'", collapse = ", ")), call. = FALSE)
  }
  tags
}

# The region vectors of bam_count() plus one label per region: a GRanges'
# names or a data frame's `label` column, else NA (the default label).
region_vectors_labelled <- function(regions, ignore_strand = TRUE) {
  vectors <- region_vectors(regions, ignore_strand)
  labels <- NULL
  if (methods::is(regions, "GenomicRanges")) labels <- names(regions)
  if (is.data.frame(regions) && "label" %in% names(regions)) {
    labels <- as.character(regions$label)
  }
  vectors$labels <- if (is.null(labels)) {
    rep(NA_character_, length(vectors$seqnames))
  } else {
    labels
  }
  vectors
}

# The native table as the DataFrame users get: sentinels of character tag
# columns become NA, the header goes into a Seqinfo.
record_table <- function(table, tags) {
  n <- .row_names_info(table, type = 2L)
  sentinel <- attr(table, "tag_na_sentinel")
  columns <- unclass(table)
  attributes(columns) <- list(names = names(table))
  for (tag in intersect(unique(tags), names(columns))) {
    column <- columns[[tag]]
    if (is.character(column)) {
      columns[[tag]] <- .Call(`_Nivostra_na_where_equal_cpp`, column, sentinel)
    }
  }
  seqinfo <- GenomeInfoDb::Seqinfo(
    seqnames = attr(table, "seqnames_header"),
    seqlengths = header_seqlengths(attr(table, "seqlengths_header")))
  S4Vectors::new2("DFrame", listData = columns, nrows = as.integer(n),
                  rownames = NULL,
                  metadata = list(seqinfo = seqinfo,
                                  bam_file = attr(table, "bam_file")),
                  check = FALSE)
}

#' Decode compact sequences and qualities
#'
#' Turns the compact \code{seq} and \code{qual} columns of
#' \code{bam_read(..., compact = TRUE)} into character vectors.
#'
#' @param seq A list of raw vectors, each a record's packed sequence (two
#'   bases per byte, as stored in BAM).
#' @param qwidth The records' stored sequence lengths, one per element of
#'   \code{seq}: \code{lengths()} of the compact \code{qual} column, or the
#'   \code{qwidth} column of \code{bam_read(..., stored = TRUE)} (the
#'   default \code{qwidth} is \code{scanBam()}'s query width, which differs
#'   for unmapped records and records stored without their sequence). An
#'   \code{NA} gives \code{NA}, a 0 gives \code{""}.
#' @param qual A list of raw vectors, each a record's Phred qualities.
#' @return A character vector with one string per record: bases
#'   (\code{"=ACMGRSVTWYHKDBN"}) for \code{bam_decode_seq()}; quality
#'   characters (Phred value plus 33) for \code{bam_decode_qual()}, where a
#'   record stored without qualities gives \code{"*"}.
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' compact <- bam_read(bam, fields = c("seq", "qual"), compact = TRUE,
#'                     threads = 2)
#' head(bam_decode_seq(compact$seq, lengths(compact$qual)))
#' head(bam_decode_qual(compact$qual))
#' @export
bam_decode_seq <- function(seq, qwidth) {
  if (!is.list(seq)) stop("`seq` must be a list of raw vectors", call. = FALSE)
  if (!is.numeric(qwidth) ||
      any(!is.na(qwidth) & (qwidth != round(qwidth) |
                              abs(qwidth) > .Machine$integer.max))) {
    stop("`qwidth` must hold whole numbers", call. = FALSE)
  }
  .Call(`_Nivostra_decode_compact_seq_cpp`, seq, as.integer(qwidth))
}

#' @rdname bam_decode_seq
#' @export
bam_decode_qual <- function(qual) {
  if (!is.list(qual)) stop("`qual` must be a list of raw vectors", call. = FALSE)
  .Call(`_Nivostra_decode_compact_qual_cpp`, qual)
}
