#' OpenMP limits of this session
#'
#' Reports how many threads the \code{bam_} functions can use. Their
#' \code{threads} argument defaults to \code{\link{default_threads}()},
#' which is \code{max_threads} unless the option \code{Nivostra.threads} is
#' set; larger requests are reduced to it. The limits come from the OpenMP runtime, so they follow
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

#' Default thread count of the BAM functions
#'
#' The \code{threads} argument of every \code{bam_} function defaults to
#' \code{default_threads()}: the option \code{Nivostra.threads} when it is
#' set (for example \code{options(Nivostra.threads = 2)} to keep a shared
#' machine, or a check that limits CPU time, to two threads), otherwise the
#' OpenMP maximum of the session, \code{bam_threads()$max_threads}. For
#' several files the count is the total that their workers share (see
#' \code{\link{bam_mapq}}).
#'
#' Besides its \code{threads} working threads (the calling thread among
#' them), a call reads the file with \code{min(threads, 4)} threads of its
#' own, named \code{"nivostra-read"}, which spend their time waiting for the
#' storage and end with the call: \code{threads = 1} runs one of them.
#'
#' @return A single integer of at least 1.
#' @seealso \code{\link{bam_threads}}
#' @examples
#' default_threads()
#' old <- options(Nivostra.threads = 2)
#' default_threads()
#' options(old)
#' @export
default_threads <- function() {
  option <- getOption("Nivostra.threads")
  if (is.null(option)) return(.Call(`_Nivostra_openmp_max_threads_cpp`))
  if (!is.numeric(option) || length(option) != 1L || is.na(option) ||
      option < 1 || option != round(option) || option > .Machine$integer.max) {
    stop("option `Nivostra.threads` must be a single whole number of at least 1",
         call. = FALSE)
  }
  as.integer(option)
}
