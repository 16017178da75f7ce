# Command-line handling shared by the benchmark scripts, which source this
# file first: options of the form --name=value, thread counts as bare
# numbers, and the benchmark BAM made (or reused) by make_bench_bam.sh.

bench_args <- commandArgs(trailingOnly = TRUE)

bench_option <- function(name, default) {
  hit <- grep(sprintf("^--%s=", name), bench_args, value = TRUE)
  if (length(hit)) sub(sprintf("^--%s=", name), "", hit[1]) else default
}

# The thread counts asked for, or `default`. The routines never use more
# threads than the OpenMP maximum, so OMP_NUM_THREADS is raised to the
# largest count when it is set lower.
bench_thread_counts <- function(default) {
  counts <- as.integer(bench_args[!grepl("^--", bench_args)])
  if (length(counts) == 0L) counts <- default
  omp <- suppressWarnings(as.integer(Sys.getenv("OMP_NUM_THREADS", "0")))
  if (!is.na(omp) && omp > 0L && omp < max(counts)) Sys.setenv(OMP_NUM_THREADS = max(counts))
  counts
}

# --bam=path, or the benchmark BAM of `records` records (the default size
# when NULL), made on first use.
bench_bam <- function(script_dir, records = NULL) {
  bam <- bench_option("bam", NA)
  if (is.na(bam)) {
    size <- if (is.null(records)) character() else format(records, scientific = FALSE)
    bam <- system2(file.path(script_dir, "make_bench_bam.sh"), size, stdout = TRUE)
    bam <- bam[length(bam)]
  }
  stopifnot(file.exists(bam))
  bam
}
