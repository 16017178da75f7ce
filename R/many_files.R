# Several BAM files in one call. A bam_ function that reads a file begins with
#
#   files <- bam_files(file)
#   if (several_files(files)) return(for_each_file(files, <itself>, threads,
#                                    BPPARAM, on_error, <combine>, <its options>))
#
# and the rest of its body handles one path, as before. for_each_file() calls
# the function once per file through BiocParallel with a share of the thread
# budget, turns a failure into an error that names the file (or keeps it in
# the result), and `combine` makes the result for all files.

# The paths in `file` (a character vector, an Rsamtools BamFile or
# BamFileList) and the sample label of each. A BamFile's index is taken by
# index_arguments() for calls with regions; its yieldSize is refused by functions
# that return `records`, where reading in chunks would return only the
# first chunk, and has no effect on the others, whose results over the
# whole file are what summing the chunks would give.
bam_files <- function(file, records = FALSE, caller = NULL) {
  if (methods::is(file, "BamFileList")) {
    bam_file_objects <- lapply(seq_along(file), function(i) file[[i]])
    paths <- vapply(bam_file_objects, function(f) f$path, "")
    given <- names(file)
    if (records) lapply(bam_file_objects, refuse_yield_size)
    lapply(bam_file_objects, refuse_bam_file_parts, caller)
  } else if (methods::is(file, "BamFile")) {
    paths <- file$path
    given <- NULL
    if (records) refuse_yield_size(file)
    refuse_bam_file_parts(file, caller)
  } else if (is.character(file)) {
    paths <- unname(file)
    given <- names(file)
  } else {
    stop("`file` must be paths to BAM files (a character vector), ",
         "or an Rsamtools BamFile or BamFileList", call. = FALSE)
  }
  if (length(paths) == 0L) {
    stop("`file` must name at least one BAM file", call. = FALSE)
  }
  if (anyNA(paths) || !all(nzchar(paths))) {
    stop("`file` must not hold missing or empty paths", call. = FALSE)
  }
  list(paths = paths, labels = sample_labels(paths, given))
}

several_files <- function(files) length(files$paths) > 1L

refuse_yield_size <- function(bam_file) {
  size <- Rsamtools::yieldSize(bam_file)
  if (!is.na(size)) {
    stop(sprintf("`file` is a BamFile with yieldSize = %s, ", format(size, scientific = FALSE)),
         "but every record is returned in one call, not in chunks; use BamFile() without ",
         "yieldSize (or select records with `regions` and `filter`)", call. = FALSE)
  }
}

# Counts as integers, as count assays are, unless one is beyond the
# integers of R (2^31 - 1), when they stay doubles.
integer_counts <- function(counts) {
  if (all(is.na(counts) | counts <= .Machine$integer.max)) storage.mode(counts) <- "integer"
  counts
}

# Names given in `file` label their files; files without a name are
# labelled by their file names without extension. Repeated labels are made
# unique with "_1", "_2", ... in file order, the given names first, so that a
# given name is kept where it first occurs.
sample_labels <- function(paths, given) {
  if (is.null(given)) given <- character(length(paths))
  given[is.na(given)] <- ""
  named <- nzchar(given)
  base <- basename(paths)
  derived <- sub("\\.[[:alnum:]]+$", "", base)
  derived[!nzchar(derived)] <- base[!nzchar(derived)]
  labels <- ifelse(named, given, derived)
  order <- c(which(named), which(!named))
  labels[order] <- make.unique(labels[order], sep = "_")
  labels
}

# Threads for each file: the budget `threads` shared by the workers that can
# run at once (no more than there are files), at least one each.
per_file_threads <- function(threads, workers, n_files) {
  max(1L, threads %/% max(1L, min(workers, n_files)))
}

# Runs fun(path, threads = <share>, ..., <per_file[[name]][[i]]>) for every
# file through BPPARAM and returns combine(results), where results is the
# list of per-file values named by the sample labels. With on_error "stop" a
# failed file stops the call with an error that names it; with "continue" its
# element of `results` is that error (a "nivostra_file_error" condition).
for_each_file <- function(files, fun, threads, BPPARAM, on_error, combine, ...,
                          per_file = list()) {
  on_error <- check_on_error(on_error)
  check_bpparam(BPPARAM)
  threads <- check_threads(threads)
  share <- per_file_threads(threads, BiocParallel::bpnworkers(BPPARAM),
                            length(files$paths))
  # With several files the progress shown is BiocParallel's bar of files
  # done; the bars of the bytes of each file would get in its way.
  files_bar <- progress_wanted() && several_files(files)
  if (files_bar) BiocParallel::bpprogressbar(BPPARAM) <- TRUE
  results <- BiocParallel::bptry(BiocParallel::bplapply(
    seq_along(files$paths), run_on_file, paths = files$paths,
    labels = files$labels, fun = fun, threads = share, args = list(...),
    per_file = per_file, file_progress = !files_bar, profile = profile_wanted(),
    BPPARAM = BPPARAM))
  results <- Map(file_result, results, files$paths, files$labels)
  names(results) <- files$labels
  failed <- failed_files(results)
  if (any(failed) && on_error == "stop") stop_for_failures(results[failed])
  if (any(failed)) warn_failures(results[failed], length(results))
  combine(results)
}

# The worker's part: one file, with every error returned as a value so that
# the other files go on and the caller decides, and warnings that say which
# file they are about. The caller's profile option holds in the worker too.
run_on_file <- function(i, paths, labels, fun, threads, args, per_file,
                        file_progress = TRUE, profile = FALSE) {
  old <- options(Nivostra.profile = profile)
  if (!file_progress) old <- c(old, options(Nivostra.progress = FALSE))
  on.exit(options(old))
  own <- lapply(per_file, `[[`, i)
  name_warning <- function(w) {
    warning(sprintf("file '%s' (sample '%s'): %s", paths[[i]], labels[[i]],
                    conditionMessage(w)), call. = FALSE)
    invokeRestart("muffleWarning")
  }
  tryCatch(withCallingHandlers(
    do.call(fun, c(list(paths[[i]], threads = threads), args, own)),
    warning = name_warning), error = function(e) e)
}

# A per-file value, or the error of that file as a "nivostra_file_error"
# that keeps the original condition's classes and fields; `path` becomes the
# BAM file's (an error about an output keeps its own in `parent`). Errors
# that BiocParallel itself reports (a worker that died) are named the same
# way.
file_result <- function(value, path, label) {
  if (!inherits(value, c("error", "bperror"))) return(value)
  message <- sprintf("file '%s' (sample '%s') failed: %s", path, label,
                     conditionMessage(value))
  inner <- setdiff(class(value), c("error", "condition"))
  condition <- unclass(value)
  condition$message <- message
  condition$call <- NULL
  condition$path <- path
  condition$sample <- label
  condition$parent <- value
  structure(condition, class = c("nivostra_file_error", inner, "error", "condition"))
}

stop_for_failures <- function(failures) {
  first <- failures[[1L]]
  if (length(failures) > 1L) {
    first$message <- sprintf("%s\n(%d more files failed: %s)", first$message,
                             length(failures) - 1L,
                             paste0("'", names(failures)[-1L], "'", collapse = ", "))
  }
  stop(first)
}

warn_failures <- function(failures, n_files) {
  warning(sprintf("%d of %d files failed; their errors are kept in the ", length(failures),
                  n_files),
          "result (see the help page):\n",
          paste(vapply(failures, conditionMessage, ""), collapse = "\n"), call. = FALSE)
}

# As the native routines decide for the bar of one file's bytes.
progress_wanted <- function() {
  isTRUE(getOption("Nivostra.progress", interactive()))
}

check_on_error <- function(on_error) {
  choices <- c("stop", "continue")
  if (identical(on_error, choices)) return("stop")
  if (!is.character(on_error) || length(on_error) != 1L || !on_error %in% choices) {
    stop("`on_error` must be \"stop\" or \"continue\"", call. = FALSE)
  }
  on_error
}

check_bpparam <- function(BPPARAM) {
  if (!methods::is(BPPARAM, "BiocParallelParam")) {
    stop("`BPPARAM` must be a BiocParallel back-end, such as ",
         "SerialParam() or MulticoreParam(2)", call. = FALSE)
  }
  BPPARAM
}

# ---- Combining the per-file results ------------------------------------

failed_files <- function(results) {
  vapply(results, inherits, logical(1), "nivostra_file_error")
}

# Errors of the failed files as the attribute "errors" (a named list), when
# there are any.
with_errors <- function(value, results) {
  failed <- failed_files(results)
  if (any(failed)) attr(value, "errors") <- results[failed]
  value
}

# One long data frame: a leading factor column `sample` (levels in file
# order), then the columns of each file's data frame.
bind_samples <- function(results) {
  labels <- names(results)
  ok <- results[!failed_files(results)]
  sample <- factor(rep(names(ok), vapply(ok, nrow, integer(1))), levels = labels)
  rows <- do.call(rbind, c(unname(ok), list(make.row.names = FALSE)))
  if (is.null(rows)) rows <- data.frame()
  with_errors(cbind(data.frame(sample = sample), rows), results)
}

# A named list of the per-file results; a failed file's element is its error.
as_named_list <- function(results) results

# Output paths as a character vector named by sample, NA for failed files.
written_paths <- function(results) {
  paths <- vapply(results, function(x) if (is.character(x)) x else NA_character_, "")
  with_errors(paths, results)
}

# Counts of several files: a matrix with one row per reference of any of the
# files (in the order they first appear, the unmapped row "*" last) and one
# column per sample, 0 where a file lacks the reference and NA for a failed
# file; or, with as_se, a SummarizedExperiment whose rowRanges are the
# references at full length (the unmapped row "*" goes to colData as
# `unmapped`).
count_table <- function(results, as_se = FALSE, paths = NULL) {
  ok <- results[!failed_files(results)]
  if (length(ok) == 0L) {
    stop("every file failed; there are no counts to combine", call. = FALSE)
  }
  tables <- lapply(ok, function(table) table[, c("seqnames", "seqlength")])
  same <- all(vapply(tables, identical, logical(1), tables[[1L]]))
  rows <- if (same) tables[[1L]] else reference_union(tables)
  counts <- matrix(NA_real_, nrow(rows), length(results),
                   dimnames = list(rows$seqnames, names(results)))
  for (label in names(ok)) {
    at <- if (same) seq_len(nrow(rows)) else match(ok[[label]]$seqnames, rows$seqnames)
    counts[, label] <- 0
    counts[at, label] <- ok[[label]]$count
  }
  if (!as_se) return(with_errors(counts, results))
  with_errors(count_experiment(counts, rows, paths), results)
}

# The references of several files' count tables, each once, in the order
# they first appear, the unmapped row last. A name must name one reference:
# it may not repeat within a file nor have two lengths.
reference_union <- function(tables) {
  for (label in names(tables)) {
    repeated <- anyDuplicated(tables[[label]]$seqnames)
    if (repeated) {
      stop(sprintf("the references of sample '%s' repeat a name ('%s'), ", label,
                   tables[[label]]$seqnames[repeated]),
           "so its counts cannot be matched with those of the other files", call. = FALSE)
    }
  }
  all <- do.call(rbind, unname(tables))
  distinct <- unique(all)
  twice <- anyDuplicated(distinct$seqnames)
  if (twice) {
    name <- distinct$seqnames[twice]
    stop(sprintf("reference '%s' has different lengths in the files (%s)", name,
                 toString(distinct$seqlength[distinct$seqnames == name])), call. = FALSE)
  }
  unmapped <- distinct$seqnames == "*" & is.na(distinct$seqlength)
  rows <- rbind(distinct[!unmapped, ], distinct[unmapped, ])
  row.names(rows) <- NULL
  rows
}

count_experiment <- function(counts, rows, paths) {
  for (package in c("SummarizedExperiment", "GenomicRanges")) {
    if (!requireNamespace(package, quietly = TRUE)) {
      stop(sprintf("`as_se = TRUE` needs the %s package", package), call. = FALSE)
    }
  }
  unmapped <- rows$seqnames == "*" & is.na(rows$seqlength)
  refs <- rows[!unmapped, ]
  ranges <- GenomicRanges::GRanges(
    factor(refs$seqnames, levels = refs$seqnames),
    IRanges::IRanges(start = rep(1L, nrow(refs)), end = refs$seqlength),
    seqlengths = stats::setNames(refs$seqlength, refs$seqnames))
  names(ranges) <- refs$seqnames
  columns <- S4Vectors::DataFrame(sample = colnames(counts), row.names = colnames(counts))
  if (!is.null(paths)) columns$path <- unname(paths)
  if (any(unmapped)) columns$unmapped <- unname(counts[unmapped, ])
  SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = integer_counts(counts[!unmapped, , drop = FALSE])),
    rowRanges = ranges, colData = columns)
}
