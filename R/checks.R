# Argument checks shared by the bam_ functions. Each returns the value in the
# form the native routines take, or stops with a message naming the argument.

check_bam_file <- function(file) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    stop("`file` must be a single path to a BAM file", call. = FALSE)
  }
  path <- path.expand(file)
  if (!file.exists(path)) {
    stop(sprintf("BAM file '%s' does not exist", file), call. = FALSE)
  }
  if (dir.exists(path)) {
    stop(sprintf("BAM file '%s' is a directory", file), call. = FALSE)
  }
  if (file.access(path, 4L) != 0L) {
    stop(sprintf("BAM file '%s' is not readable", file), call. = FALSE)
  }
  path
}

check_threads <- function(threads) {
  if (!is.numeric(threads) || length(threads) != 1L || is.na(threads) ||
      threads < 1 || threads != round(threads) || threads > .Machine$integer.max) {
    stop("`threads` must be a single whole number of at least 1", call. = FALSE)
  }
  as.integer(threads)
}

# A filter made by bam_filter(), or an Rsamtools flag or ScanBamParam to
# convert into one; `caller` names the bam_ function it is for, if known.
check_filter <- function(filter, caller = NULL) {
  if (methods::is(filter, "ScanBamParam")) {
    return(scan_bam_param_filter(filter, caller))
  }
  if (is.numeric(filter) && identical(names(filter), c("keep0", "keep1"))) {
    return(as_bam_filter(filter))
  }
  if (!inherits(filter, "nivostra_filter")) {
    stop("`filter` must be made by bam_filter(), or be a scanBamFlag() value ",
         "or a ScanBamParam (package Rsamtools)", call. = FALSE)
  }
  filter
}

# The name of the bam_ function of `call` ("bam_count" for a call of
# bam_count()), or NULL.
bam_function_name <- function(call) {
  if (is.null(call) || !is.call(call)) return(NULL)
  name <- sub("^.*::", "", paste(deparse(call[[1L]]), collapse = ""))
  if (grepl("^bam_[a-z_]+$", name)) name else NULL
}

check_flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    stop(sprintf("`%s` must be TRUE or FALSE", name), call. = FALSE)
  }
  value
}

check_count <- function(value, name, min = 0, max = .Machine$integer.max) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) ||
      value != round(value) || value < min || value > max) {
    stop(sprintf("`%s` must be a single whole number from %s to %s", name,
                 format(min), format(max)), call. = FALSE)
  }
  as.integer(value)
}

# The reference FASTA files of CRAM input: NULL (none given), or one path
# per file (one given for all is repeated), as a list.
check_reference <- function(reference, n_files = 1L) {
  if (is.null(reference)) return(NULL)
  if (!is.character(reference) || !(length(reference) %in% c(1L, n_files)) ||
      anyNA(reference) || !all(nzchar(reference))) {
    stop("`reference` must be NULL or the path of a FASTA file (indexed by ",
         "samtools faidx): one for every file, or one per file", call. = FALSE)
  }
  paths <- path.expand(unname(reference))
  absent <- !file.exists(paths) | dir.exists(paths)
  if (any(absent)) {
    stop(sprintf("`reference` file '%s' does not exist", reference[absent][1L]),
         call. = FALSE)
  }
  rep_len(as.list(paths), n_files)
}

# The reference of one file, or NULL.
one_reference <- function(references) if (is.null(references)) NULL else references[[1L]]

# A result that carries its call's diagnostic lines (asked for with
# `verbose`): says them as one message, and returns the result without them.
say_diagnostics <- function(result) {
  lines <- attr(result, "diagnostics", exact = TRUE)
  if (is.null(lines)) return(result)
  attr(result, "diagnostics") <- NULL
  if (length(lines) > 0L) message(paste(lines, collapse = "\n"))
  result
}
