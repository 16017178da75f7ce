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

# Runs a command under /usr/bin/time; returns wall, CPU, peak RSS (MB) and
# the command's last output line (NA without output). A run that fails keeps
# its figures.
bench_timed <- function(command, command_args) {
  stats <- tempfile()
  on.exit(unlink(stats))
  out <- system2("/usr/bin/time", c("-f", shQuote("%e %U %S %M"), "-o", stats, command,
                                    shQuote(command_args)), stdout = TRUE)
  t <- scan(stats, quiet = TRUE, what = "")
  t <- as.numeric(t[(length(t) - 3):length(t)])
  list(wall = t[1], cpu = t[2] + t[3], rss = t[4] / 1024,
       out = if (length(out)) out[length(out)] else NA_character_)
}
