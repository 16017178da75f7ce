#' Per-base coverage of a BAM file
#'
#' Computes the read depth at every base of every reference sequence of a BAM
#' file, in one parallel pass and without a per-base array. Bases covered by
#' the CIGAR operations M, =, X and D count; reference skips (N), insertions,
#' clips and padding do not. Parts of an alignment that hang over either end
#' of its reference are ignored. Unmapped records (FLAG 0x4) never count;
#' secondary, supplementary and duplicate records count unless \code{filter}
#' drops them.
#'
#' @inheritParams bam_mapq
#' @inheritSection bam_mapq Several files
#' @return An \code{\link[IRanges:AtomicList-class]{RleList}} with one integer
#'   \code{\link[S4Vectors:Rle-class]{Rle}} per reference of the header,
#'   in header order and named after it. Each is as long as its reference, so
#'   a reference that no record covers is a single run of 0 and a reference of
#'   length 0 is an empty Rle. This is the shape
#'   \code{GenomicAlignments::coverage()} gives for the alignments of a file.
#'   For several files, a list of such RleLists named by sample.
#' @seealso \code{\link{bam_filter}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' cov <- bam_coverage(bam, threads = 2)
#' cov
#' # depth of primary alignments with MAPQ of at least 20
#' bam_coverage(bam, threads = 2, filter = bam_filter(min_mapq = 20, secondary = FALSE,
#'                                                    supplementary = FALSE))
#' # several files: a named list of RleLists
#' names(bam_coverage(c(a = bam, b = bam), threads = 2))
#' @export
bam_coverage <- function(file, threads = default_threads(), filter = bam_filter(),
                         BPPARAM = SerialParam(), on_error = c("stop", "continue")) {
  files <- bam_files(file)
  threads <- check_threads(threads)
  filter <- check_filter(filter)
  if (several_files(files)) return(for_each_file(files, bam_coverage, threads, BPPARAM,
                                                 on_error, as_named_list, filter = filter))
  path <- check_bam_file(files$paths)
  runs <- call_on_file(path, `_Nivostra_bam_coverage_cpp`, threads,
                       filter$min_mapq, filter$required_flags,
                       filter$excluded_flags)
  coverage_rle_list(runs)
}

# One Rle per reference from the run lists of the native routine. The runs
# are maximal already, so the Rle objects are made straight from them (and
# checked by their validity method): S4Vectors::Rle() would look for runs to
# join and copy every vector, which for a whole genome costs more than
# reading the file's last fifth.
coverage_rle_list <- function(runs) {
  rle_class <- methods::getClass("Rle", where = asNamespace("S4Vectors"))
  rles <- Map(function(values, lengths) {
    methods::new(rle_class, values = values, lengths = lengths)
  }, runs$runValue, runs$runLength)
  names(rles) <- runs$seqnames
  IRanges::RleList(rles, compress = FALSE)
}
