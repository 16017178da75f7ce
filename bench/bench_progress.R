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

# Pairs of runs (off, then on or on_at_once, in alternating order), so that
# the figure is the median ratio within pairs: the machine's load drifts
# less within a pair than over the whole run.
rows <- list()
for (threads in thread_counts) {
  ratios <- list(on = numeric(), on_at_once = numeric())
  walls <- list(off = numeric(), on = numeric(), on_at_once = numeric())
  for (i in seq_len(reps)) {
    for (config in names(ratios)) {
      show_after <- if (config == "on") 2 else 0
      if (i %% 2) {
        off <- timed(FALSE, threads); on <- timed(TRUE, threads, show_after)
      } else {
        on <- timed(TRUE, threads, show_after); off <- timed(FALSE, threads)
      }
      ratios[[config]] <- c(ratios[[config]], on / off)
      walls$off <- c(walls$off, off)
      walls[[config]] <- c(walls[[config]], on)
    }
  }
  rows[[length(rows) + 1L]] <- data.frame(
    T = threads, off_s = median(walls$off), on_s = median(walls$on),
    on_at_once_s = median(walls$on_at_once),
    on_over_off = round(median(ratios$on), 4),
    at_once_over_off = round(median(ratios$on_at_once), 4))
}
# The bars go to the message stream (run with 2>/dev/null to keep them out).
print(do.call(rbind, rows), row.names = FALSE)

# The fixed cost of a bar per read (made, never drawn, finished), measured
# where it shows: many reads of the small example file, taking turns.
small <- system.file("extdata", "example.bam", package = "Nivostra")
fixed <- function(progress) {
  old <- options(Nivostra.progress = progress, cli.progress_show_after = 2)
  on.exit(options(old))
  system.time(for (k in 1:20) bam_mapq(small, threads = 1))[["elapsed"]] / 20
}
differences <- replicate(15, {
  off <- fixed(FALSE); on <- fixed(TRUE)
  on - off
})
cat(sprintf("fixed cost of the bar per read: %.2f ms (median of 15 x 20 reads)\n",
            1000 * median(differences)))
