#' Per-base coverage of a BAM, CRAM or SAM file
#'
#' Computes the read depth at every base of every reference sequence of a BAM
#' file, in one parallel pass and without a per-base array. Bases covered by
#' the CIGAR operations M, =, X and D count; reference skips (N), insertions,
#' clips and padding do not. Parts of an alignment that hang over either end
#' of its reference are ignored. Unmapped records (FLAG 0x4) never count;
#' secondary, supplementary and duplicate records count unless \code{filter}
#' drops them.
#'
#' @section Tracks:
#' The other arguments make the coverage a genome-browser track; their
#' defaults give the read coverage described above.
#'
#' \code{strand} keeps the records of one strand, as \code{library_strand}
#' reads it: \code{"none"} takes the strand of the alignment (FLAG 0x10);
#' \code{"forward"} takes it for read 1 and unpaired reads and the opposite
#' for read 2 (libraries whose read 1 has the transcript's strand);
#' \code{"reverse"} the other way round (read 2 has it, as in dUTP
#' libraries). Read 2 is a record with FLAG 0x1 and 0x80 but not 0x40;
#' every other record is taken as read 1.
#'
#' With \code{fragments = TRUE} every counted record covers one interval
#' without gaps. A properly paired record (FLAG 0x1 and 0x2) whose TLEN is
#' positive, the leftmost mate, covers its whole fragment, from its POS to
#' POS + TLEN, once for the pair; its mate, with negative TLEN, covers nothing
#' and is not counted. The filter is applied to the record that carries the
#' fragment. Such a fragment spans the introns and deletions of both mates
#' and the gap between them. A fragment's strand is that of read 1 (taken
#' from its mate's FLAG 0x20 when the leftmost mate is read 2) under
#' \code{library_strand = "none"} or \code{"forward"}, the opposite under
#' \code{"reverse"}. Every other record (unpaired, not properly paired, or
#' with TLEN 0) covers its span from its first to its last aligned base,
#' introns (N) included, or, when \code{fragment_length} is given, exactly
#' \code{fragment_length} bases from its 5' end along its alignment's strand
#' (as \code{GenomicRanges::resize(x, fragment_length)} makes it, shorter
#' reads being extended and longer ones cut). Records without a CIGAR cover
#' nothing. Without \code{fragments}, spliced reads never cover their introns.
#'
#' \code{normalize = "cpm"} multiplies the coverage by \eqn{10^6 / n}, where
#' \eqn{n} is the number of mapped records that pass \code{filter} (in
#' fragment mode: the number of fragments and other counted records), counted
#' over both strands whatever \code{strand} keeps, so that the two strand
#' tracks of one sample stay comparable. A number multiplies the coverage by
#' itself. The factor used and the count are returned as the attributes
#' \code{"normalize_factor"} and \code{"normalize_count"}. When nothing passes
#' the filter, \code{"cpm"} has nothing to divide by: the coverage is 0
#' everywhere, the factor \code{NA}, and a warning says so. Values stay
#' integers when the factor is a whole number whose products fit; otherwise
#' they are doubles.
#'
#' \code{bin_size} above 1 replaces each reference's coverage by the mean of
#' its bins of \code{bin_size} bases, counted from the reference's first
#' base (the last bin is shorter when the length is not a multiple): each
#' bin is a stretch of constant (double) value, so the result has the same
#' lengths as the exact coverage and equals what
#' \code{\link{bam_coverage_bigwig}} writes with the same settings.
#'
#' @inheritParams bam_mapq
#' @param strand \code{"both"} (every record), \code{"+"} or \code{"-"}: the
#'   records of one strand, read as \code{library_strand} says.
#' @param library_strand How a record's strand is read: \code{"none"},
#'   \code{"forward"} or \code{"reverse"} (see Tracks).
#' @param fragments If \code{TRUE}, coverage of whole fragments rather than
#'   of the reads' aligned bases (see Tracks).
#' @param fragment_length \code{NULL}, or the length to which records that
#'   are not properly paired are extended in fragment mode.
#' @param normalize \code{"none"}, \code{"cpm"} (counts per million) or a
#'   positive number to multiply the coverage by.
#' @param bin_size 1 for the exact coverage, or the width of the bins whose
#'   mean coverage is returned.
#' @inheritSection bam_mapq Several files
#' @inheritSection bam_split Split
#' @return An \code{\link[IRanges:AtomicList-class]{RleList}} with one integer
#'   \code{\link[S4Vectors:Rle-class]{Rle}} per reference of the header,
#'   in header order and named after it. Each is as long as its reference, so
#'   a reference that no record covers is a single run of 0 and a reference of
#'   length 0 is an empty Rle. This is the shape
#'   \code{GenomicAlignments::coverage()} gives for the alignments of a file:
#'   without a normalisation, bins or a filter, the result is
#'   \code{identical()} to \code{coverage(readGAlignments(file))}, nothing
#'   differs.
#'   With a normalisation or bins the values may be doubles, and with a
#'   normalisation the list has the attributes \code{"normalize_factor"} and
#'   \code{"normalize_count"}. For several files, a list of such RleLists
#'   named by sample.
#' @seealso \code{\link{bam_filter}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' cov <- bam_coverage(bam, threads = 2)
#' cov
#' # coverage of one region only, 0 elsewhere
#' bam_coverage(bam, threads = 2, regions = "chr1:1,001-2,000")$chr1
#' # depth of primary alignments with MAPQ of at least 20
#' bam_coverage(bam, threads = 2, filter = bam_filter(min_mapq = 20, secondary = FALSE,
#'                                                    supplementary = FALSE))
#' # minus-strand transcripts of a dUTP library, per million reads
#' bam_coverage(bam, threads = 2, strand = "-", library_strand = "reverse",
#'              normalize = "cpm")
#' # fragment coverage in bins of 50 bases
#' bam_coverage(bam, threads = 2, fragments = TRUE, bin_size = 50)
#' # several files: a named list of RleLists
#' names(bam_coverage(c(a = bam, b = bam), threads = 2))
#' @export
bam_coverage <- function(file, reference = NULL, threads = default_threads(),
                         filter = bam_filter(),
                         BPPARAM = SerialParam(), threads_per_worker = NULL,
                         on_error = c("stop", "continue"),
                         strand = "both", library_strand = "none", fragments = FALSE,
                         fragment_length = NULL, normalize = "none", bin_size = 1L,
                         regions = NULL, index = NULL, use_index = NA, split = NULL) {
  args <- bam_arguments(file, reference, threads, filter, regions, index, use_index)
  check_on_error(on_error)
  track <- check_track_options(strand, library_strand, fragments, fragment_length,
                               normalize, bin_size)
  split <- check_split(split)
  if (!is.null(split)) {
    parts <- do.call(run_split, c(list(args, split, BPPARAM, threads_per_worker,
                                       "_Nivostra_coverage_runs_cpp"), track))
    return(coverage_of_runs(add_coverage_runs(parts, track, args$threads)))
  }
  if (several_files(args$files)) {
    return(for_each_file(args$files, bam_coverage, args$threads, BPPARAM, on_error,
                         threads_per_worker = threads_per_worker,
                         as_named_list, filter = args$filter, strand = strand,
                         library_strand = library_strand, fragments = fragments,
                         fragment_length = fragment_length, normalize = normalize,
                         bin_size = bin_size, regions = regions, use_index = args$use_index,
                         per_file = per_file_arguments(args)))
  }
  request <- do.call(file_request, c(list(args), track))
  coverage_of_runs(call_on_file(`_Nivostra_coverage_runs_cpp`, request))
}

# The RleList of the native runs, with the normalisation's attributes.
coverage_of_runs <- function(runs) {
  cov <- coverage_rle_list(runs)
  if (!is.null(runs$factor)) {
    attr(cov, "normalize_factor") <- runs$factor
    attr(cov, "normalize_count") <- runs$count
  }
  cov
}

# A SimpleRleList with one Rle per reference, from the run lists of the
# native routine, made in one native call: the runs are maximal already, and
# building each Rle through its constructor (or even new()) costs about half a
# millisecond, 20 seconds for a file with 40,000 references.
coverage_rle_list <- function(runs) {
  .Call(`_Nivostra_rle_list_cpp`, runs$runValue, runs$runLength,
        as.character(runs$seqnames),
        methods::getClass("Rle", where = asNamespace("S4Vectors")),
        methods::getClass("SimpleRleList", where = asNamespace("IRanges")))
}
