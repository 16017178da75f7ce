# One large file split across workers. With `split`, bam_count(),
# bam_count_features(), bam_mapq(), bam_fragment_sizes() and bam_coverage()
# cut the file's references into parts (whole references, or windows of
# `split` bases), and run each part through BPPARAM as one native call that
# reads only the part, through the index. Every record belongs to the one
# part where it starts (the native side keeps the others out, and gives
# the records without a reference to the last part; a fragment count takes
# each pair where its leftmost mate starts), so adding up the parts' results
# gives exactly the result of one call on the whole file.

#' Reading one file in parts
#'
#' \code{bam_count()}, \code{bam_count_features()}, \code{bam_mapq()},
#' \code{bam_fragment_sizes()} and \code{bam_coverage()} read one indexed,
#' position-sorted file in parts with \code{split}, on the workers of
#' \code{BPPARAM}, and return exactly the result of one call.
#'
#' @name bam_split
#' @section Split:
#'   With \code{split}, one file is read in parts, each through the file's
#'   index and each on a worker of \code{BPPARAM} (\code{SerialParam()}: one
#'   after another in this session), and the parts' results are added up
#'   into exactly what one call on the whole file gives.
#'   \code{split = "reference"} makes a part of each reference (short
#'   neighbouring references share one, up to the length of the longest);
#'   a number makes windows of that many bases (\code{split = 5e7}; the
#'   short windows at the ends of references share a part while they fit in
#'   that many bases). A
#'   record belongs to the part where it starts (its POS), whatever it
#'   covers beyond, and the records without a reference to the last part;
#'   in fragment counts a pair belongs to the part where its leftmost mate
#'   starts, which reads the other mate from beyond its windows through the
#'   index. A worker takes \code{threads_per_worker} threads, the cores of
#'   its cluster job, or its share of \code{threads}, as for several files.
#'   The file needs a BAI or CSI index (a \code{.crai} for CRAM; found as
#'   \code{index} says), which the parts read through whatever
#'   \code{use_index} says, and must be sorted by position; \code{split}
#'   takes one file. With \code{regions}, each part counts the records of
#'   its windows that overlap them.
#' @keywords internal
NULL

# The windows of one coverage of the positions: the largest end a window
# takes, one past the last position a BAM record can have, so that records
# placed beyond their reference's length still belong to a part.
position_limit <- 2^31

# `split`: NULL, "reference", or a window size in bases (a whole number of
# at least 1).
check_split <- function(split) {
  if (is.null(split) || identical(split, "reference")) return(split)
  if (!is.numeric(split) || length(split) != 1L || is.na(split) || split < 1 ||
      split != round(split) || split > position_limit) {
    stop("`split` must be NULL, \"reference\" or a window size in bases (such as 5e7)",
         call. = FALSE)
  }
  as.numeric(split)
}

# The parts of a file with references `seqnames` of `seqlengths` bases, as
# the native side takes them: per part its windows (0-based references,
# half-open 0-based starts and ends, the references' names), whether it
# takes the records without a reference (the last part does), and the
# number of references. Windows of one reference follow each other from 0,
# the last to position_limit; neighbouring windows are packed into one part
# up to `split` bases (the longest reference's length for "reference").
plan_parts <- function(seqnames, seqlengths, by) {
  n <- length(seqnames)
  size <- if (identical(by, "reference")) max(c(1, seqlengths)) else by
  windows <- do.call(rbind, c(lapply(seq_len(n), function(r) {
    starts <- seq(0, max(0, seqlengths[[r]] - 1), by = size)
    ends <- c(starts[-1L], position_limit)
    data.frame(reference = r - 1L, start = starts, end = ends,
               bases = pmin(ends, max(seqlengths[[r]], 1)) - starts)
  }), list(data.frame(reference = integer(), start = numeric(), end = numeric(),
                      bases = numeric()))))
  part_of <- pack_windows(windows$bases, size)
  parts <- lapply(split(seq_len(nrow(windows)), part_of), function(rows) {
    list(references = as.integer(windows$reference[rows]),
         starts = as.numeric(windows$start[rows]), ends = as.numeric(windows$end[rows]),
         seqnames = as.character(seqnames[windows$reference[rows] + 1L]),
         unplaced = FALSE, n_references = as.integer(n))
  })
  if (length(parts) == 0L) {
    parts <- list(list(references = integer(), starts = numeric(), ends = numeric(),
                       seqnames = character(), unplaced = TRUE, n_references = 0L))
  }
  parts[[length(parts)]]$unplaced <- TRUE
  unname(parts)
}

# Part numbers for consecutive windows of `bases` each: a part takes
# windows while they fit in `size` bases together (at least one).
pack_windows <- function(bases, size) {
  part <- integer(length(bases))
  current <- 1L
  filled <- 0
  for (i in seq_along(bases)) {
    if (filled > 0 && filled + bases[[i]] > size) {
      current <- current + 1L
      filled <- 0
    }
    part[[i]] <- current
    filled <- filled + bases[[i]]
  }
  part
}

# Runs the routine named `routine` on every part of the one file of `args`
# (made by bam_arguments()) through BPPARAM, with the routine's options
# `...`, and returns the parts' results in part order. The file's index
# must exist (htslib finds that of an S3 file itself).
run_split <- function(args, split, BPPARAM, threads_per_worker, routine, ...) {
  if (several_files(args$files)) {
    stop("`split` reads one file in parts; call the function once per file", call. = FALSE)
  }
  check_bpparam(BPPARAM)
  path <- check_bam_file(args$files$paths)
  reference <- one_reference(args$references)
  index <- find_bam_index(path, args$indexes[[1L]])
  if (!nzchar(index) && !(is_remote(path) && !is_http(path))) {
    stop(sprintf("`split` reads the parts of '%s' through its index, and none was found ",
                 redact_location(path)),
         sprintf("(looked for %s); make one with `samtools index`",
                 toString(sprintf("'%s'", redact_location(index_candidates(path))))),
         call. = FALSE)
  }
  header <- call_on_file(`_Nivostra_header_references_cpp`,
                         call_request(path, reference, 1L, args$filter))
  parts <- plan_parts(header$seqnames, header$seqlengths, split)
  request <- call_request(path, reference, 1L, args$filter, args$regions,
                          list(index = index, use_index = TRUE), ...)
  plan <- worker_threads_plan(args$threads, BPPARAM, length(parts), threads_per_worker)
  results <- BiocParallel::bplapply(parts, run_part, request = request, routine = routine,
                                    threads = plan, profile = profile_wanted(),
                                    BPPARAM = BPPARAM)
  failed <- vapply(results, function(r) inherits(r$value, "error"), logical(1))
  if (any(failed)) stop(results[[which(failed)[1L]]]$value)
  # The parts' warnings, each once, as one call gives them.
  warnings <- unlist(lapply(results, `[[`, "warnings"), recursive = FALSE)
  texts <- vapply(warnings, conditionMessage, "")
  for (w in warnings[!duplicated(texts)]) warning(w)
  lapply(results, `[[`, "value")
}

# The worker's part: the routine on one part, with the worker's threads.
# Its value comes back with its warnings (back-ends other than SerialParam
# would not pass them on), and an error as a value, raised by the caller.
run_part <- function(part, request, routine, threads, profile = FALSE) {
  old <- options(Nivostra.profile = profile, Nivostra.progress = FALSE)
  on.exit(options(old))
  request$part <- part
  request$threads <- worker_threads(threads)
  request$profile <- profile
  warnings <- list()
  keep <- function(w) {
    warnings[[length(warnings) + 1L]] <<- w
    invokeRestart("muffleWarning")
  }
  value <- tryCatch(withCallingHandlers(
    call_on_file(get(routine, envir = asNamespace("Nivostra")), request), warning = keep),
    error = function(e) e)
  list(value = value, warnings = warnings)
}

# ---- Adding up the parts ----------------------------------------------

# A histogram (data frame of a key column and a double `count`) summed over
# the parts, every key that occurs, ascending.
add_histograms <- function(tables, key) {
  keys <- unlist(lapply(tables, `[[`, key), use.names = FALSE)
  counts <- unlist(lapply(tables, `[[`, "count"), use.names = FALSE)
  if (length(keys) == 0L) return(tables[[1L]])
  sums <- rowsum(counts, keys, reorder = TRUE)
  out <- data.frame(as.integer(rownames(sums)), as.vector(sums))
  names(out) <- c(key, "count")
  out
}

# Count tables of the same rows: the counts added.
add_count_tables <- function(tables) {
  out <- tables[[1L]]
  out$count <- Reduce(`+`, lapply(tables, `[[`, "count"))
  out
}

# Fragment and read counts come as multiples of 1/count_unit (the native
# counter's unit, so that shares of 1/2 ... 1/16 add up exactly): added as
# whole units, they give the counts of one call.
feature_count_unit <- 720720

add_feature_counts <- function(results) {
  units <- Reduce(`+`, lapply(results, function(r) round(r$counts * feature_count_unit)))
  summary <- Reduce(`+`, lapply(results, `[[`, "summary"))
  list(counts = units / feature_count_unit, summary = summary)
}

# Coverage runs of the parts (integer runs with their count) added up into
# the runs of one call, as the track the call asks for (natively: adding
# Rle objects in R costs seconds for a large file).
add_coverage_runs <- function(results, track, threads) {
  .Call(`_Nivostra_track_runs_cpp`, c(list(parts = results, threads = threads), track))
}
