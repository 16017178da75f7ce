#' Nivostra: fast parallel reading of BAM files
#'
#' Reads BAM files (and CRAM and SAM files, decoded by htslib) with OpenMP threads and returns ordinary R objects: the
#' records' fields, tags, sequences and qualities as a table
#' (\code{\link{bam_read}}), MAPQ and fragment-size histograms (\code{\link{bam_mapq}},
#' \code{\link{bam_fragment_sizes}}), read counts (\code{bam_count}),
#' per-base coverage (\code{bam_coverage}), coverage written to bigWig
#' (\code{bam_coverage_bigwig}) and alignments as GAlignments and
#' GAlignmentPairs objects (\code{\link{bam_galignments}},
#' \code{\link{bam_galignment_pairs}}). Every function takes \code{file},
#' \code{threads} and a \code{\link{bam_filter}}.
#'
#' @section Progress:
#'   A read that takes longer than about two seconds shows a progress bar
#'   (made with the cli package) of the bytes read so far, drawn between
#'   batches from R's own thread. It is shown in interactive sessions; the
#'   option \code{Nivostra.progress} turns it on (\code{TRUE}, also in
#'   scripts and reports) or off (\code{FALSE}) everywhere. The delay is cli's
#'   option \code{cli.progress_show_after}.
#'
#' @section Profile:
#'   The option \code{Nivostra.profile} set to \code{TRUE} makes the
#'   functions write timing lines to the error stream: where the time of
#'   \code{bam_read()}, \code{bam_galignments()} and
#'   \code{bam_galignment_pairs()} went (the parallel pass, the merges, the
#'   R objects) and that of \code{bam_write()} (its batches, their
#'   compression, the wait for its write thread, the index and the commit),
#'   and, for calls with \code{regions}, whether a BAM index was
#'   used and how much of the file it named. For several files it holds in
#'   the workers of \code{BPPARAM} too.
#'
#' @useDynLib Nivostra, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @keywords internal
"_PACKAGE"
