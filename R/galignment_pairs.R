#' Paired-end alignments of a BAM, CRAM or SAM file as a GAlignmentPairs object
#'
#' Reads the mapped records of a BAM, CRAM or SAM file in one parallel pass and pairs the
#' mates, returning the same
#' \code{\link[GenomicAlignments:GAlignmentPairs-class]{GAlignmentPairs}}
#' object as \code{GenomicAlignments::readGAlignmentPairs()}: the same
#' pairs, in the same order, with the same treatment of records that cannot
#' be paired.
#'
#' Only records with FLAG bit 0x1 (paired) set and bit 0x8 (mate unmapped)
#' clear are candidates, on top of \code{filter}. Two records are mates when
#' they have the same name, each one's mate reference and mate position are
#' the other's reference and position, each one's mate strand (0x20) is the
#' other's strand (0x10), one is the first segment (0x40) and the other the
#' last (0x80), and they agree on the proper-pair (0x2) and secondary
#' (0x100) bits. Records with no such mate are dropped; records that could
#' be paired in more than one way (for example duplicated records) are
#' dropped with a warning and can be retrieved with
#' \code{GenomicAlignments::getDumpedAlignments()}. As in
#' \code{readGAlignmentPairs()}, a pair written more than once still pairs
#' by where its records lie in the file: those ambiguous records of one name,
#' in file order, form runs of records with one reference and start, and
#' runs 1 and 2, 3 and 4, and so on, pair when each holds one record and
#' the two are mates (first, last, first, last gives two pairs; first,
#' first, last, last none). A last run without a partner run is dropped
#' without the warning.
#'
#' Pairs come in \code{readGAlignmentPairs()}' order: by the reference and
#' start of their first mate; pairs that tie there by where their later mate
#' (the one that comes later in the file) lies: by the run of consecutive
#' candidate records sharing one reference and start that holds it, and
#' within one run by read name (in byte order), then by the later mate's
#' place in the file. On a file sorted by position the runs are the
#' positions, so such pairs come by the later mate's position, then by name.
#'
#' What still differs, and why: with \code{regions} the records are
#' selected once each before pairing (see \code{regions}); tags are typed
#' as in \code{\link{bam_galignments}}. The \code{seq} and \code{qual}
#' columns hold the same strings, but \code{readGAlignmentPairs()} takes
#' them from a sequence set read in another order, so the memory under them
#' is laid out otherwise and \code{identical()} tells the two objects apart
#' although every value is the same; everything else is identical.
#'
#' @inheritParams bam_galignments
#' @inheritSection bam_mapq Several files
#' @param regions \code{NULL} (every record), or regions given as for
#'   \code{\link{bam_count}()}: only records overlapping at least one region
#'   are paired, so a pair whose one mate lies outside every region is
#'   dropped.
#' @param ignore_strand If \code{TRUE} (the default), regions select pairs of
#'   both strands. If \code{FALSE}, a pair is kept only when a region it
#'   overlaps is on the pair's strand (set by \code{strand_mode}; a
#'   \code{"*"} region takes both, and with \code{strand_mode = 0} every
#'   pair is \code{"*"}), as \code{overlapsAny(ignore.strand = FALSE)}
#'   decides. Mates are tested by their own strand only in that the pair's
#'   strand comes from them.
#' @param use_names If \code{TRUE}, the read names become the
#'   \code{names()} of the pairs.
#' @param mcols,tags Metadata columns and tags of each mate, as for
#'   \code{\link{bam_galignments}}: they are the columns of \code{first()}
#'   and \code{last()} of the result, as \code{readGAlignmentPairs()} gives
#'   them with \code{ScanBamParam(what =, tag =)}.
#' @param strand_mode The strand mode of the result: 1 (the pair's strand is
#'   that of its first mate), 2 (that of its last mate) or 0 (no strand);
#'   see \code{GenomicAlignments::strandMode()}.
#' @return A \code{GAlignmentPairs} object whose \code{seqinfo()} holds every
#'   sequence of the header with its length. For several files, a list of
#'   them named by sample.
#' @seealso \code{\link{bam_galignments}}, \code{\link{bam_filter}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' pairs <- bam_galignment_pairs(bam, threads = 2)
#' pairs
#' # proper pairs without duplicates, strand of the last mate (dUTP libraries)
#' bam_galignment_pairs(bam, strand_mode = 2, threads = 2,
#'                      filter = bam_filter(proper_pair = TRUE, duplicate = FALSE))
#' @export
bam_galignment_pairs <- function(file, use_names = FALSE, strand_mode = 1,
                                 mcols = character(), tags = character(),
                                 regions = NULL, index = NULL, use_index = NA,
                                 reference = NULL,
                                 threads = default_threads(),
                                 filter = bam_filter(), BPPARAM = SerialParam(),
                                 on_error = c("stop", "continue"), ignore_strand = TRUE) {
  # Mates lie on opposite strands, so records are selected whatever their
  # strand, and the pairs by theirs once they are made.
  args <- bam_arguments(file, reference, threads, filter, regions, index, use_index,
                        records = TRUE)
  check_on_error(on_error)
  use_names <- check_flag(use_names, "use_names")
  check_strand_mode(strand_mode)
  columns <- param_columns(filter, mcols, !missing(mcols), tags, !missing(tags),
                           "bam_galignment_pairs")
  mcols <- check_galignment_mcols(columns$columns)
  tags <- unique(check_tags(columns$tags))
  ignore_strand <- check_flag(ignore_strand, "ignore_strand")
  if (several_files(args$files)) return(for_each_file(
    args$files, bam_galignment_pairs, args$threads, BPPARAM, on_error, as_named_list,
    use_names = use_names, strand_mode = strand_mode, mcols = mcols,
    tags = tags, regions = regions, filter = args$filter, ignore_strand = ignore_strand,
    use_index = args$use_index, per_file = per_file_arguments(args)))
  request <- file_request(args)
  request$filter <- pairing_filter(request$filter)
  payload <- read_galignment_payload(request, use_names, mcols, tags, pair = TRUE)
  record_columns <- payload$mcols[c(mcols, tags)]
  gal <- report_unusual_alignments(
    galignments_from_payload(payload, use_names, character()), payload)
  report_ambiguous(gal, payload$mcols$flag, payload$ambiguous)
  pairs <- new_galignment_pairs(payload, gal, record_columns, strand_mode, use_names)
  if (ignore_strand || is.null(regions)) return(pairs)
  pairs[pairs_on_region_strands(pairs, region_vectors(regions, ignore_strand = FALSE))]
}

check_strand_mode <- function(strand_mode) {
  if (!is.numeric(strand_mode) || length(strand_mode) != 1L || !strand_mode %in% 0:2) {
    stop("`strand_mode` must be 0, 1 or 2", call. = FALSE)
  }
}

# What GAlignmentPairs() makes, without its validity check: the mates come
# from the same records and header, so they match in length and Seqinfo by
# construction, and the check would walk every pair again.
new_galignment_pairs <- function(payload, gal, record_columns, strand_mode, use_names) {
  first <- payload$pair_first
  S4Vectors::new2(
    "GAlignmentPairs", strandMode = as.integer(strand_mode),
    NAMES = if (use_names) names(gal)[first] else NULL,
    first = mate_galignments(payload$first, gal, record_columns, first),
    last = mate_galignments(payload$last, gal, record_columns, payload$pair_last),
    isProperPair = bitwAnd(payload$mcols$flag[first], 0x2L) != 0L,
    elementMetadata = S4Vectors::new2("DFrame", nrows = length(first), check = FALSE),
    check = FALSE)
}

# Whether each pair overlaps a region on its strand ("*" on either side
# matches both).
pairs_on_region_strands <- function(pairs, vectors) {
  strands <- vectors$strands
  # Regions on references the file lacks overlap nothing; leaving them out,
  # with the pairs' sequence levels, keeps overlapsAny() from warning of them.
  levels <- GenomeInfoDb::seqlevels(pairs)
  seqnames <- as.character(vectors$seqnames)
  usable <- seqnames %in% levels & !is.na(vectors$starts) & !is.na(vectors$ends) &
    vectors$ends >= pmax(vectors$starts, 1L)
  ranges <- GenomicRanges::GRanges(
    factor(seqnames[usable], levels = levels),
    IRanges::IRanges(pmax(vectors$starts[usable], 1L), vectors$ends[usable]),
    strand = strands[usable])
  IRanges::overlapsAny(pairs, ranges, ignore.strand = FALSE)
}

# The unnamed GAlignments of one mate of every pair, from the columns the
# reader gathered for it (seqnames and strand as factors), with the metadata
# columns of its records (`records`, 1-based).
mate_galignments <- function(mate, gal, columns, records) {
  metadata <- if (length(columns) == 0L) {
    S4Vectors::new2("DFrame", nrows = length(mate$start), check = FALSE)
  } else {
    S4Vectors::DataFrame(lapply(columns, function(column) column[records]),
                         check.names = FALSE)
  }
  S4Vectors::new2(
    "GAlignments", NAMES = NULL,
    seqnames = S4Vectors::Rle(mate$seqnames), start = mate$start, cigar = mate$cigar,
    strand = S4Vectors::Rle(mate$strand), elementMetadata = metadata,
    seqinfo = GenomeInfoDb::seqinfo(gal), check = FALSE)
}

# Candidates for pairing are paired records whose mate is mapped.
pairing_filter <- function(filter) {
  filter$required_flags <- bitwOr(filter$required_flags, flag_bits[["paired"]])
  filter$excluded_flags <- bitwOr(filter$excluded_flags, flag_bits[["mate_unmapped"]])
  filter
}

# readGAlignmentPairs() drops the records it cannot pair unambiguously into
# GenomicAlignments' dump, with this warning.
report_ambiguous <- function(gal, flag, ambiguous) {
  GenomicAlignments::flushDumpedAlignments()
  count <- length(ambiguous)
  if (count == 0L) return(invisible())
  dumped <- gal[ambiguous]
  S4Vectors::mcols(dumped) <- S4Vectors::DataFrame(flag = flag[ambiguous])
  dump <- utils::getFromNamespace("dumpAlignments", "GenomicAlignments")
  dump(dumped)
  warning("  ", count, " alignments with ambiguous pairing ",
          "were dumped.\n    Use 'getDumpedAlignments()' to retrieve ",
          "them from the dump environment.", call. = FALSE)
}
