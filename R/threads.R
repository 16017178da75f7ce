#' OpenMP limits of this session
#'
#' Reports how many threads the \code{bam_} functions can use. Their
#' \code{threads} argument defaults to \code{max_threads}; larger requests
#' are reduced to it. The limits come from the OpenMP runtime, so they follow
#' \code{OMP_NUM_THREADS} and \code{OMP_THREAD_LIMIT} as set when R started.
#'
#' @return A list with the integers \code{max_threads} (what
#'   \code{omp_get_max_threads()} reports) and \code{thread_limit}.
#' @examples
#' bam_threads()
#' @export
bam_threads <- function() {
  info <- .Call(`_Nivostra_openmp_fork_info_cpp`)
  list(max_threads = .Call(`_Nivostra_openmp_max_threads_cpp`),
       thread_limit = info[["thread_limit"]])
}

default_threads <- function() {
  .Call(`_Nivostra_openmp_max_threads_cpp`)
}
