# Coverage to bigWig: bam_coverage_bigwig() against the rtracklayer path
# (GenomicAlignments::readGAlignments + coverage, then rtracklayer::export.bw)
# on the same BAM file, each split into coverage time and writing time, with
# the peak memory of each.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_bigwig.R [threads...]
#       [--reps=N] [--peer-reps=N] [--bam=path] [--level=L] [--no-check] [--no-peer]
#
# Without --bam the 2-million-record BAM of make_bench_bam.sh is used (made
# under bench/data/ on first use). Every measurement runs in a fresh R
# process under /usr/bin/time, whose peak RSS is the whole process's. For
# bam_coverage_bigwig the coverage time is that of bam_coverage_cpp (the same
# engine, timed in its own process) and the writing time is the rest of the
# export; the export's own verbose split is shown beside it. Each figure is
# the run with the median wall time. Unless --no-check, the intervals of the
# last export are compared with the positive intervals of rtracklayer's file.
# --no-peer leaves the rtracklayer path out (for files too large for it).

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
args <- bench_args
option <- bench_option
reps <- as.integer(option("reps", "3"))
peer_reps <- as.integer(option("peer-reps", "1"))
level <- as.integer(option("level", "1"))
with_peer <- !("--no-peer" %in% args)
check <- with_peer && !("--no-check" %in% args)
thread_counts <- bench_thread_counts(c(1L, 4L, 8L))
bam <- bench_bam(script_dir, "2000000")
time_bin <- "/usr/bin/time"
stopifnot(file.exists(time_bin))

work <- tempfile("bench-bigwig-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))
ours_bw <- file.path(work, "nivostra.bw")
theirs_bw <- file.path(work, "rtracklayer.bw")

# Runs R code in a fresh process under /usr/bin/time; returns its peak RSS
# (MB) and the numbers of the last line the code printed.
timed_r <- function(code) {
  stats <- tempfile(tmpdir = work)
  script <- tempfile(tmpdir = work, fileext = ".R")
  on.exit(unlink(c(stats, script)))
  writeLines(code, script)
  out <- system2(time_bin, c("-f", shQuote("%M"), "-o", stats,
                             file.path(R.home("bin"), "Rscript"), shQuote(script)),
                 stdout = TRUE)
  rss <- as.numeric(tail(scan(stats, quiet = TRUE, what = ""), 1)) / 1024
  values <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  list(rss = rss, values = values)
}

cpu_of <- function() "sum(t[c('user.self', 'sys.self', 'user.child', 'sys.child')], na.rm = TRUE)"

# bam_coverage_bigwig: wall, CPU, and the verbose split (compute,
# write_intervals, finalize/zoom).
run_export <- function(threads) {
  r <- timed_r(sprintf('
    suppressPackageStartupMessages(library(Nivostra))
    seconds <- function(lines, key) as.numeric(sub(sprintf(".*%%s=([0-9.]+)s.*", key), "\\\\1",
                                                grep(key, lines, value = TRUE)[1]))
    t0 <- proc.time()
    lines <- capture.output(bam_coverage_bigwig(%s, %s, threads = %dL, compress_level = %dL,
                                                overwrite = TRUE, verbose = TRUE), type = "message")
    t <- proc.time() - t0
    cat(t[["elapsed"]], %s, seconds(lines, "compute"), seconds(lines, "write_intervals"),
        seconds(lines, "finalize/zoom"), "\\n")
  ', deparse(bam), deparse(ours_bw), threads, level, cpu_of()))
  v <- r$values
  list(wall = v[1], cpu = v[2], rss = r$rss, split = v[3:5])
}

run_coverage <- function(threads) {
  r <- timed_r(sprintf('
    suppressPackageStartupMessages(library(Nivostra))
    ns <- asNamespace("Nivostra")
    t0 <- proc.time()
    runs <- .Call(ns$`_Nivostra_bam_coverage_cpp`, %s, %dL, 0L, 0L, 0L)
    t <- proc.time() - t0
    cat(t[["elapsed"]], %s, "\\n")
  ', deparse(bam), threads, cpu_of()))
  list(wall = r$values[1], cpu = r$values[2], rss = r$rss)
}

# readGAlignments keeps every mapped record, as the export does by default.
run_rtracklayer <- function() {
  r <- timed_r(sprintf('
    suppressPackageStartupMessages({
      library(GenomicAlignments)
      library(rtracklayer)
    })
    t0 <- proc.time()
    cov <- coverage(readGAlignments(%s))
    t1 <- proc.time()
    export.bw(cov, %s)
    t2 <- proc.time()
    total <- t2 - t0
    t <- total
    cat((t1 - t0)[["elapsed"]], (t2 - t1)[["elapsed"]], total[["elapsed"]], %s, "\\n")
  ', deparse(bam), deparse(theirs_bw), cpu_of()))
  v <- r$values
  list(coverage = v[1], write = v[2], wall = v[3], cpu = v[4], rss = r$rss)
}

median_run <- function(runs) {
  walls <- vapply(runs, `[[`, 0, "wall")
  runs[[order(walls)[(length(walls) + 1) %/% 2]]]
}
repeat_run <- function(n, run) median_run(replicate(n, run(), simplify = FALSE))

invisible(system2("cat", shQuote(bam), stdout = FALSE))  # warm the page cache
cat(sprintf("file: %s (%.0f MB), %d cores, compress_level %d, %d runs per figure (%d for rtracklayer)\n",
            bam, file.size(bam) / 2^20, parallel::detectCores(), level, reps, peer_reps))

rows <- list()
peer <- list(wall = NA_real_, rss = NA_real_)
if (with_peer) {
  peer <- repeat_run(peer_reps, run_rtracklayer)
  rows[[1]] <- data.frame(T = 1L, tool = "readGAlignments + coverage + export.bw",
                          coverage_s = peer$coverage, write_s = peer$write, total_s = peer$wall,
                          cpu_s = peer$cpu, peak_rss_MB = round(peer$rss),
                          speedup = 1, memory_share = 1, verbose_split = "")
}
summary_lines <- character()
for (threads in thread_counts) {
  export <- repeat_run(reps, function() run_export(threads))
  coverage <- repeat_run(reps, function() run_coverage(threads))
  write <- export$wall - coverage$wall
  rows[[length(rows) + 1L]] <- data.frame(
    T = threads, tool = "bam_coverage_bigwig", coverage_s = coverage$wall, write_s = write,
    total_s = export$wall, cpu_s = export$cpu, peak_rss_MB = round(export$rss),
    speedup = round(peer$wall / export$wall, 1), memory_share = round(export$rss / peer$rss, 3),
    verbose_split = paste(sprintf("%.1f", export$split), collapse = "/"))
  versus_peer <- if (with_peer) {
    sprintf("%.1fx faster than the rtracklayer path, %.1f%% of its peak memory; ",
            peer$wall / export$wall, 100 * export$rss / peer$rss)
  } else ""
  summary_lines <- c(summary_lines, sprintf(
    "T=%d: %swriting / coverage %.2f; peak RSS of bam_coverage_cpp alone %.0f MB",
    threads, versus_peer, write / coverage$wall, coverage$rss))
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
cat("verbose_split: the export's own compute / write_intervals / finalize+zoom seconds\n")
cat(paste0(summary_lines, "\n"), sep = "")

if (check) {
  suppressPackageStartupMessages(library(rtracklayer))
  intervals <- function(path) {
    gr <- import.bw(path)
    d <- data.frame(chrom = as.character(seqnames(gr)), start = start(gr), end = end(gr),
                    score = gr$score)
    d <- d[d$score > 0, ]
    d <- d[order(d$chrom, d$start), ]
    rownames(d) <- NULL
    d
  }
  ours <- intervals(ours_bw)
  same <- identical(ours, intervals(theirs_bw))
  cat(sprintf("check: %d intervals, %s rtracklayer's positive intervals; files %.1f MB and %.1f MB\n",
              nrow(ours), if (same) "identical to" else "DIFFERENT FROM",
              file.size(ours_bw) / 2^20, file.size(theirs_bw) / 2^20))
}
