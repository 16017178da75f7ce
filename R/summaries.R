#' MAPQ distribution of a BAM, CRAM or SAM file
#'
#' Counts the mapped records of a BAM, CRAM or SAM file by mapping quality. Unmapped
#' records (FLAG 0x4) are never counted.
#'
#' @param file Path to a BAM, CRAM or SAM file (plain or bgzipped; no
#'   index is needed, see \code{index} for when one is used), or several paths:
#'   a character vector (its names, when given, label the samples; otherwise
#'   the file names without extension do, made unique), or an Rsamtools
#'   \code{BamFile} or \code{BamFileList} (whose names label the samples).
#'   A \code{BamFile}'s \code{index} serves calls with \code{regions} (see
#'   \code{index}). Its \code{yieldSize} changes nothing for
#'   functions that summarise the whole file (counts, coverage,
#'   distributions: the result is what summing the chunks would give) and
#'   is refused by those that return records (\code{bam_read()},
#'   \code{bam_galignments()}, \code{bam_galignment_pairs()}), which return
#'   every record in one call. A path may also be a URL (\code{https://},
#'   \code{http://}, \code{s3://}, \code{s3+http://}): see "Remote files" in
#'   \code{\link{bam_remote_files}}.
#' @param reference For CRAM files: the FASTA file of the reference
#'   sequences the file was made with, indexed by \code{samtools faidx} (its
#'   \code{.fai} file beside it); for several files one path for all, or one
#'   per file. \code{NULL} (the default) leaves the search to htslib (the
#'   \code{REF_CACHE} and \code{REF_PATH} environment variables and the
#'   \code{UR} field of the header's \code{@SQ} lines), which never
#'   downloads a reference unless \code{REF_PATH} names a server. A file made
#'   with \code{embed_ref=1} holds its reference and needs none. Not used
#'   for BAM and SAM files.
#' @param threads Number of threads in total; larger values are reduced to
#'   \code{bam_threads()$max_threads}. Results never depend on it. With
#'   several files and \code{W} workers (those of \code{BPPARAM}, or the
#'   number of files if smaller) each file gets \code{max(1, threads \%/\% W)}
#'   threads, so the workers share the budget instead of multiplying it (when
#'   \code{W} exceeds \code{threads}, \code{W} single-threaded files run at
#'   once).
#' @param filter A \code{\link{bam_filter}} selecting the records counted,
#'   or an Rsamtools \code{scanBamFlag()} value or \code{ScanBamParam} (see
#'   \code{\link{as_bam_filter}}).
#' @param BPPARAM For several files, the BiocParallel back-end that runs
#'   them (\code{SerialParam()}, one after another, by default;
#'   \code{MulticoreParam()}, \code{SnowParam()} or \code{BatchtoolsParam()}
#'   to run files at once, on this machine or on a cluster). Not used for one
#'   file.
#' @param threads_per_worker For several files: \code{NULL} (the default)
#'   shares \code{threads} among the workers of this machine, while a job of
#'   a cluster scheduler (\code{BatchtoolsParam(cluster = "slurm")} and the
#'   like) takes the cores of its own allocation (\code{SLURM_CPUS_PER_TASK}
#'   where it runs); a whole number sets the threads of every worker.
#' @param on_error For several files: \code{"stop"} (the default) makes a
#'   failing file fail the whole call, with an error that names the file;
#'   \code{"continue"} keeps the results of the other files and the error of
#'   the failed one (see the section on several files). One file that fails
#'   is always an error.
#' @param regions \code{NULL} (every record), or regions given as for
#'   \code{\link{bam_count}}: only the mapped records that overlap one of
#'   them count, whatever the strands. For the coverage functions the
#'   coverage comes from those records and is 0 outside the regions (in
#'   fragment mode a fragment counts when its record overlaps a region), and
#'   a bigWig file holds the runs inside the regions only.
#' @param index Where the index of a call with \code{regions} is:
#'   \code{NULL} (look for \code{<file>.bai}, \code{<file>.csi}, then
#'   \code{<file without .bam>.bai}, or \code{<file>.crai} for a CRAM
#'   file; a \code{BamFile} given as \code{file} brings its own index), the
#'   path of a BAI, CSI or (for CRAM) \code{.crai} file (one per file for
#'   several files), or an Rsamtools \code{BamFile} or \code{BamFileList}
#'   whose index is taken. Not used without \code{regions}.
#' @param use_index With \code{regions}: \code{NA} (the default) reads only
#'   the parts of the file the index names when they are less than half of
#'   the file, and the whole file otherwise (many regions, or a targeted
#'   library whose reads all lie in them: one parallel pass is faster);
#'   \code{TRUE} always uses the index and fails without a usable one;
#'   \code{FALSE} reads the whole file. Results are the same either way. An
#'   index that cannot be used (older than the file, damaged, made for
#'   another file, pointing outside it, or contradicting its own record
#'   counts) is an error naming the index and the reason with \code{TRUE},
#'   and with \code{NA} a warning and a read of the whole file. A CRAM
#'   file's \code{.crai} is used whenever it passes these checks (each of
#'   its rows must name a container of the file, and each container of
#'   records must have a row). With the option \code{Nivostra.profile} set
#'   to \code{TRUE} the choice (ranges and bytes) is written to the error
#'   stream.
#' @section Several files:
#'   Given several files, the function reads each as it would read one
#'   (through \code{BPPARAM}, with its share of \code{threads}) and combines
#'   the results as its Value section says. An error about one file names the
#'   file and its sample and has the class \code{"nivostra_file_error"} (besides
#'   the classes of the original error, such as \code{"nivostra_error"}), with
#'   the fields \code{path}, \code{sample} and \code{parent} (the original
#'   condition). With \code{on_error = "continue"} a warning lists the failed
#'   files; a list result holds the error condition in place of the file's
#'   result, and a combined result (data frame, matrix, paths) leaves the file
#'   out (no rows, \code{NA}) and keeps the errors, named by sample, in its
#'   attribute \code{"errors"}. Forked workers (\code{MulticoreParam}) can run
#'   several threads each: the library releases its OpenMP threads before a
#'   fork, so a child does not wait for threads it did not inherit.
#' @param split \code{NULL} (one call reads the file), \code{"reference"}
#'   or a window size in bases (such as \code{5e7}): the file is read in
#'   parts, through its index, on the workers of \code{BPPARAM}, and the
#'   parts add up to the same result (see the section Split).
#' @inheritSection bam_split Split
#' @return A data frame of class \code{"nivostra_mapq"} (which
#'   \code{\link[=plot.nivostra_mapq]{plot()}} draws) with the integer column
#'   \code{mapq} (every MAPQ that occurs, ascending) and the double column
#'   \code{count}. For several
#'   files, one long data frame of these columns after a leading factor
#'   column \code{sample} (levels in file order).
#' @seealso \code{\link{bam_fragment_sizes}}, \code{\link{bam_filter}}
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' bam_mapq(bam, threads = 2)
#' bam_mapq(bam, threads = 2, filter = bam_filter(min_mapq = 30, duplicate = FALSE))
#' # the records of two regions only (through an index beside the file when
#' # there is one and it pays)
#' bam_mapq(bam, threads = 2, regions = c("chr1:1-10,000", "chr2:5,001-6,000"))
#' # several files: one data frame with a leading column `sample`
#' bam_mapq(c(first = bam, second = bam), threads = 2)
#' @export
bam_mapq <- function(file, reference = NULL, threads = default_threads(),
                     filter = bam_filter(), BPPARAM = SerialParam(), threads_per_worker = NULL,
                     on_error = c("stop", "continue"),
                     regions = NULL, index = NULL, use_index = NA, split = NULL) {
  args <- bam_arguments(file, reference, threads, filter, regions, index, use_index)
  check_on_error(on_error)
  split <- check_split(split)
  if (!is.null(split)) {
    parts <- run_split(args, split, BPPARAM, threads_per_worker, "_Nivostra_mapq_table_cpp")
    return(new_mapq_table(add_histograms(parts, "mapq")))
  }
  if (several_files(args$files)) return(for_each_file(
    args$files, bam_mapq, args$threads, BPPARAM, on_error,
    threads_per_worker = threads_per_worker,
    function(results) new_mapq_table(bind_samples(results)), filter = args$filter,
    regions = regions, use_index = args$use_index, per_file = per_file_arguments(args)))
  new_mapq_table(call_on_file(`_Nivostra_mapq_table_cpp`, file_request(args)))
}

#' Fragment-size distribution of a BAM, CRAM or SAM file
#'
#' Counts records by the absolute value of their template length (TLEN).
#' Both mates of a pair carry the same length, so a pair counts twice unless
#' the filter selects one mate (for example \code{bam_filter(first = TRUE)}).
#' Records with TLEN 0 (unpaired, or mates on different references) count as
#' size 0.
#'
#' @inheritParams bam_mapq
#' @inheritSection bam_mapq Several files
#' @inheritSection bam_split Split
#' @param both_mapped If \code{TRUE}, records that are unmapped or whose
#'   mate is unmapped are skipped.
#' @param dense_max Sizes up to this are counted in a dense table, longer
#'   ones in a hash map. Only speed depends on it, never the result. At most
#'   100,000: each thread holds a table of \code{dense_max + 1} counters
#'   (8 bytes each, so at most 0.8 MB per thread), whatever the file.
#' @return A data frame of class \code{"nivostra_fragment_sizes"} (which
#'   \code{\link[=plot.nivostra_fragment_sizes]{plot()}} draws) with the
#'   integer column \code{fragment_size} (every size that occurs, ascending)
#'   and the double column \code{count}; when \code{filter} requires
#'   \code{first} or \code{second} (one mate per pair, so that the counts
#'   are of fragments), the class \code{"nivostra_per_fragment"} follows the
#'   first one. For
#'   several files, one long data frame of these columns after a leading
#'   factor column \code{sample} (levels in file order).
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' sizes <- bam_fragment_sizes(bam, threads = 2,
#'                             filter = bam_filter(first = TRUE, proper_pair = TRUE))
#' head(sizes)
#' @export
bam_fragment_sizes <- function(file, reference = NULL, threads = default_threads(),
                               filter = bam_filter(), both_mapped = TRUE,
                               dense_max = 10000L, BPPARAM = SerialParam(), threads_per_worker = NULL,
                               on_error = c("stop", "continue"), regions = NULL,
                               index = NULL, use_index = NA, split = NULL) {
  args <- bam_arguments(file, reference, threads, filter, regions, index, use_index)
  check_on_error(on_error)
  both_mapped <- check_flag(both_mapped, "both_mapped")
  dense_max <- check_count(dense_max, "dense_max", min = 1, max = largest_dense_max)
  split <- check_split(split)
  if (!is.null(split)) {
    parts <- run_split(args, split, BPPARAM, threads_per_worker,
                       "_Nivostra_fragment_size_table_cpp", dense_max = dense_max,
                       both_mapped = both_mapped)
    sizes <- add_histograms(parts, "fragment_size")
    return(counted_by(new_fragment_size_table(sizes), args$filter))
  }
  if (several_files(args$files)) return(for_each_file(
    args$files, bam_fragment_sizes, args$threads, BPPARAM, on_error,
    threads_per_worker = threads_per_worker,
    function(results) counted_by(new_fragment_size_table(bind_samples(results)), args$filter),
    filter = args$filter, both_mapped = both_mapped, dense_max = dense_max,
    regions = regions, use_index = args$use_index, per_file = per_file_arguments(args)))
  request <- file_request(args, dense_max = dense_max, both_mapped = both_mapped)
  sizes <- call_on_file(`_Nivostra_fragment_size_table_cpp`, request)
  counted_by(new_fragment_size_table(sizes), args$filter)
}

# What a fragment-size table counts, for the plots: fragments when the
# filter keeps one mate of each pair (first or second required), marked by
# the class "nivostra_per_fragment", else records, each pair counting twice.
# A class rather than an attribute: subsetting keeps it, and
# as.data.frame() drops it with the other classes.
counted_by <- function(table, filter) {
  one_mate <- bitwAnd(filter$required_flags,
                      bitwOr(flag_bits[["first"]], flag_bits[["second"]])) != 0L
  if (one_mate) class(table) <- append(class(table), "nivostra_per_fragment", after = 1L)
  table
}

# The largest dense_max; the native table is capped at this many sizes too.
largest_dense_max <- 100000L
