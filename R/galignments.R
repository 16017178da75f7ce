# Metadata columns bam_galignments() can return, as the request's field
# names.
galignment_mcols <- c("flag", "qwidth", "mapq", "mrnm", "mpos", "isize", "seq", "qual")

#' Alignments of a BAM, CRAM or SAM file as a GAlignments object
#'
#' Reads the mapped records of a BAM, CRAM or SAM file in one parallel pass and returns
#' them as a \code{\link[GenomicAlignments:GAlignments-class]{GAlignments}}
#' object, in file order: the fast equivalent of
#' \code{GenomicAlignments::readGAlignments()}. Unmapped records, and records
#' whose reference is not in the header, are never returned; secondary,
#' supplementary, duplicate and QC-failed records are, unless \code{filter}
#' drops them.
#'
#' Records whose CIGAR holds an operation of length 0 or an unknown
#' operation are returned with their CIGAR written as stored (for example
#' \code{"0M"}, or \code{"5?"} for every operation code above 8).
#' Records that start before their reference or end after it are returned
#' as they are, with the warning that \code{readGAlignments()} gives for
#' them (the validity check of \code{GAlignments} objects).
#'
#' The metadata columns follow \code{readGAlignments()}: \code{qwidth} is
#' the query width of the CIGAR, \code{mpos} and \code{isize} are \code{NA}
#' when the mate is unmapped, and \code{mpos} also when the mate has no
#' reference (RNEXT \code{*}); a tag that no record holds is a logical
#' column of \code{NA}. What still differs, and why: with \code{regions}
#' each record comes once (see \code{regions}); a \code{B} array tag is the
#' text of its elements joined by commas and a hex-string (\code{H}) tag its
#' hex text, as in \code{\link{bam_read}} (\code{readGAlignments()} stops
#' with an error on a \code{B} tag and gives raw bytes for an \code{H}
#' tag); an unsigned \code{I} tag above 2,147,483,647 makes its column
#' double instead of wrapping.
#'
#' @inheritParams bam_mapq
#' @inheritSection bam_mapq Several files
#' @param regions \code{NULL} (every record), or regions given as for
#'   \code{\link{bam_count}()}: only records overlapping at least one of them
#'   are returned, each once and in file order. (\code{readGAlignments()}
#'   with a \code{which} returns the records of each region in turn, so a
#'   record overlapping two regions comes twice; with disjoint regions given
#'   in file order both agree.)
#' @param ignore_strand If \code{TRUE} (the default, as the \code{which} of
#'   \code{readGAlignments()}), regions select records of both strands; if
#'   \code{FALSE}, only those on the region's strand (see
#'   \code{\link{bam_count}}).
#' @param use_names If \code{TRUE}, the read names (QNAME) become the
#'   \code{names()} of the result.
#' @param mcols Metadata columns to return, by their Bioconductor names: any
#'   of \code{"flag"}, \code{"qwidth"} (the length of the stored sequence),
#'   \code{"mapq"}, \code{"mrnm"} (the mate's reference, a factor with the
#'   header's sequences as levels), \code{"mpos"} (the mate's position),
#'   \code{"isize"} (TLEN), \code{"seq"} (a \code{DNAStringSet}) and
#'   \code{"qual"} (a \code{PhredQuality}), in the order given: what
#'   \code{ScanBamParam(what = )} gives \code{readGAlignments()}.
#' @param tags Auxiliary tags to return as metadata columns after
#'   \code{mcols}, as two-character names such as \code{c("NM", "MD")}:
#'   what \code{ScanBamParam(tag = )} gives \code{readGAlignments()}, with
#'   the column types of \code{\link{bam_read}}.
#' @return A \code{GAlignments} object whose \code{seqinfo()} holds every
#'   sequence of the header with its length, with the metadata columns asked
#'   for. For several files, a list of them named by sample. As in
#'   \code{\link{bam_read}}, the read names become R strings only when they
#'   are first used, and the large columns stay outside R's heap.
#' @seealso \code{\link{bam_galignment_pairs}}, \code{\link{bam_filter}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' gal <- bam_galignments(bam, threads = 2)
#' gal
#' # the alignments overlapping a region
#' bam_galignments(bam, regions = "chr1:1-5,000")
#' # primary alignments with MAPQ of at least 20, named, with two columns
#' bam_galignments(bam, use_names = TRUE, mcols = c("flag", "mapq"), threads = 2,
#'                 filter = bam_filter(min_mapq = 20, secondary = FALSE,
#'                                     supplementary = FALSE))
#' # several files: a list named by sample
#' lengths(bam_galignments(c(a = bam, b = bam), threads = 2))
#' @export
bam_galignments <- function(file, use_names = FALSE, mcols = character(),
                            tags = character(), regions = NULL, index = NULL,
                            use_index = NA, reference = NULL, threads = default_threads(),
                            filter = bam_filter(), BPPARAM = SerialParam(),
                            on_error = c("stop", "continue"), ignore_strand = TRUE) {
  args <- bam_arguments(file, reference, threads, filter, regions, index, use_index,
                        ignore_strand, records = TRUE)
  check_on_error(on_error)
  use_names <- check_flag(use_names, "use_names")
  columns <- param_columns(filter, mcols, !missing(mcols), tags, !missing(tags),
                           "bam_galignments")
  mcols <- check_galignment_mcols(columns$columns)
  tags <- unique(check_tags(columns$tags))
  if (several_files(args$files)) return(for_each_file(
    args$files, bam_galignments, args$threads, BPPARAM, on_error, as_named_list,
    use_names = use_names, mcols = mcols, tags = tags, regions = regions,
    filter = args$filter, ignore_strand = ignore_strand, use_index = args$use_index,
    per_file = per_file_arguments(args)))
  payload <- read_galignment_payload(file_request(args), use_names, mcols, tags)
  report_unusual_alignments(
    galignments_from_payload(payload, use_names, c(mcols, tags)), payload)
}

check_galignment_mcols <- function(mcols) {
  if (!is.character(mcols) || anyNA(mcols)) {
    stop("`mcols` must be a character vector of column names", call. = FALSE)
  }
  known <- galignment_mcols
  unknown <- setdiff(mcols, known)
  if (length(unknown) > 0L) {
    stop(sprintf("unknown `mcols`: %s (known: %s; tags go in `tags`)",
                 paste0("\"", unknown, "\"", collapse = ", "),
                 paste(known, collapse = ", ")),
         call. = FALSE)
  }
  if (anyDuplicated(mcols)) {
    stop("`mcols` names a column more than once", call. = FALSE)
  }
  mcols
}

# The payload of the alignments `request` selects (made by file_request()),
# with the numbers of the records outside their reference; with `pair`, the
# mates paired. The flags come along whenever the mate columns are asked
# for, since they decide which mate values are missing.
read_galignment_payload <- function(request, use_names, mcols, tags, pair = FALSE) {
  fields <- mcols
  if (any(c("mpos", "isize") %in% mcols)) fields <- union(fields, "flag")
  if ("mpos" %in% mcols) fields <- union(fields, "mrnm")
  if (use_names) fields <- c("qname", fields)
  request <- c(request, list(fields = fields, tags = tags, pair = pair))
  payload <- call_on_file(`_Nivostra_alignment_payload_cpp`, request)
  payload$mcols <- bioconductor_mcols(payload$mcols, payload$cigar, tags)
  payload
}

# The columns as readGAlignments() gives them: the mate's position and the
# template length are NA when the mate is unmapped (FLAG 0x8), the mate's
# position also when the mate has no reference (RNEXT "*"), and a record
# stored without its sequence has the query width its CIGAR gives. Text
# tags mark missing values with the reader's sentinel.
bioconductor_mcols <- function(columns, cigar, tags = character()) {
  for (tag in tags) {
    if (is.character(columns[[tag]])) {
      columns[[tag]] <- .Call(`_Nivostra_na_where_equal_cpp`, columns[[tag]],
                              tag_na_sentinel)
    }
  }
  if (!is.null(columns$flag) && (!is.null(columns$mpos) || !is.null(columns$isize))) {
    mate_unmapped <- bitwAnd(columns$flag, 0x8L) != 0L
    if (!is.null(columns$mpos)) columns$mpos[mate_unmapped] <- NA_integer_
    if (!is.null(columns$isize)) columns$isize[mate_unmapped] <- NA_integer_
  }
  if (!is.null(columns$mpos)) columns$mpos[is.na(columns$mrnm)] <- NA_integer_
  if (!is.null(columns$qwidth)) {
    unstored <- which(columns$qwidth == 0L)
    columns$qwidth[unstored] <-
      GenomicAlignments::cigarWidthAlongQuerySpace(cigar[unstored])
  }
  columns
}

# readGAlignments() reports records outside their reference through the
# validity check of the GAlignments object (a warning that counts them and
# names their sequences). The reader already knows those records, so the
# same warning is written here from their numbers: the validity check would
# check millions of other records, and its first run in a session costs a
# large share of the whole read (its methods are compiled, then R collects
# garbage). A file whose CIGARs the reader had to write in a nonstandard way
# gets the whole check.
report_unusual_alignments <- function(gal, payload) {
  if (payload$n_nonstandard_cigar > 0) {
    methods::validObject(gal)
  } else if (payload$n_out_of_bound > 0) {
    warning(out_of_bound_message(payload), call. = FALSE)
  }
  gal
}

# The validity check's text: the count, then the sequences holding those
# records in the order they first appear.
out_of_bound_message <- function(payload) {
  records <- payload$out_of_bound_records
  run <- findInterval(records, cumsum(payload$seqnames_runlen), left.open = TRUE) + 1L
  where <- payload$seqnames_header[unique(payload$seqnames_runval[run])]
  on_what <- if (length(where) == 1L) {
    paste0("sequence ", where)
  } else if (length(where) == 2L) {
    paste0("sequences ", where[1L], " and ", where[2L])
  } else {
    paste0("sequences ", paste(utils::head(where, -1L), collapse = ", "),
           ", and ", utils::tail(where, 1L))
  }
  S4Vectors::wmsg(
    "GAlignments object contains ", length(records), " out-of-bound range",
    if (length(records) >= 2L) "s", " located on ", on_what, ". ",
    "Note that ranges located on a sequence whose length is unknown ",
    "(NA) or on a circular sequence are not considered out-of-bound ",
    "(use seqlengths() and isCircular() to get the lengths and ",
    "circularity flags of the underlying sequences).")
}

# The GAlignments object from the payload. Seqnames and strands arrive as
# maximal runs and the start and CIGAR vectors as they are stored in the
# object, so every slot is set directly; the constructor's checks (which
# recompute what the reader already knows) are skipped.
galignments_from_payload <- function(payload, use_names, mcols) {
  load_packages("GenomicAlignments", "GAlignments")
  header <- payload$seqnames_header
  seqnames <- new_rle(factor_codes(payload$seqnames_runval, header),
                      payload$seqnames_runlen)
  strand <- new_rle(factor_codes(payload$strand_runval, c("+", "-", "*")),
                    payload$strand_runlen)
  columns <- payload$mcols
  names <- if (use_names) columns$qname else NULL
  metadata <- if (length(mcols) == 0L) {
    S4Vectors::new2("DFrame", nrows = payload$n, check = FALSE)
  } else {
    S4Vectors::DataFrame(columns[mcols], check.names = FALSE)
  }
  seqinfo <- GenomeInfoDb::Seqinfo(seqnames = header,
                                   seqlengths = header_seqlengths(payload$seqlengths_header))
  S4Vectors::new2("GAlignments", NAMES = names, seqnames = seqnames,
                  start = payload$start, cigar = payload$cigar, strand = strand,
                  elementMetadata = metadata, seqinfo = seqinfo, check = FALSE)
}

# The header's reference lengths as Seqinfo takes them: a length that no
# R integer holds (2^31 or more, which BAM does not allow and the call has
# warned of in its own words) becomes NA without a second warning.
header_seqlengths <- function(lengths) {
  lengths <- as.numeric(lengths)
  lengths[!is.finite(lengths) | lengths < 0 | lengths > .Machine$integer.max] <- NA
  as.integer(lengths)
}

factor_codes <- function(codes, levels) {
  structure(codes, levels = levels, class = "factor")
}

new_rle <- function(values, lengths) {
  S4Vectors::new2("Rle", values = values, lengths = lengths, check = FALSE)
}
