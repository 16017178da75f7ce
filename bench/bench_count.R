# Read counting speed: count_bam_cpp without regions against mapq_dist_cpp
# (the same pass with the cheapest per-record work), with 100,000 regions
# against the run without, counts per region (count_reads_cpp, the same
# 100,000 regions) against the run without regions, and against
# `samtools view -c -@T`, for several thread counts T.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_count.R [threads...] [--reps=N]
#
# Every measurement runs in a fresh process, so peak RSS belongs to that run
# alone; wall and CPU time of the R routines are taken around the call (R's
# start-up is not counted), those of samtools around the whole command. The
# configurations take turns, and the figure of each is the run with the
# median wall time.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
reps <- as.integer(bench_option("reps", "3"))
thread_counts <- bench_thread_counts(c(1L, 2L, 4L, 8L))
n_regions <- 100000L
bam <- bench_bam(script_dir)
time_bin <- "/usr/bin/time"
stopifnot(file.exists(time_bin), nzchar(Sys.which("samtools")))

# Reference names and lengths from the header, for spreading the regions.
references <- local({
  sq <- grep("^@SQ", system2("samtools", c("view", "-H", shQuote(bam)), stdout = TRUE),
             value = TRUE)
  field <- function(tag) sub(paste0(".*\t", tag, ":([^\t]*).*"), "\\1", sq)
  data.frame(name = field("SN"), length = as.numeric(field("LN")))
})

# The child's code: build the arguments, time the routine alone, and print
# "wall cpu result".
child_code <- function(routine, threads, with_regions) {
  sprintf('
    suppressPackageStartupMessages(library(Nivostra))
    ns <- asNamespace("Nivostra")
    bam <- %s
    threads <- %dL
    seqnames <- character(); starts <- integer(); ends <- integer()
    with_regions <- %s
    if (with_regions) {
      header <- %s
      set.seed(42)
      share <- header$length / sum(header$length)
      seqnames <- sample(header$name, %dL, replace = TRUE, prob = share)
      len <- header$length[match(seqnames, header$name)]
      widths <- sample(100:2000, length(seqnames), replace = TRUE)
      starts <- as.integer(floor(runif(length(seqnames)) * pmax(len - widths, 1)) + 1)
      ends <- as.integer(pmin(starts + widths - 1L, len))
    }
    gc()
    t0 <- proc.time()
    result <- %s
    t1 <- proc.time() - t0
    cat(t1[["elapsed"]], t1[["user.self"]] + t1[["sys.self"]], sum(result$count), "\\n")
  ', deparse(bam), threads, with_regions, paste(deparse(references), collapse = ""),
  n_regions,
  switch(routine,
    mapq = ".Call(ns$`_Nivostra_mapq_dist_cpp`, bam, threads, 0L, 0L, 0L)",
    count = ".Call(ns$`_Nivostra_count_bam_cpp`, bam, threads, 0L, !with_regions, 0L, 0L,
                   seqnames, starts, ends)",
    per_region = "list(count = .Call(ns$`_Nivostra_count_reads_cpp`, ns$call_request(
                   bam, NULL, threads, ns$bam_filter(),
                   list(seqnames = seqnames, starts = starts, ends = ends), per_region = TRUE)))"))
}


run_r <- function(routine, threads, with_regions) {
  r <- bench_timed(file.path(R.home("bin"), "Rscript"),
                   c("-e", child_code(routine, threads, with_regions)))
  v <- as.numeric(strsplit(trimws(r$out), " +")[[1]])
  list(wall = v[1], cpu = v[2], rss = r$rss, result = v[3])
}

run_samtools <- function(threads) {
  r <- bench_timed("samtools", c("view", "-c", paste0("-@", threads), bam))
  list(wall = r$wall, cpu = r$cpu, rss = r$rss, result = as.numeric(r$out))
}

median_run <- function(runs) {
  walls <- vapply(runs, `[[`, 0, "wall")
  runs[[order(walls)[(length(walls) + 1) %/% 2]]]
}

invisible(system2("cat", c(shQuote(bam)), stdout = FALSE))  # warm the page cache
cat(sprintf("file: %s (%.0f MB), %d cores, %d runs per figure\n", bam,
            file.size(bam) / 2^20, parallel::detectCores(), reps))

rows <- list()
for (threads in thread_counts) {
  configs <- list(
    mapq = function() run_r("mapq", threads, FALSE),
    count = function() run_r("count", threads, FALSE),
    regions = function() run_r("count", threads, TRUE),
    per_region = function() run_r("per_region", threads, TRUE),
    samtools = function() run_samtools(threads)
  )
  # Interleaved, so that a change in the machine's load hits every
  # configuration alike.
  all_runs <- lapply(configs, function(run) list())
  for (i in seq_len(reps)) {
    for (name in names(configs)) all_runs[[name]][[i]] <- configs[[name]]()
  }
  runs <- lapply(all_runs, median_run)
  if (runs$count$result != runs$samtools$result) {
    warning(sprintf("T=%d: count_bam_cpp total %.0f but samtools view -c %.0f", threads,
                    runs$count$result, runs$samtools$result))
  }
  for (name in names(runs)) {
    r <- runs[[name]]
    rows[[length(rows) + 1L]] <- data.frame(
      T = threads, run = name, wall_s = r$wall, cpu_s = r$cpu, peak_rss_mb = round(r$rss),
      records = r$result)
  }
  cat(sprintf(paste("T=%d  count/mapq %.2f  regions/count %.2f  per_region/count %.2f",
                    "count/samtools %.2f regions/samtools %.2f\n"), threads,
              runs$count$wall / runs$mapq$wall, runs$regions$wall / runs$count$wall,
              runs$per_region$wall / runs$count$wall,
              runs$count$wall / runs$samtools$wall, runs$regions$wall / runs$samtools$wall))
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
