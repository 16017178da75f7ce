#' Write the coverage of a BAM file to a bigWig file
#'
#' Computes the per-base coverage of a BAM file, as \code{\link{bam_coverage}}
#' does, and writes it straight to a bigWig file without building R objects:
#' one bedGraph interval per run of positive depth (bases of depth 0 are left
#' out), every reference of the BAM header in the file's chromosome list, in
#' header order and with its length, and zoom levels (pre-computed summaries
#' at coarser resolutions that genome browsers and
#' \code{rtracklayer::summary()} read) built from the same runs. Blocks are
#' compressed with zlib, in parallel when \code{parallel_compress} is
#' \code{TRUE}; the file is the same either way.
#'
#' The whole file's coverage is held in memory as runs until the bigWig file
#' is written. If writing fails, the partial file is removed. The input BAM
#' file itself is never overwritten, even when \code{out} reaches it through
#' another path or a link.
#'
#' The track arguments (\code{strand}, \code{library_strand},
#' \code{fragments}, \code{fragment_length}, \code{normalize},
#' \code{bin_size}) are those of \code{\link{bam_coverage}}, whose Tracks
#' section describes them; the file holds the values \code{bam_coverage}
#' returns with the same arguments, as single-precision numbers. Several
#' strands, such as \code{strand = c("+", "-")}, write one file each from one
#' pass over the BAM file, \code{out} giving one path per strand in the same
#' order; the files are written one after the other, each complete or not
#' there. With \code{bin_size} above 1 every stretch of covered bins is
#' written as a fixed-step section (one value per bin) or as bedGraph
#' intervals (one per run of equal bins), whichever is smaller; the shorter
#' last bin of a reference is always a bedGraph interval. Zoom levels are
#' built from the values written.
#'
#' @inheritParams bam_coverage
#' @param out Path of the bigWig file to write; one path per element of
#'   \code{strand}.
#' @param zoom_levels Largest number of zoom levels, from 0 (none) to 16.
#'   Fewer are written when the references are too short for coarser levels
#'   or a coarser level would not be smaller.
#' @param compress_level zlib compression level, from 1 (fastest) to 9. The
#'   default 1 writes several times faster than zlib's usual 6, for files
#'   about a tenth larger; levels above 6 are slower still and hardly
#'   smaller on coverage data.
#' @param parallel_compress If \code{TRUE}, blocks are compressed with
#'   \code{threads} threads.
#' @param overwrite If \code{FALSE}, an existing file at \code{out} is an
#'   error; if \code{TRUE}, it is replaced.
#' @param verbose If \code{TRUE}, the time taken by each stage is reported on
#'   the standard error stream.
#' @param strand \code{"both"}, \code{"+"} or \code{"-"}, or several of them
#'   for one file each (see \code{\link{bam_coverage}}).
#' @return The paths of the bigWig files, invisibly. With a normalisation
#'   they carry the attributes \code{"normalize_factor"} (the factor the
#'   values were multiplied by; \code{NA}, with a warning, when \code{"cpm"}
#'   found nothing to count and the files hold no interval) and
#'   \code{"normalize_count"} (the count it came from).
#' @seealso \code{\link{bam_coverage}}, \code{\link{bam_filter}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' out <- tempfile(fileext = ".bw")
#' bam_coverage_bigwig(bam, out)
#' file.size(out)
#' # primary alignments with MAPQ of at least 20, no zoom levels
#' bam_coverage_bigwig(bam, out, filter = bam_filter(min_mapq = 20, secondary = FALSE),
#'                     zoom_levels = 0, overwrite = TRUE)
#' if (requireNamespace("rtracklayer", quietly = TRUE)) {
#'   rtracklayer::import.bw(out)
#' }
#' # a track per strand of a dUTP library, per million reads, in bins of 50
#' outs <- tempfile(c("plus", "minus"), fileext = ".bw")
#' written <- bam_coverage_bigwig(bam, outs, strand = c("+", "-"),
#'                                library_strand = "reverse", normalize = "cpm",
#'                                bin_size = 50)
#' attr(written, "normalize_factor")
#' unlink(c(out, outs))
#' @export
bam_coverage_bigwig <- function(file, out, threads = default_threads(),
                                filter = bam_filter(), zoom_levels = 10L,
                                compress_level = 1L, parallel_compress = TRUE,
                                overwrite = FALSE, verbose = FALSE, strand = "both",
                                library_strand = "none", fragments = FALSE,
                                fragment_length = NULL, normalize = "none",
                                bin_size = 1L) {
  path <- check_bam_file(file)
  track <- check_track_options(strand, library_strand, fragments, fragment_length,
                               normalize, bin_size, several_strands = TRUE)
  out_path <- check_output_paths(out, length(strand))
  threads <- check_threads(threads)
  filter <- check_filter(filter)
  zoom_levels <- check_count(zoom_levels, "zoom_levels", 0, 16)
  compress_level <- check_count(compress_level, "compress_level", 1, 9)
  parallel_compress <- check_flag(parallel_compress, "parallel_compress")
  overwrite <- check_flag(overwrite, "overwrite")
  verbose <- check_flag(verbose, "verbose")
  existing <- file.exists(out_path) & !dir.exists(out_path)
  if (!overwrite && any(existing)) {
    stop(sprintf("bigWig file '%s' already exists; use overwrite = TRUE to replace it",
                 out[existing][1]), call. = FALSE)
  }
  if (is.null(track)) {
    written <- call_on_file(path, `_Nivostra_bam_coverage_bigwig_cpp`, out_path,
                            threads, filter$min_mapq, filter$required_flags,
                            filter$excluded_flags, zoom_levels, compress_level,
                            as.integer(parallel_compress), as.integer(verbose))
  } else {
    written <- call_on_file(path, `_Nivostra_bam_coverage_bigwig_tracks_cpp`, out_path,
                            threads, filter$min_mapq, filter$required_flags,
                            filter$excluded_flags, zoom_levels, compress_level,
                            as.integer(parallel_compress), as.integer(verbose), track)
  }
  invisible(written)
}

check_output_path <- function(out) {
  if (!is.character(out) || length(out) != 1L || is.na(out) || !nzchar(out)) {
    stop("`out` must be a single path for the bigWig file", call. = FALSE)
  }
  path.expand(out)
}

# One distinct path per strand track.
check_output_paths <- function(out, n) {
  if (n == 1L) return(check_output_path(out))
  if (!is.character(out) || length(out) != n || anyNA(out) || !all(nzchar(out))) {
    stop(sprintf("`out` must hold one path per element of `strand` (%d)", n), call. = FALSE)
  }
  paths <- path.expand(out)
  if (anyDuplicated(normalizePath(paths, mustWork = FALSE))) {
    stop("`out` must name a different file for each strand", call. = FALSE)
  }
  paths
}
