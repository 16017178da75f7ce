#' Write the coverage of a BAM, CRAM or SAM file to a bigWig file
#'
#' Computes the per-base coverage of a BAM, CRAM or SAM file, as \code{\link{bam_coverage}}
#' does, and writes it straight to a bigWig file without building R objects:
#' one bedGraph interval per run of positive depth (bases of depth 0 are left
#' out unless \code{zeros = TRUE}), every reference of the BAM header in the file's chromosome list, in
#' header order and with its length, and zoom levels (pre-computed summaries
#' at coarser resolutions that genome browsers and
#' \code{rtracklayer::summary()} read) built from the same runs. Blocks are
#' compressed into zlib streams (by libdeflate), in parallel when
#' \code{parallel_compress} is \code{TRUE}; the file is the same either way.
#'
#' On a file whose records come in reference order (sorted by coordinate),
#' each reference is written while the pass reads the next ones: its
#' intervals, zoom records and compressed blocks are made by threads of the
#' writer's own beside the reader's (one writer thread at \code{threads = 1},
#' a second one that sorts the next reference above that), so that little
#' is left once the file has been read. Tracks with \code{normalize = "cpm"}
#' or \code{bin_size} above 1, whose values need the whole pass, are written
#' after it, and so is a file whose records go back to a reference already
#' written, after a second pass; the file is the same either way. The
#' coverage runs are held in memory until the bigWig file is complete (the
#' zoom levels summarise all of them). The bigWig file is written under a temporary name (a hidden
#' file beginning with \code{.} and the name of \code{out}, in the same
#' directory) and renamed to \code{out} only once it is complete, so a
#' write that fails (a full disk, a quota) or is interrupted leaves no
#' partial file, and an existing file at \code{out} stays as it was. A
#' symbolic link at \code{out} is never followed, whatever it points to (a
#' file, nothing, a directory): it counts as an existing file, and with
#' \code{overwrite = TRUE} the link itself is replaced by the bigWig file,
#' so that nothing is written anywhere but at \code{out}. An \code{out}
#' that exists and is neither a regular file, a link nor a directory (a
#' device such as \code{/dev/null}, a FIFO) is written in place and never
#' removed. The input BAM file itself is never overwritten, even when
#' \code{out} reaches it through another path or a link.
#'
#' The track arguments (\code{strand}, \code{library_strand},
#' \code{fragments}, \code{fragment_length}, \code{normalize},
#' \code{bin_size}) are those of \code{\link{bam_coverage}}, whose Tracks
#' section describes them; the file holds the values \code{bam_coverage}
#' returns with the same arguments, as single-precision numbers. Several
#' strands, such as \code{strand = c("+", "-")}, write one file each from one
#' pass over the BAM file; the files are written side by side, each with its
#' share of \code{threads} (at least one each), each complete or left as it
#' was (after an interrupt, every one is left as it was). With \code{bin_size} above 1 every stretch of
#' covered bins is written as a fixed-step section (one value per bin) or as
#' bedGraph intervals (one per run of equal bins), whichever is smaller; the
#' shorter last bin of a reference is always a bedGraph interval. Zoom levels
#' are built from the values written.
#'
#' @inheritParams bam_coverage
#' @inheritSection bam_mapq Several files
#' @param out Path of the bigWig file to write. For several files, one path
#'   per file, or one existing directory, in which each file is named after
#'   its sample (\code{"<sample>.bw"}). With
#'   \code{on_error = "stop"} a failing file leaves no file of its own, while
#'   the files already written for other samples stay. With several strands,
#'   one path per strand in the order of \code{strand}, or an existing
#'   directory, in which the files are named \code{"<sample>.plus.bw"},
#'   \code{"<sample>.minus.bw"} and \code{"<sample>.both.bw"}; for several
#'   BAM files with several strands, \code{out} must be a directory.
#' @param zoom_levels Largest number of zoom levels, from 0 (none) to 16.
#'   Fewer are written when the references are too short for coarser levels
#'   or a coarser level would not be smaller.
#' @param compress_level Compression level of the blocks, from 1 (fastest)
#'   to 9. On coverage data the default 1 writes about three times faster
#'   than zlib's usual 6 and makes files as small; 9 is many times slower
#'   still, for files a few percent smaller.
#' @param parallel_compress If \code{TRUE}, blocks are compressed with
#'   \code{threads} threads.
#' @param overwrite If \code{FALSE}, an existing file (or link) at
#'   \code{out} is an error before any work is done, and so is a file that
#'   appears there while the export runs (that file is kept); if
#'   \code{TRUE}, it is replaced. Every warning of the export is raised
#'   before the file is put in place: a warning turned into an error
#'   (\code{options(warn = 2)}, or a handler that stops) leaves the old
#'   file as it was.
#' @param verbose If \code{TRUE}, the time taken by each stage, and any other
#'   line the call wrote, is said with \code{message()} once the call is done
#'   (so \code{suppressMessages()} silences it). Nothing is printed while the
#'   call runs; the lines of a failed call are in its error's
#'   \code{diagnostics}.
#' @param strand \code{"both"}, \code{"+"} or \code{"-"}, or several of them
#'   for one file each (see \code{\link{bam_coverage}}).
#' @param zeros If \code{TRUE}, runs of depth 0 are written too, so that the
#'   file covers every reference from start to end, as
#'   \code{rtracklayer::export.bw()} writes a coverage \code{RleList}. The
#'   default \code{FALSE} leaves them out, which makes a smaller file that
#'   genome browsers draw the same, but the summaries of
#'   \code{rtracklayer::summary()} (and of other bigWig readers) then
#'   average over the covered bases only: the mean of a sparsely covered
#'   region is that of its reads, not the region's, and a region with no
#'   read is \code{NA} rather than 0. Use \code{zeros = TRUE} for such
#'   summaries, or for tools that expect every base.
#' @return The path of the bigWig file (with several strands, the paths),
#'   invisibly. With a normalisation they carry the attributes
#'   \code{"normalize_factor"} (the factor the values were multiplied by;
#'   \code{NA}, with a warning, when \code{"cpm"} found nothing to count and
#'   the files hold no interval) and \code{"normalize_count"} (the count it
#'   came from). For several files, the paths, named by sample (\code{NA} for
#'   a file that failed with \code{on_error = "continue"}): a character
#'   vector, or, with several strands or a normalisation, a list of each
#'   file's result.
#' @seealso \code{\link{bam_coverage}}, \code{\link{bam_filter}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' out <- tempfile(fileext = ".bw")
#' bam_coverage_bigwig(bam, out, threads = 2)
#' file.size(out)
#' # primary alignments with MAPQ of at least 20, no zoom levels
#' bam_coverage_bigwig(bam, out, threads = 2, zoom_levels = 0, overwrite = TRUE,
#'                     filter = bam_filter(min_mapq = 20, secondary = FALSE))
#' if (requireNamespace("rtracklayer", quietly = TRUE)) {
#'   rtracklayer::import.bw(out)
#' }
#' unlink(out)
#' # a track per strand of a dUTP library, per million reads, in bins of 50
#' outs <- tempfile(c("plus", "minus"), fileext = ".bw")
#' written <- bam_coverage_bigwig(bam, outs, threads = 2, strand = c("+", "-"),
#'                                library_strand = "reverse", normalize = "cpm",
#'                                bin_size = 50)
#' attr(written, "normalize_factor")
#' unlink(outs)
#' # several files into one directory, named after the samples
#' dir <- tempfile()
#' dir.create(dir)
#' bam_coverage_bigwig(c(a = bam, b = bam), dir, threads = 2)
#' unlink(dir, recursive = TRUE)
#' @export
bam_coverage_bigwig <- function(file, out, reference = NULL, threads = default_threads(),
                                filter = bam_filter(), zoom_levels = 10L,
                                compress_level = 1L, parallel_compress = TRUE,
                                overwrite = FALSE, verbose = FALSE,
                                BPPARAM = SerialParam(), threads_per_worker = NULL,
                                on_error = c("stop", "continue"), strand = "both",
                                library_strand = "none", fragments = FALSE,
                                fragment_length = NULL, normalize = "none",
                                bin_size = 1L, regions = NULL, index = NULL,
                                use_index = NA, zeros = FALSE) {
  args <- bam_arguments(file, reference, threads, filter, regions, index, use_index)
  check_on_error(on_error)
  track <- check_track_options(strand, library_strand, fragments, fragment_length,
                               normalize, bin_size, several_strands = TRUE)
  outs <- bigwig_track_outputs(out, args$files$labels, strand)
  zoom_levels <- check_count(zoom_levels, "zoom_levels", 0, 16)
  compress_level <- check_count(compress_level, "compress_level", 1, 9)
  parallel_compress <- check_flag(parallel_compress, "parallel_compress")
  overwrite <- check_flag(overwrite, "overwrite")
  verbose <- check_flag(verbose, "verbose")
  zeros <- check_flag(zeros, "zeros")
  if (several_files(args$files)) {
    if (!overwrite && identical(check_on_error(on_error), "stop")) refuse_existing(unlist(outs))
    return(invisible(for_each_file(
      args$files, bam_coverage_bigwig, args$threads, BPPARAM, on_error,
      threads_per_worker = threads_per_worker,
      bigwig_combiner(strand, normalize),
      filter = args$filter, zoom_levels = zoom_levels, compress_level = compress_level,
      parallel_compress = parallel_compress, overwrite = overwrite,
      verbose = verbose, strand = strand, library_strand = library_strand,
      fragments = fragments, fragment_length = fragment_length, normalize = normalize,
      bin_size = bin_size, regions = regions, use_index = args$use_index, zeros = zeros,
      per_file = per_file_arguments(args, out = outs))))
  }
  request <- do.call(file_request, c(list(args), track, verbose = verbose))
  if (!overwrite) refuse_existing_output(outs)
  request <- c(request, list(out = path.expand(outs), zoom_levels = zoom_levels,
                             compress_level = compress_level,
                             parallel_compress = parallel_compress, overwrite = overwrite,
                             zeros = zeros))
  written <- call_on_file(`_Nivostra_coverage_bigwig_cpp`, request)
  invisible(say_diagnostics(written))
}

# One output path per file: `out` itself, or for several files, files named
# after the samples in the directory `out`.
bigwig_outputs <- function(out, labels) {
  paths <- is.character(out) && !anyNA(out) && all(nzchar(out))
  if (length(labels) == 1L && !(paths && length(out) == 1L)) {
    stop("`out` must be a single path for the bigWig file", call. = FALSE)
  }
  if (!paths || !(length(out) %in% c(1L, length(labels)))) {
    stop("`out` must be one path per BAM file for the bigWig files, ",
         "or one existing directory", call. = FALSE)
  }
  if (length(labels) == 1L) return(out)
  if (length(out) == 1L && dir.exists(path.expand(out))) {
    unsafe <- labels[grepl("/", labels, fixed = TRUE) | labels %in% c(".", "..")]
    if (length(unsafe) > 0L) {
      stop(sprintf("sample names cannot name files in `out`: %s",
                   paste0("'", unsafe, "'", collapse = ", ")), call. = FALSE)
    }
    return(file.path(out, paste0(labels, ".bw")))
  }
  if (length(out) != length(labels)) {
    stop(sprintf("`out` must be one existing directory or %d paths, one per BAM file",
                 length(labels)), call. = FALSE)
  }
  repeated <- unique(out[duplicated(normalizePath(out, mustWork = FALSE))])
  if (length(repeated) > 0L) {
    stop(sprintf("`out` names the same bigWig file more than once: %s",
                 paste0("'", repeated, "'", collapse = ", ")), call. = FALSE)
  }
  unname(out)
}

# Several paths per file, or factors per file, need a list.
bigwig_combiner <- function(strand, normalize) {
  if (length(strand) > 1L || !identical(normalize, "none")) written_path_lists else written_paths
}

# Whether something that the export would replace is at each path: a file,
# or a link, whatever it points to (links are replaced, never followed).
output_taken <- function(paths) {
  link <- Sys.readlink(paths)  # "" for no link, NA for no such path
  (file.exists(paths) & !dir.exists(paths)) | (!is.na(link) & nzchar(link))
}

# The check gives the usual message; the export itself never replaces a file
# that appears at `out` meanwhile when overwrite = FALSE.
refuse_existing_output <- function(out) {
  existing <- output_taken(path.expand(out))
  if (any(existing)) {
    stop(sprintf("bigWig file '%s' already exists; use overwrite = TRUE to replace it",
                 out[existing][1]), call. = FALSE)
  }
}

refuse_existing <- function(outs) {
  existing <- outs[output_taken(path.expand(outs))]
  if (length(existing) > 0L) {
    stop(sprintf("bigWig file(s) %s already exist; use overwrite = TRUE to replace them",
                 paste0("'", existing, "'", collapse = ", ")), call. = FALSE)
  }
}

# Output paths as a list named by sample, each as the file's call returned
# them (with its normalisation attributes), NA for failed files.
written_path_lists <- function(results) {
  with_errors(lapply(results, function(x) if (is.character(x)) x else NA_character_), results)
}

# The output paths of each file: as bigwig_outputs() gives them for one
# strand; for several, one distinct path per strand (a character vector for
# one BAM file, a list of them for several).
bigwig_track_outputs <- function(out, labels, strand) {
  if (length(strand) == 1L) return(bigwig_outputs(out, labels))
  in_directory <- is.character(out) && length(out) == 1L && !is.na(out) &&
    dir.exists(path.expand(out))
  if (in_directory) {
    suffix <- c(both = "both", "+" = "plus", "-" = "minus")[strand]
    per_file <- lapply(bigwig_outputs(out, labels),
                       function(path) paste0(sub("\\.bw$", "", path), ".", suffix, ".bw"))
    return(if (length(labels) == 1L) per_file[[1]] else per_file)
  }
  if (length(labels) > 1L) {
    stop("`out` must be one existing directory for several files with several strands",
         call. = FALSE)
  }
  if (!is.character(out) || length(out) != length(strand) || anyNA(out) ||
      !all(nzchar(out))) {
    stop(sprintf("`out` must hold one path per element of `strand` (%d)", length(strand)),
         call. = FALSE)
  }
  if (anyDuplicated(normalizePath(path.expand(out), mustWork = FALSE))) {
    stop("`out` must name a different file for each strand", call. = FALSE)
  }
  unname(out)
}
