#' Nivostra: fast parallel reading of BAM files
#'
#' Reads BAM files with OpenMP threads and returns ordinary R objects: the
#' records' fields, tags, sequences and qualities as a table
#' (\code{\link{bam_read}}), MAPQ and fragment-size histograms (\code{\link{bam_mapq}},
#' \code{\link{bam_fragment_sizes}}), read counts (\code{bam_count}),
#' per-base coverage (\code{bam_coverage}), coverage written to bigWig
#' (\code{bam_coverage_bigwig}) and alignments as GAlignments and
#' GAlignmentPairs objects (\code{\link{bam_galignments}},
#' \code{\link{bam_galignment_pairs}}). Every function takes \code{file},
#' \code{threads} and a \code{\link{bam_filter}}.
#'
#' @useDynLib Nivostra, .registration = TRUE
#' @importFrom Rcpp evalCpp
#' @importFrom XVector subseq
#' @importClassesFrom Biostrings DNAStringSet PhredQuality
#' @importFrom BiocParallel SerialParam
#' @importClassesFrom S4Vectors Rle
#' @importClassesFrom GenomicAlignments GAlignments GAlignmentPairs
#' @keywords internal
"_PACKAGE"
