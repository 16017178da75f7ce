# One request per call. Every bam_ function checks the arguments it shares
# with the others in bam_arguments(), then, for one file, hands the native
# routine of its engine one named list made by file_request(): the shared
# elements (path, reference, index, use_index, threads, filter, regions with
# their strands, verbose, profile) and after them the routine's own options.
# src/interface/call_arguments.h reads the list on the native side.

# The arguments every bam_ function that reads files shares, checked in one
# place and returned in the form the requests take: the files, their CRAM
# references and BAM indexes, the thread count, the filter and the regions
# (with labels for `labelled`; with strands unless `ignore_strand`).
bam_arguments <- function(file, reference, threads, filter, regions = NULL,
                          index = NULL, use_index = NA, ignore_strand = TRUE,
                          records = FALSE, labelled = FALSE) {
  caller <- bam_function_name(sys.call(-1L))
  files <- bam_files(file, records = records, caller = caller)
  references <- check_reference(reference, length(files$paths))
  threads <- check_threads(threads)
  filter <- check_filter(filter, caller)
  ignore_strand <- check_flag(ignore_strand, "ignore_strand")
  region_list <- if (labelled) {
    region_vectors_labelled(regions, ignore_strand)
  } else {
    region_vectors(regions, ignore_strand)
  }
  list(files = files, references = references, threads = threads, filter = filter,
       regions = region_list, indexes = index_arguments(index, file, files),
       use_index = check_use_index(use_index))
}

# The per-file arguments of several files, for for_each_file().
per_file_arguments <- function(args, ...) {
  list(index = args$indexes, reference = args$references, ...)
}

# The request of a call on the one file of `args` (made by bam_arguments()),
# with the routine's options `...`.
file_request <- function(args, ..., verbose = FALSE) {
  path <- check_bam_file(args$files$paths)
  call_request(path, one_reference(args$references), args$threads, args$filter,
               args$regions, index_settings(args$regions, path, args$indexes[[1L]],
                                            args$use_index),
               ..., verbose = verbose)
}

# The request list itself: shared elements first, then the options.
call_request <- function(path, reference, threads, filter, regions = NULL,
                         index = no_index, ..., verbose = FALSE) {
  c(list(path = path, reference = if (is.null(reference)) "" else reference,
         index = index$index, use_index = index$use_index, threads = threads,
         filter = unclass(filter)[c("min_mapq", "required_flags", "excluded_flags")],
         regions = regions, verbose = verbose, profile = profile_wanted()),
    remote_request_settings(path), list(...))
}

# Without regions no index is read.
no_index <- list(index = "", use_index = FALSE)

# The option "Nivostra.profile": TRUE writes timing lines (where a read's
# time went, and which parts of the file an index made it read) to the
# error stream.
profile_wanted <- function() isTRUE(getOption("Nivostra.profile", FALSE))

# Runs a native routine on its request (for an already checked file). A
# failed call signals a "nivostra_error" whose message names the file and
# gives the lines that say why; any other error gets the path added, so the
# user sees which file failed.
call_on_file <- function(routine, request) {
  # A request that fails to build fails before the call, as it is.
  force(request)
  load_progress_bars()
  result <- tryCatch(.Call(routine, request), error = function(e) {
    if (inherits(e, "nivostra_error")) stop(e)
    stop(sprintf("%s: '%s'", conditionMessage(e), redact_location(request$path)),
         call. = FALSE)
  })
  stop_if_remote_changed(request$path)
  result
}
