#' Write the coverage of a BAM file to a bigWig file
#'
#' Computes the per-base coverage of a BAM file, as \code{\link{bam_coverage}}
#' does, and writes it straight to a bigWig file without building R objects:
#' one bedGraph interval per run of positive depth (bases of depth 0 are left
#' out), every reference of the BAM header in the file's chromosome list, in
#' header order and with its length, and zoom levels (pre-computed summaries
#' at coarser resolutions that genome browsers and
#' \code{rtracklayer::summary()} read) built from the same runs. Blocks are
#' compressed with zlib, in parallel when \code{parallel_compress} is
#' \code{TRUE}; the file is the same either way.
#'
#' The whole file's coverage is held in memory as runs until the bigWig file
#' is written. The bigWig file is written under a temporary name (a hidden
#' file beginning with \code{.} and the name of \code{out}, in the same
#' directory) and renamed to \code{out} only once it is complete, so a
#' write that fails (a full disk, a quota) or is interrupted leaves no
#' partial file, and an existing file at \code{out} stays as it was. When
#' \code{out} is a link, the file it points to is replaced. An \code{out}
#' that exists and is neither a regular file nor a directory (a device such
#' as \code{/dev/null}, a FIFO) is written in place and never removed. The
#' input BAM file itself is never overwritten, even when \code{out} reaches
#' it through another path or a link.
#'
#' @inheritParams bam_mapq
#' @inheritSection bam_mapq Several files
#' @param out Path of the bigWig file to write, or an existing directory, in
#'   which the file is named after the sample (\code{"<sample>.bw"}). For
#'   several files, one path per file, or one existing directory. With
#'   \code{on_error = "stop"} a failing file leaves no file of its own, while
#'   the files already written for other samples stay.
#' @param zoom_levels Largest number of zoom levels, from 0 (none) to 16.
#'   Fewer are written when the references are too short for coarser levels
#'   or a coarser level would not be smaller.
#' @param compress_level zlib compression level, from 1 (fastest) to 9. The
#'   default 1 writes several times faster than zlib's usual 6, for files
#'   about a tenth larger; levels above 6 are slower still and hardly
#'   smaller on coverage data.
#' @param parallel_compress If \code{TRUE}, blocks are compressed with
#'   \code{threads} threads.
#' @param overwrite If \code{FALSE}, an existing file at \code{out} is an
#'   error; if \code{TRUE}, it is replaced.
#' @param verbose If \code{TRUE}, the time taken by each stage is reported on
#'   the standard error stream.
#' @return The path of the bigWig file, invisibly. For several files, the
#'   paths, named by sample (\code{NA} for a file that failed with
#'   \code{on_error = "continue"}).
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
#' # several files into one directory, named after the samples
#' dir <- tempfile()
#' dir.create(dir)
#' bam_coverage_bigwig(c(a = bam, b = bam), dir, threads = 2)
#' unlink(dir, recursive = TRUE)
#' @export
bam_coverage_bigwig <- function(file, out, threads = default_threads(),
                                filter = bam_filter(), zoom_levels = 10L,
                                compress_level = 1L, parallel_compress = TRUE,
                                overwrite = FALSE, verbose = FALSE,
                                BPPARAM = SerialParam(),
                                on_error = c("stop", "continue")) {
  files <- bam_files(file)
  outs <- bigwig_outputs(out, files$labels)
  threads <- check_threads(threads)
  filter <- check_filter(filter)
  zoom_levels <- check_count(zoom_levels, "zoom_levels", 0, 16)
  compress_level <- check_count(compress_level, "compress_level", 1, 9)
  parallel_compress <- check_flag(parallel_compress, "parallel_compress")
  overwrite <- check_flag(overwrite, "overwrite")
  verbose <- check_flag(verbose, "verbose")
  if (several_files(files)) {
    if (!overwrite && identical(check_on_error(on_error), "stop")) refuse_existing(outs)
    return(invisible(for_each_file(
      files, bam_coverage_bigwig, threads, BPPARAM, on_error, written_paths,
      filter = filter, zoom_levels = zoom_levels, compress_level = compress_level,
      parallel_compress = parallel_compress, overwrite = overwrite,
      verbose = verbose, per_file = list(out = outs))))
  }
  path <- check_bam_file(files$paths)
  out <- outs
  out_path <- path.expand(out)
  if (!overwrite && file.exists(out_path) && !dir.exists(out_path)) {
    stop(sprintf("bigWig file '%s' already exists; use overwrite = TRUE to replace it",
                 out), call. = FALSE)
  }
  written <- call_on_file(path, `_Nivostra_bam_coverage_bigwig_cpp`, out_path,
                          threads, filter$min_mapq, filter$required_flags,
                          filter$excluded_flags, zoom_levels, compress_level,
                          as.integer(parallel_compress), as.integer(verbose))
  invisible(written)
}

# One output path per file: `out` itself, or files named after the samples
# in the directory `out`.
bigwig_outputs <- function(out, labels) {
  paths <- is.character(out) && !anyNA(out) && all(nzchar(out))
  if (length(labels) == 1L && !(paths && length(out) == 1L)) {
    stop("`out` must be a single path for the bigWig file", call. = FALSE)
  }
  if (!paths || !(length(out) %in% c(1L, length(labels)))) {
    stop(paste("`out` must be one path per BAM file for the bigWig files,",
               "or one existing directory"), call. = FALSE)
  }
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

refuse_existing <- function(outs) {
  existing <- outs[file.exists(outs) & !dir.exists(outs)]
  if (length(existing) > 0L) {
    stop(sprintf("bigWig file(s) %s already exist; use overwrite = TRUE to replace them",
                 paste0("'", existing, "'", collapse = ", ")), call. = FALSE)
  }
}
