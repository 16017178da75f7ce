# The index of a call with regions (BAI or CSI beside a BAM file, .crai
# beside a CRAM file): where it is, and whether to use it. The request
# carries both ("index": the path, "" for none; "use_index": NA,
# TRUE or FALSE); the native side decides, reads the index and checks it.

check_use_index <- function(use_index) {
  if (!is.logical(use_index) || length(use_index) != 1L) {
    stop("`use_index` must be NA (use the index when it pays), TRUE or FALSE",
         call. = FALSE)
  }
  use_index
}

# One index per file: the path given (NA: look beside the file). `index`
# may be NULL, paths (one per file), or an Rsamtools BamFile or BamFileList
# whose index is taken; a BamFile given as `file` brings its own index.
index_arguments <- function(index, file, files) {
  n <- length(files$paths)
  if (is.null(index)) {
    if (methods::is(file, "BamFile") || methods::is(file, "BamFileList")) {
      return(bam_file_indexes(file, n))
    }
    return(rep(NA_character_, n))
  }
  if (methods::is(index, "BamFile") || methods::is(index, "BamFileList")) {
    index <- bam_file_indexes(index, n)
  }
  if (!is.character(index) || !length(index) %in% c(1L, n) ||
      !all(is.na(index) | nzchar(index))) {
    stop("`index` must be NULL, the path of a BAM index (one per file), ",
         "or an Rsamtools BamFile or BamFileList", call. = FALSE)
  }
  unname(rep_len(index, n))
}

bam_file_indexes <- function(bam_files, n) {
  objects <- if (methods::is(bam_files, "BamFileList")) {
    lapply(seq_along(bam_files), function(i) bam_files[[i]])
  } else {
    list(bam_files)
  }
  if (!length(objects) %in% c(1L, n)) {
    stop("`index` must hold one BamFile per file", call. = FALSE)
  }
  indexes <- vapply(objects, function(f) {
    i <- Rsamtools::index(f)
    if (length(i) == 1L && !is.na(i) && !identical(i, f$path)) i else NA_character_
  }, "")
  rep_len(indexes, n)
}

# Whether the file at `path` is CRAM (its first bytes say so; a remote
# file's name), whose index is a .crai instead of a BAI or CSI file.
is_cram_file <- function(path) {
  if (is_remote(path)) return(grepl("\\.cram$", sub("\\?.*$", "", path), ignore.case = TRUE))
  head <- tryCatch(readBin(path, "raw", 4L), error = function(e) raw())
  identical(head, charToRaw("CRAM"))
}

# Where an index of `path` is looked for, in this order.
index_candidates <- function(path) {
  if (is_cram_file(path)) return(paste0(path, ".crai"))
  unique(c(paste0(path, ".bai"), paste0(path, ".csi"),
           if (grepl("\\.bam$", path)) sub("\\.bam$", ".bai", path)))
}

# The index to use for `path`: the one given (which must exist), else the
# first candidate that exists, else "".
find_bam_index <- function(path, given = NA_character_) {
  if (is_remote(path)) return(remote_bam_index(path, given))
  if (!is.na(given)) {
    if (!file.exists(given)) {
      stop(sprintf("%s index not found: '%s' (given as `index`)",
                   if (is_cram_file(path)) "CRAM" else "BAM", given), call. = FALSE)
    }
    return(given)
  }
  found <- Filter(file.exists, index_candidates(path))
  if (length(found) > 0L) found[[1L]] else ""
}

# The index settings of one file's request (no_index without regions). With
# use_index = TRUE a missing index is an error that says where it was
# looked for.
index_settings <- function(region_list, path, index, use_index) {
  if (length(region_list$seqnames) == 0L) return(no_index)
  found <- if (isFALSE(use_index)) "" else find_bam_index(path, index)
  if (isTRUE(use_index) && !nzchar(found)) {
    kind <- if (is_cram_file(path)) "CRAM index (.crai)" else "BAM index"
    stop(sprintf("no %s found for '%s' (looked for %s); ", kind, redact_location(path),
                 toString(sprintf("'%s'", redact_location(index_candidates(path))))),
         "make one with `samtools index`, or use `use_index = NA` to read the whole file",
         call. = FALSE)
  }
  list(index = found, use_index = use_index)
}
