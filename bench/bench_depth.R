# Depth summaries: bam_depth() against mosdepth (both with windows of 500
# bp, thresholds 1, 10 and 20 and quantized bands 0:1:5:150:, no per-base
# output) and against bam_coverage() of the same file at the same T.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_depth.R [--bam=path]
#       [--reps=N] [--peer-threads=4]
#
# Pairs timed: bam_depth() at T = 8 against `mosdepth -t 4` (mosdepth gains
# nothing past 4 decompression threads), bam_depth() at T = 1 against
# mosdepth with one thread, and bam_depth() against bam_coverage() at T = 1
# and 8. bam_mapq() of the same file at the same T is the floor: the reader's
# pass alone, which any summary of the records pays; depth / floor says how
# much bam_depth() adds to it. Every run is a fresh process; the R functions are timed around the
# call (R's start-up and package loading not counted) and their memory is
# the peak RSS the call added to R; mosdepth is timed around the command.
# Both count what mosdepth counts by default (FLAG 1796 excluded, mates'
# overlaps once). mosdepth 0.3.3 stops with an IndexDefect on reads that run
# past the end of chrM, so every tool reads a copy without chrM, made once
# next to the file.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
reps <- as.integer(bench_option("reps", "1"))
peer_threads <- as.integer(bench_option("peer-threads", "4"))
bench_thread_counts(8L)
bam <- bench_option("bam", "/work/benchdata/bench_20m.bam")
stopifnot(file.exists(bam), nzchar(Sys.which("samtools")), nzchar(Sys.which("mosdepth")))

without_short_references <- function(bam) {
  sq <- grep("^@SQ", system2("samtools", c("view", "-H", shQuote(bam)), stdout = TRUE),
             value = TRUE)
  field <- function(tag) sub(paste0(".*\t", tag, ":([^\t]*).*"), "\\1", sq)
  long <- field("SN")[as.numeric(field("LN")) >= 1e6]
  if (length(long) == length(sq)) return(bam)
  copy <- sub("[.]bam$", "_nochrM.bam", bam)
  if (file.exists(paste0(copy, ".bai"))) return(copy)
  tmp <- paste0(copy, ".tmp")
  stopifnot(system2("samtools", c("view", "-@8", "-b", "-o", shQuote(tmp), shQuote(bam),
                                  shQuote(c(long, "*")))) == 0L, file.rename(tmp, copy))
  stopifnot(system2("samtools", c("index", "-@8", shQuote(copy))) == 0L)
  copy
}
bam <- without_short_references(bam)

child <- function(what, threads) {
  filter <- "bam_filter(secondary = FALSE, qc_fail = FALSE, duplicate = FALSE)"
  call <- switch(what,
    depth = paste("bam_depth(bam, by = 500, thresholds = c(1, 10, 20),",
                  "quantize = c(0, 1, 5, 150), threads = threads, filter =", filter, ")"),
    coverage = paste("bam_coverage(bam, threads = threads, filter =", filter, ")"),
    floor = paste("bam_mapq(bam, threads = threads, filter =", filter, ")"))
  sprintf('
    suppressPackageStartupMessages(library(Nivostra))
    invisible(IRanges::RleList(S4Vectors::Rle(1L, 1L), compress = FALSE))
    invisible(GenomicRanges::GRanges())
    peak_mb <- function() as.numeric(gsub("[^0-9]", "", grep("^VmHWM:",
      readLines("/proc/self/status"), value = TRUE))) / 1024
    bam <- %s; threads <- %dL
    gc(); before <- peak_mb()
    t <- system.time(x <- suppressWarnings(%s))
    cat(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]], peak_mb() - before, "\\n")',
    deparse(bam), threads, call)
}

run_r <- function(what, threads) {
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(child(what, threads))),
                 stdout = TRUE)
  v <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  name <- c(depth = "bam_depth", coverage = "bam_coverage", floor = "bam_mapq")[[what]]
  data.frame(tool = sprintf("%s() T=%d", name, threads), wall = v[1], cpu = v[2], mb = v[3])
}

run_mosdepth <- function(threads) {
  prefix <- tempfile("bench-mosdepth-")
  on.exit(unlink(Sys.glob(paste0(prefix, "*"))))
  r <- bench_timed("mosdepth", c("-n", "-t", threads, "--by", "500", "-T", "1,10,20",
                                 "-q", "0:1:5:150:", prefix, bam))
  data.frame(tool = sprintf("mosdepth -t %d", threads), wall = r$wall, cpu = r$cpu,
             mb = r$rss)
}

median_run <- function(f) {
  runs <- do.call(rbind, lapply(seq_len(reps), function(i) f()))
  runs[order(runs$wall)[ceiling(nrow(runs) / 2)], ]
}

cat("load before:", readLines("/proc/loadavg"), "\n")
rows <- rbind(median_run(function() run_r("depth", 8L)),
              median_run(function() run_mosdepth(peer_threads)),
              median_run(function() run_r("coverage", 8L)),
              median_run(function() run_r("depth", 1L)),
              median_run(function() run_mosdepth(0L)),
              median_run(function() run_r("coverage", 1L)),
              median_run(function() run_r("floor", 8L)),
              median_run(function() run_r("floor", 1L)))
cat("load after:", readLines("/proc/loadavg"), "\n")
print(rows, row.names = FALSE)
ratio <- function(a, b) rows$wall[a] / rows$wall[b]
cat(sprintf("mosdepth -t %d / bam_depth T=8: %.1f\n", peer_threads, ratio(2, 1)))
cat(sprintf("mosdepth -t 0 / bam_depth T=1: %.1f\n", ratio(5, 4)))
cat(sprintf("bam_depth / bam_coverage: T=8 %.2f, T=1 %.2f\n", ratio(1, 3), ratio(4, 6)))
cat(sprintf("bam_depth / floor (bam_mapq): T=8 %.2f, T=1 %.2f\n", ratio(1, 7), ratio(4, 8)))
cat(sprintf("mosdepth / floor: -t %d against T=8 %.1f, -t 0 against T=1 %.1f\n",
            peer_threads, ratio(2, 7), ratio(5, 8)))
