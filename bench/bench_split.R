# One file split across workers: bam_coverage() and bam_count() of
# bench_20m.bam (2.2 GB) in one run,
#   worker:  one call at 2 threads (what one worker alone takes for the file);
#   call8:   one call at 8 threads on this machine;
#   snow:    split = --window over 4 started socket workers (SnowParam(4),
#            bpstart() before timing) of 2 threads each;
#   slurm:   the same through the one-node Slurm of tools/test-servers.sh
#            (BatchtoolsParam(cluster = "slurm"), the template the tests use,
#            4 jobs of 2 CPUs), when --slurm=<slurm.conf> is given; with the
#            start-up of a job (4 empty jobs through the same back-end).
# The configurations take turns, each figure is the median wall time of
# --reps runs, and every split result is checked identical() to the one call
# once. Also prints the time library(Nivostra) takes in a fresh R.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_split.R [--reps=3]
#     [--bam=FILE] [--window=1.2e7] [--slurm=DIR/slurm/slurm.conf]

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
reps <- as.integer(bench_option("reps", "3"))
window <- as.numeric(bench_option("window", "1.2e7"))
slurm_conf <- bench_option("slurm", NA)
bam <- bench_option("bam", file.path(script_dir, "data", "bench_20m.bam"))
stopifnot(file.exists(bam), file.exists(paste0(bam, ".bai")))
omp <- suppressWarnings(as.integer(Sys.getenv("OMP_NUM_THREADS", "0")))
if (is.na(omp) || omp < 8L) Sys.setenv(OMP_NUM_THREADS = 8L)
suppressPackageStartupMessages({
  library(Nivostra)
  library(BiocParallel)
})

load_times <- vapply(1:5, function(i) {
  as.numeric(system2(file.path(R.home("bin"), "Rscript"),
                     c("-e", shQuote("cat(system.time(library(Nivostra))[['elapsed']])")),
                     stdout = TRUE))
}, numeric(1))

snow <- SnowParam(4)
bpstart(snow)
invisible(bplapply(1:4, function(i) loadNamespace("Nivostra"), BPPARAM = snow))
slurm <- NULL
if (!is.na(slurm_conf)) {
  Sys.setenv(SLURM_CONF = slurm_conf)
  slurm <- BatchtoolsParam(
    workers = 4, cluster = "slurm",
    template = system.file("templates", "slurm-simple.tmpl", package = "batchtools"),
    resources = list(ncpus = 2, walltime = 3600, memory = 4096),
    registryargs = batchtoolsRegistryargs(file.dir = tempfile("registry")))
}

functions <- list(
  coverage = function(...) bam_coverage(bam, ...),
  count = function(...) bam_count(bam, include_unmapped = TRUE, ...)
)
configs <- list(
  worker = function(f) f(threads = 2),
  call8 = function(f) f(threads = 8),
  snow = function(f) f(split = window, BPPARAM = snow, threads_per_worker = 2)
)
if (!is.null(slurm)) {
  configs$slurm <- function(f) f(split = window, BPPARAM = slurm, threads_per_worker = 2)
}

timed <- function(expr) {
  gc()
  t0 <- proc.time()
  value <- force(expr)
  list(value = value, wall = (proc.time() - t0)[["elapsed"]])
}

load_before <- system("uptime", intern = TRUE)
walls <- list()
for (rep in seq_len(reps)) {
  for (fun in names(functions)) {
    reference <- NULL
    order <- names(configs)[(seq_along(configs) + rep - 2L) %% length(configs) + 1L]
    for (name in order) {
      run <- timed(configs[[name]](functions[[fun]]))
      walls[[paste(fun, name)]] <- c(walls[[paste(fun, name)]], run$wall)
      message(sprintf("rep %d %-8s %-6s %6.2f s", rep, fun, name, run$wall))
      if (rep == 1L) {
        if (name == "call8") reference <- run$value
        if (name != "call8") assign(paste("result", fun, name), run$value)
      }
      rm(run)
    }
    if (rep == 1L) {
      for (name in setdiff(names(configs), "call8")) {
        same <- identical(get(paste("result", fun, name)), reference)
        if (!same) stop(sprintf("%s with %s differs from the one call", fun, name))
        rm(list = paste("result", fun, name))
      }
    }
  }
}

startup <- NULL
if (!is.null(slurm)) {
  startup <- vapply(seq_len(reps), function(i) {
    timed(bplapply(1:4, function(i) NULL, BPPARAM = slurm))$wall
  }, numeric(1))
}
bpstop(snow)

median_wall <- function(fun, name) stats::median(walls[[paste(fun, name)]])
cat(sprintf("\n%s, %d cores; before: %s\nafter: %s\n", basename(bam), parallel::detectCores(),
            load_before, system("uptime", intern = TRUE)))
header <- Nivostra:::call_on_file(Nivostra:::`_Nivostra_header_references_cpp`,
                                  Nivostra:::call_request(bam, NULL, 1L, bam_filter()))
n_parts <- length(Nivostra:::plan_parts(header$seqnames, header$seqlengths, window))
cat(sprintf("split = %g (%d parts); medians of %d runs; every split result identical()\n\n",
            window, n_parts, reps))
for (fun in names(functions)) {
  w <- median_wall(fun, "worker")
  c8 <- median_wall(fun, "call8")
  cat(sprintf("%-9s worker(2t) %6.2f s  call(8t) %6.2f s\n", fun, w, c8))
  for (name in intersect(c("snow", "slurm"), names(configs))) {
    s <- median_wall(fun, name)
    cat(sprintf("          %-5s %6.2f s  / worker %.2f (target 0.35)  / call(8t) %.2f (target 1.15)\n",
                name, s, s / w, s / c8))
  }
}
if (!is.null(startup)) {
  cat(sprintf("\nslurm: 4 empty jobs take %.2f s (median; runs %s)\n", stats::median(startup),
              paste(sprintf("%.2f", startup), collapse = ", ")))
}
cat(sprintf("library(Nivostra) in a fresh R: %.3f s (median of 5: %s)\n", stats::median(load_times),
            paste(sprintf("%.3f", load_times), collapse = ", ")))
