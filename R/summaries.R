#' MAPQ distribution of a BAM file
#'
#' Counts the mapped records of a BAM file by mapping quality. Unmapped
#' records (FLAG 0x4) are never counted.
#'
#' @param file Path to a BAM file. No index is needed.
#' @param threads Number of threads; larger values are reduced to
#'   \code{bam_threads()$max_threads}. Results never depend on it.
#' @param filter A \code{\link{bam_filter}} selecting the records counted.
#' @return A data frame (of class \code{"nivostra_mapq"}, which
#'   \code{\link[=plot.nivostra_mapq]{plot()}} draws) with the integer column
#'   \code{mapq} (every MAPQ that occurs, ascending) and the double column
#'   \code{count}.
#' @seealso \code{\link{bam_fragment_sizes}}, \code{\link{bam_filter}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' bam_mapq(bam)
#' bam_mapq(bam, filter = bam_filter(min_mapq = 30, duplicate = FALSE))
#' @export
bam_mapq <- function(file, threads = default_threads(), filter = bam_filter()) {
  path <- check_bam_file(file)
  threads <- check_threads(threads)
  filter <- check_filter(filter)
  new_mapq_table(call_on_file(path, `_Nivostra_mapq_dist_cpp`, threads,
                              filter$min_mapq, filter$required_flags,
                              filter$excluded_flags))
}

#' Fragment-size distribution of a BAM file
#'
#' Counts records by the absolute value of their template length (TLEN).
#' Both mates of a pair carry the same length, so a pair counts twice unless
#' the filter selects one mate (for example \code{bam_filter(first = TRUE)}).
#' Records with TLEN 0 (unpaired, or mates on different references) count as
#' size 0.
#'
#' @inheritParams bam_mapq
#' @param both_mapped If \code{TRUE}, records that are unmapped or whose
#'   mate is unmapped are skipped.
#' @param dense_max Sizes up to this are counted in a dense table, longer
#'   ones in a hash map. Only speed depends on it, never the result.
#' @return A data frame (of class \code{"nivostra_fragment_sizes"}, which
#'   \code{\link[=plot.nivostra_fragment_sizes]{plot()}} draws) with the
#'   integer column \code{fragment_size} (every size that occurs, ascending)
#'   and the double column \code{count}.
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' sizes <- bam_fragment_sizes(bam, filter = bam_filter(first = TRUE,
#'                                                       proper_pair = TRUE))
#' head(sizes)
#' @export
bam_fragment_sizes <- function(file, threads = default_threads(),
                               filter = bam_filter(), both_mapped = TRUE,
                               dense_max = 10000L) {
  path <- check_bam_file(file)
  threads <- check_threads(threads)
  filter <- check_filter(filter)
  both_mapped <- check_flag(both_mapped, "both_mapped")
  dense_max <- check_count(dense_max, "dense_max", min = 1, max = 1e8)
  new_fragment_size_table(call_on_file(
    path, `_Nivostra_fragment_sizes_cpp`, threads, filter$min_mapq,
    filter$required_flags, filter$excluded_flags, dense_max, as.integer(both_mapped)))
}
