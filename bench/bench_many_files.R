# Many files at once: 16 copies of a 2-million-record BAM counted
#   serial:  16 calls bam_count(file, threads = 8), one after another;
#   mc2:     bam_count(files, threads = 8, BPPARAM = MulticoreParam(2));
#   mc8:     bam_count(files, threads = 8, BPPARAM = MulticoreParam(8)).
# The thread budget is shared, so mc2 runs two files at 4 threads each and
# mc8 eight files at one thread each: never more than 8 busy threads.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_many_files.R [--reps=N] [--bam=FILE] [--copies=16]
#
# Without --bam it makes or reuses bench/data/bench_2m.bam. The copies are
# symbolic links in a temporary directory (the page cache holds the file
# once, as it would hold 16 files that fit in memory). Every run is a fresh
# process started by sample_process_tree.sh, which samples the whole process
# group (the R process and its forked workers): the peak number of threads
# in state R at a sample, how often that exceeded 8, the peak of the summed PSS (memory of the whole run, pages
# shared with forked workers counted once) and the CPU time of every
# process. Wall time is taken around the counting in R. The configurations
# take turns, and the figure of each is the run with the median wall time.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
reps <- as.integer(bench_option("reps", "3"))
copies <- as.integer(bench_option("copies", "16"))
threads <- 8L
bam <- bench_bam(script_dir, "2000000")
omp <- suppressWarnings(as.integer(Sys.getenv("OMP_NUM_THREADS", "0")))
if (is.na(omp) || omp < threads) Sys.setenv(OMP_NUM_THREADS = threads)

dir <- tempfile("nivostra-many-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
files <- file.path(dir, sprintf("copy%02d.bam", seq_len(copies)))
stopifnot(all(file.symlink(normalizePath(bam), files)))

calls <- list(
  serial = "lapply(files, function(f) bam_count(f, threads = 8L)$count)",
  mc2 = "bam_count(files, threads = 8L, BPPARAM = BiocParallel::MulticoreParam(2))",
  mc8 = "bam_count(files, threads = 8L, BPPARAM = BiocParallel::MulticoreParam(8))"
)

# The child: count, and print "wall <seconds> total <sum of all counts>".
child_code <- function(call) {
  sprintf('
    suppressPackageStartupMessages(library(Nivostra))
    files <- %s
    invisible(bam_count(files[1], threads = 8L))  # the parent ran a parallel region
    gc()
    t0 <- proc.time()
    result <- %s
    wall <- (proc.time() - t0)[["elapsed"]]
    cat("wall", wall, "total", sum(unlist(result)), "\\n")
  ', paste(deparse(files), collapse = ""), call)
}

run_once <- function(name) {
  code <- tempfile(fileext = ".R")
  on.exit(unlink(code))
  writeLines(child_code(calls[[name]]), code)
  out <- system2(file.path(script_dir, "sample_process_tree.sh"),
                 c(file.path(R.home("bin"), "Rscript"), code), stdout = TRUE,
                 env = sprintf("BUSY_LIMIT=%d", threads))
  value <- function(key, line) as.numeric(sub(sprintf(".*%s[= ]([0-9.]+).*", key), "\\1", line))
  counted <- grep("^wall ", out, value = TRUE)
  tree <- grep("^tree: ", out, value = TRUE)
  if (length(counted) != 1L || length(tree) != 1L) stop(paste(out, collapse = "\n"))
  data.frame(config = name, wall = value("wall", counted), total = value("total", counted),
             cpu = value("cpu_s", tree), busy = value("peak_busy", tree),
             samples = value("samples", tree), over = value("over", tree),
             pss_mb = value("peak_pss_mb", tree), rss_mb = value("peak_rss_mb", tree))
}

runs <- list()
for (rep in seq_len(reps)) {
  order <- names(calls)[(seq_along(calls) + rep - 2L) %% length(calls) + 1L]
  for (name in order) {
    runs[[length(runs) + 1L]] <- run_once(name)
    message(sprintf("rep %d %-6s wall %.2f s", rep, name, runs[[length(runs)]]$wall))
  }
}
runs <- do.call(rbind, runs)
stopifnot(length(unique(runs$total)) == 1L)

medians <- do.call(rbind, lapply(split(runs, runs$config), function(r) {
  r[order(r$wall)[ceiling(nrow(r) / 2)], ]
}))[names(calls), ]
medians$wall_vs_serial <- medians$wall / medians$wall[medians$config == "serial"]
medians$max_busy_all_reps <- vapply(medians$config, function(n) max(runs$busy[runs$config == n]), 0)
cat(sprintf("%d copies of %s, %d threads in total, %d repetitions, %d cores\n",
            copies, basename(bam), threads, reps, parallel::detectCores()))
medians$mean_busy <- medians$cpu / medians$wall
medians$share_over <- vapply(medians$config, function(n) {
  r <- runs[runs$config == n, ]
  sum(r$over) / sum(r$samples)
}, 0)
print(medians[, c("config", "wall", "cpu", "mean_busy", "busy", "max_busy_all_reps",
                  "share_over", "pss_mb", "rss_mb", "wall_vs_serial")],
      row.names = FALSE, digits = 3)
cat("all runs:\n")
print(runs, row.names = FALSE, digits = 3)
ok <- medians$wall[medians$config != "serial"] <= medians$wall[medians$config == "serial"]
cat(sprintf(paste("target: parallel wall <= serial wall: %s; threads in state R at a",
                  "sample: at most %d, above %d in %.0f %% of samples;",
                  "mean busy threads (CPU / wall): at most %.2f\n"),
            if (all(ok)) "met" else "NOT met", max(runs$busy), threads,
            100 * sum(runs$over) / sum(runs$samples), max(runs$cpu / runs$wall)))
