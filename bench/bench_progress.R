# Cost of the progress bar: bam_mapq() on the benchmark file with the bar
# on (option Nivostra.progress = TRUE, cli's timer as in an interactive
# terminal) against off, in one process, taking turns. "on" shows the bar
# after cli's usual two seconds; "on_at_once" shows it from the start
# (cli.progress_show_after = 0), the most drawing a read can get.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_progress.R [threads...] [--reps=N]
#
# The bar is drawn between batches on the calling thread, so its cost is a
# few R calls per batch; the figure is the ratio of the median wall times.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
reps <- as.integer(bench_option("reps", "7"))
thread_counts <- bench_thread_counts(c(1L, 8L))
bam <- bench_bam(script_dir)
# cli reads its tick interval when it loads: that of a dynamic terminal.
Sys.setenv(CLI_TICK_TIME = "200")
suppressPackageStartupMessages(library(Nivostra))

invisible(bam_mapq(bam, threads = max(thread_counts)))  # warm the page cache
cat(sprintf("file: %s (%.0f MB), %d runs per figure\n", bam, file.size(bam) / 2^20, reps))

timed <- function(progress, threads, show_after = 2) {
  old <- options(Nivostra.progress = progress, cli.progress_show_after = show_after)
  on.exit(options(old))
  t <- system.time(bam_mapq(bam, threads = threads))
  t[["elapsed"]]
}

rows <- list()
for (threads in thread_counts) {
  configs <- list(off = function() timed(FALSE, threads),
                  on = function() timed(TRUE, threads),
                  on_at_once = function() timed(TRUE, threads, show_after = 0))
  times <- lapply(configs, function(f) numeric())
  for (i in seq_len(reps)) {
    # a shifting order, so that no configuration always runs first
    for (name in names(configs)[(seq_along(configs) + i) %% length(configs) + 1L]) {
      times[[name]] <- c(times[[name]], configs[[name]]())
    }
  }
  med <- vapply(times, median, 0)
  rows[[length(rows) + 1L]] <- data.frame(
    T = threads, off_s = med[["off"]], on_s = med[["on"]], on_at_once_s = med[["on_at_once"]],
    on_over_off = round(med[["on"]] / med[["off"]], 4),
    at_once_over_off = round(med[["on_at_once"]] / med[["off"]], 4))
}
# The bars go to the message stream (run with 2>/dev/null to keep them out).
print(do.call(rbind, rows), row.names = FALSE)
