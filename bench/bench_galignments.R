# GAlignments and GAlignmentPairs: bam_galignments(use_names = TRUE) at one
# and at T threads against readGAlignments(use.names = TRUE),
# bam_galignment_pairs() at T threads against readGAlignmentPairs(), and
# galignments_cpp without names against mapq_dist_cpp at T threads (the same
# pass with the cheapest per-record work).
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_galignments.R [T] [--reps=N] [--bam=FILE]
#
# Without --bam it makes or reuses the 2-million-record benchmark BAM. Every
# measurement runs in a fresh process, so peak RSS belongs to that run
# alone; wall and CPU time are taken around the call (R's start-up and
# package loading are not counted). The configurations take turns, and the
# figure of each is the run with the median wall time.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
reps <- as.integer(bench_option("reps", "3"))
threads <- max(bench_thread_counts(8L))
bam <- bench_bam(script_dir, 2000000)
time_bin <- "/usr/bin/time"
stopifnot(file.exists(time_bin))

calls <- c(
  readGAlignments = "GenomicAlignments::readGAlignments(bam, use.names = TRUE)",
  bam_galignments_T1 = "bam_galignments(bam, use_names = TRUE, threads = 1L)",
  bam_galignments_T = "bam_galignments(bam, use_names = TRUE, threads = T)",
  readGAlignmentPairs = "GenomicAlignments::readGAlignmentPairs(bam)",
  bam_galignment_pairs_T = "bam_galignment_pairs(bam, threads = T)",
  galignments_cpp_T = ".Call(ns$`_Nivostra_galignments_cpp`, bam, T, 0L, 0L, 0L, 0L)$n",
  mapq_dist_cpp_T = "sum(.Call(ns$`_Nivostra_mapq_dist_cpp`, bam, T, 0L, 0L, 0L)$count)"
)

# The child's code: load the packages, time the call alone, print "wall cpu n".
child_code <- function(call) {
  sprintf('
    suppressPackageStartupMessages({library(Nivostra); library(GenomicAlignments)})
    ns <- asNamespace("Nivostra")
    bam <- %s
    T <- %dL
    gc()
    t0 <- proc.time()
    result <- suppressWarnings(%s)
    t1 <- proc.time() - t0
    cat(t1[["elapsed"]], t1[["user.self"]] + t1[["sys.self"]], NROW(result), "\\n")
  ', deparse(bam), threads, call)
}

# Runs Rscript under /usr/bin/time; returns wall, CPU, peak RSS (MB), length.
run_call <- function(call) {
  stats <- tempfile()
  on.exit(unlink(stats))
  out <- system2(time_bin, c("-f", shQuote("%e %U %S %M"), "-o", stats,
                             file.path(R.home("bin"), "Rscript"),
                             "-e", shQuote(child_code(call))), stdout = TRUE)
  t <- scan(stats, quiet = TRUE, what = "")
  t <- as.numeric(t[(length(t) - 3):length(t)])
  v <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  list(wall = v[1], cpu = v[2], rss = t[4] / 1024, n = v[3])
}

median_run <- function(runs) {
  walls <- vapply(runs, `[[`, 0, "wall")
  runs[[order(walls)[(length(walls) + 1) %/% 2]]]
}

invisible(system2("cat", c(shQuote(bam)), stdout = FALSE))  # warm the page cache
cat(sprintf("file: %s (%.0f MB), %d cores, T = %d, %d runs per figure\n", bam,
            file.size(bam) / 2^20, parallel::detectCores(), threads, reps))
all_runs <- lapply(calls, function(call) list())
for (i in seq_len(reps)) {
  for (name in names(calls)) all_runs[[name]][[i]] <- run_call(calls[[name]])
}
runs <- lapply(all_runs, median_run)
table <- data.frame(run = names(runs),
                    wall_s = vapply(runs, `[[`, 0, "wall"),
                    cpu_s = vapply(runs, `[[`, 0, "cpu"),
                    peak_rss_mb = round(vapply(runs, `[[`, 0, "rss")),
                    length = vapply(runs, `[[`, 0, "n"))
print(table, row.names = FALSE)
w <- setNames(table$wall_s, table$run)
m <- setNames(table$peak_rss_mb, table$run)
cat(sprintf("readGAlignments / bam_galignments: T=1 %.1fx, T=%d %.1fx (targets 2x, 10x)\n",
            w[["readGAlignments"]] / w[["bam_galignments_T1"]], threads,
            w[["readGAlignments"]] / w[["bam_galignments_T"]]))
cat(sprintf("peak RSS bam_galignments / readGAlignments: T=1 %.2f, T=%d %.2f (target <= 1)\n",
            m[["bam_galignments_T1"]] / m[["readGAlignments"]], threads,
            m[["bam_galignments_T"]] / m[["readGAlignments"]]))
cat(sprintf("readGAlignmentPairs / bam_galignment_pairs at T=%d: %.1fx (target 5x)\n", threads,
            w[["readGAlignmentPairs"]] / w[["bam_galignment_pairs_T"]]))
cat(sprintf("galignments_cpp / mapq_dist_cpp at T=%d: %.2f (target <= 1.5)\n", threads,
            w[["galignments_cpp_T"]] / w[["mapq_dist_cpp_T"]]))
