#' Write the selected records of a BAM, CRAM or SAM file to a BAM file
#'
#' Writes the records of \code{file} that pass \code{filter}, overlap
#' \code{regions} (when given) and carry one of \code{names} (when given) to
#' a new BAM file: each record once, even when it overlaps several regions,
#' in the order of the input, byte for byte as the input holds it (CRAM and
#' SAM records as htslib decodes them). The header is the input's, with one
#' \code{@PG} line added that names the package, its version and the call.
#' With \code{regions} the input's BAM index is used when it reads less than
#' half of the file (\code{use_index}), as in every function of the package;
#' the records written are the same either way.
#'
#' The file is compressed in BGZF blocks of at most 64 KiB by
#' \code{threads} threads (libdeflate at \code{level}); the bytes do not
#' depend on the number of threads. The index is built while the records are
#' written, so the file is read once (twice with \code{mates = TRUE}); it
#' needs records sorted by coordinate, otherwise the call fails (use
#' \code{index = FALSE}). The BAM file and its index are written under
#' temporary names in the destination's directory and renamed only once
#' complete, so a write that fails (a full disk, a missing or read-only
#' directory) or is interrupted leaves no partial file, and existing files
#' stay as they were.
#'
#' @inheritParams bam_count
#' @inheritSection bam_mapq Several files
#' @param destination Path of the BAM file to write. For several files, one
#'   path per file, or one existing directory, in which each file is named
#'   after its sample (\code{"<sample>.bam"}). It may not be \code{file}
#'   itself.
#' @param regions \code{NULL} (every record), or regions in any form that
#'   \code{\link{bam_count}} takes (text such as \code{"chr1:1-1,000"}, a data
#'   frame, a \code{GRanges}; strands are ignored): the records that overlap
#'   one of them (as \code{samtools view -L}) are written, each once.
#' @param filter A \code{\link{bam_filter}} selecting the records written.
#' @param names \code{NULL} (every name), or a character vector of read
#'   names: only records with one of them are written (as
#'   \code{samtools view -N}).
#' @param mates If \code{TRUE}, the primary records of the other segment of
#'   every selected paired record are written too, wherever they lie in the
#'   file (a second pass over the whole file finds them).
#' @param index \code{TRUE} or \code{"bai"}: write a BAI index to
#'   \code{"<destination>.bai"}; \code{"csi"}: a CSI index (min_shift 14,
#'   depth 5, deeper for references longer than 512 Mbp) to
#'   \code{"<destination>.csi"}; \code{FALSE}: none.
#' @param level Compression level, from 0 (stored, no compression) to 12; 6
#'   is the level samtools uses, 1 writes several times faster for files
#'   about 15 percent larger.
#' @param overwrite If \code{FALSE}, an existing BAM file (or index) at the
#'   destination is an error; if \code{TRUE}, it is replaced.
#' @param input_index The BAM index of \code{file}, as \code{index} of
#'   \code{\link{bam_count}}: \code{NULL} looks beside the file.
#' @return The path of the BAM file, invisibly, with the attributes
#'   \code{"records"} (the number of records written) and \code{"index"}
#'   (the path of the index, \code{NA} without one). For several files, the
#'   paths named by sample (\code{NA} for a file that failed with
#'   \code{on_error = "continue"}).
#' @seealso \code{\link{bam_filter}}, \code{\link{bam_read}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' out <- tempfile(fileext = ".bam")
#' # properly paired reads of MAPQ 30 or more in two regions, indexed
#' bam_write(bam, out, regions = c("chr1:1-5,000", "chr2:1-2,000"),
#'           filter = bam_filter(min_mapq = 30, proper_pair = TRUE), threads = 2)
#' bam_count(out, threads = 2)
#' file.exists(paste0(out, ".bai"))
#' unlink(c(out, paste0(out, ".bai")))
#' @export
bam_write <- function(file, destination, regions = NULL, filter = bam_filter(), names = NULL,
                      mates = FALSE, index = TRUE, level = 6L, threads = default_threads(),
                      overwrite = FALSE, reference = NULL, use_index = NA,
                      input_index = NULL, BPPARAM = SerialParam(),
                      on_error = c("stop", "continue")) {
  args <- bam_arguments(file, reference, threads, filter, regions, input_index, use_index)
  destinations <- bam_outputs(destination, args$files$labels)
  index <- check_output_index(index)
  options <- list(overwrite = check_flag(overwrite, "overwrite"),
                  names = check_read_names(names), mates = check_flag(mates, "mates"),
                  output_index = index, level = check_count(level, "level", 0, 12),
                  version = as.character(utils::packageVersion("Nivostra")),
                  command_line = command_line_of(sys.call()))
  if (!options$overwrite) refuse_existing_bam(destinations, index)
  if (several_files(args$files)) {
    return(invisible(for_each_file(
      args$files, write_one_bam, args$threads, BPPARAM, on_error, written_paths,
      regions = regions, use_index = args$use_index, filter = args$filter,
      options = options, per_file = per_file_arguments(args, destination = destinations))))
  }
  invisible(write_one_bam(args$files$paths, args$threads, regions, args$use_index,
                          args$filter, options, destinations, args$indexes[[1L]],
                          one_reference(args$references)))
}

# One file: its request, the routine, and the path with what was written.
write_one_bam <- function(path, threads, regions, use_index, filter, options, destination,
                          index, reference) {
  args <- bam_arguments(path, reference, threads, filter, regions, index, use_index)
  request <- do.call(file_request, c(list(args), options,
                                     list(destination = path.expand(destination))))
  written <- call_on_file(`_Nivostra_bam_write_cpp`, request)
  structure(destination, records = written$records,
            index = if (nzchar(written$index)) written$index else NA_character_)
}

# One output path per file: `destination` itself, or for several files,
# "<sample>.bam" in the directory `destination`, or one path each.
bam_outputs <- function(destination, labels) {
  paths <- is.character(destination) && !anyNA(destination) && all(nzchar(destination))
  if (length(labels) == 1L) {
    if (!paths || length(destination) != 1L) {
      stop("`destination` must be a single path for the BAM file", call. = FALSE)
    }
    return(unname(destination))
  }
  if (paths && length(destination) == 1L && dir.exists(path.expand(destination))) {
    unsafe <- labels[grepl("/", labels, fixed = TRUE) | labels %in% c(".", "..")]
    if (length(unsafe) > 0L) {
      stop(sprintf("sample names cannot name files in `destination`: %s",
                   paste0("'", unsafe, "'", collapse = ", ")), call. = FALSE)
    }
    return(file.path(destination, paste0(labels, ".bam")))
  }
  if (!paths || length(destination) != length(labels)) {
    stop(sprintf("`destination` must be one existing directory or %d paths, one per file",
                 length(labels)), call. = FALSE)
  }
  if (anyDuplicated(normalizePath(path.expand(destination), mustWork = FALSE))) {
    stop("`destination` names the same BAM file more than once", call. = FALSE)
  }
  unname(destination)
}

refuse_existing_bam <- function(destinations, index) {
  targets <- path.expand(destinations)
  if (index != "none") targets <- c(targets, paste0(targets, ".", index))
  existing <- targets[file.exists(targets) & !dir.exists(targets)]
  if (length(existing) > 0L) {
    stop(sprintf("BAM file '%s' already exists; use overwrite = TRUE to replace it",
                 existing[1L]), call. = FALSE)
  }
}

check_read_names <- function(names) {
  if (is.null(names)) return(NULL)
  if (!is.character(names) || anyNA(names)) {
    stop("`names` must be NULL or a character vector of read names without NA",
         call. = FALSE)
  }
  unique(unname(names))
}

check_output_index <- function(index) {
  if (isTRUE(index)) return("bai")
  if (isFALSE(index)) return("none")
  if (is.character(index) && length(index) == 1L && index %in% c("bai", "csi")) return(index)
  stop("`index` must be TRUE, FALSE, \"bai\" or \"csi\"", call. = FALSE)
}

# The call as one line for the @PG header line (no tabs or line breaks).
command_line_of <- function(call) {
  text <- paste(deparse(call, width.cutoff = 500L), collapse = " ")
  gsub("[\t\r\n]+", " ", text)
}
