# Reader benchmark: the MAPQ routine against the bare inflate baselines
# (zlib and libdeflate) and samtools, at several thread counts, in one run.
#
#   Rscript bench/bench_reader.R [--threads 1,2,4,8,15] [--reps 3] [--bam FILE]
#                                [--lib DIR] [--cold]
#
# Without --bam it uses bench/data/bench.bam (made by make_bench_bam.sh).
# Without --lib it installs the working tree into bench/data/lib first.
# Every measurement runs in its own process, after a warm-up that puts the
# file in the page cache; the runs of all tools are interleaved, and each
# figure is the median of the repetitions.
#
# With --cold the file is dropped from the page cache before every run
# (bench/drop_cache.c, posix_fadvise DONTNEED on that file only) and the
# tools are mapq, `cat FILE > /dev/null` and samtools. Give it a copy of the
# file of your own: dropping a shared file slows down whoever else reads it.
#
# How each tool is timed:
#   mapq       .Call of _Nivostra_mapq_dist_cpp, timed inside R with
#              proc.time (R's start-up and library load excluded); CPU is
#              user + system of the R process; memory is VmHWM of the R
#              process, which includes R itself (shown as "R alone").
#   baselines  bench/inflate_baseline, timed as a whole process with
#              /usr/bin/time (read of the whole file + inflate + CRC): the
#              copy-then-inflate baseline.
#   limit      the bare inflate of the file already in memory, with CRC
#              (../shared/bench/inflate_limit.c, libdeflate, the same T; its
#              own median of one run, the file read before the clock
#              starts); run once per repetition for every T, beside the
#              others. --limit PATH names the compiled program (default:
#              built from the shared source into bench/data).
#   samtools   "samtools view -c" (T = 1) or "samtools view -c -@(T-1)"
#              (its main thread and T - 1 inflating threads: T threads in
#              all), timed as a whole process with /usr/bin/time.
#   cat        "cat FILE > /dev/null" (cold runs only).
#
# Besides the medians it prints the wall of every run and, per tool, the
# host's steal share of the busy CPU time during the runs (/proc/stat): on
# a shared virtual machine that says how much of it a run really had.

bench_dir <- local({
  file_arg <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[[1]])))
})
repo_dir <- dirname(bench_dir)
data_dir <- file.path(bench_dir, "data")

option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  at <- match(paste0("--", name), args)
  if (is.na(at) || at == length(args)) default else args[[at + 1]]
}
thread_counts <- as.integer(strsplit(option("threads", "1,2,4,8,15"), ",")[[1]])
cold <- "--cold" %in% commandArgs(trailingOnly = TRUE)
reps <- as.integer(option("reps", "3"))
bam <- option("bam", NA)
lib <- option("lib", NA)
limit_src <- file.path(dirname(repo_dir), "shared", "bench", "inflate_limit.c")
limit <- option("limit", NA)

run <- function(command, args, env = character()) {
  out <- suppressWarnings(system2(command, args, stdout = TRUE, stderr = TRUE,
                                  env = env))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0)
    stop(command, " failed:\n", paste(out, collapse = "\n"))
  out
}

if (is.na(bam)) bam <- tail(run(file.path(bench_dir, "make_bench_bam.sh"), character()), 1)
bam <- normalizePath(bam, mustWork = TRUE)

if (is.na(lib)) {
  build <- file.path(data_dir, "build")
  lib <- file.path(data_dir, "lib")
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  message("installing the package from ", repo_dir, " into ", lib)
  unlink(build, recursive = TRUE)
  dir.create(build, recursive = TRUE)
  copy <- sprintf(paste("tar -C %s --exclude=./.git --exclude=./bench --exclude='*.o'",
                        "--exclude='*.so' -cf - . | tar -C %s -xf -"),
                  shQuote(repo_dir), shQuote(build))
  if (system(copy) != 0) stop("could not copy the working tree to ", build)
  invisible(run("R", c("CMD", "INSTALL", "--no-test-load", "-l", shQuote(lib),
                       shQuote(build)), env = "MAKEFLAGS=-j8"))
}
lib <- normalizePath(lib, mustWork = TRUE)

baseline <- file.path(data_dir, "inflate_baseline")
baseline_src <- file.path(bench_dir, "inflate_baseline.cpp")
if (!file.exists(baseline) || file.mtime(baseline_src) > file.mtime(baseline))
  invisible(run("g++", c("-O2", "-fopenmp", "-o", shQuote(baseline),
                         shQuote(baseline_src), "-lz", "-ldeflate")))
dropper <- file.path(data_dir, "drop_cache")
dropper_src <- file.path(bench_dir, "drop_cache.c")
if (!file.exists(dropper) || file.mtime(dropper_src) > file.mtime(dropper))
  invisible(run("gcc", c("-O2", "-o", shQuote(dropper), shQuote(dropper_src))))
drop_file <- function() if (cold) invisible(run(dropper, shQuote(bam)))
if (is.na(limit) && !cold && file.exists(limit_src)) {
  limit <- file.path(data_dir, "inflate_limit")
  if (!file.exists(limit) || file.mtime(limit_src) > file.mtime(limit))
    invisible(run("gcc", c("-O3", "-march=native", "-fopenmp", "-o", shQuote(limit),
                           shQuote(limit_src), "-lz", "-ldeflate")))
}
use_limit <- !cold && !is.na(limit)
# Seconds of the bare inflate with CRC at each T, from one run of inflate_limit.
time_limit <- function() {
  out <- run(limit, c(shQuote(bam), "1", paste(thread_counts, collapse = ",")),
             env = paste0("OMP_NUM_THREADS=", max(thread_counts)))
  rows <- strsplit(grep("^libdeflate\t", out, value = TRUE), "\t")
  wall <- setNames(rep(NA_real_, length(thread_counts)), thread_counts)
  for (f in rows) if (f[[3]] == "yes") wall[[f[[2]]]] <- as.numeric(f[[6]])
  wall
}

# Each returns c(wall, cpu, peak_kb).
timed <- function(command, args, env = character()) {
  out <- run("/usr/bin/time", c("-f", shQuote("TIME %e %U %S %M"), command, args),
             env = env)
  f <- as.numeric(strsplit(sub("^TIME ", "", tail(grep("^TIME ", out, value = TRUE), 1)),
                           " ")[[1]])
  c(wall = f[[1]], cpu = f[[2]] + f[[3]], peak_kb = f[[4]])
}
r_alone_kb <- NA
mapq_counted <- NA
time_mapq <- function(t) {
  out <- run("Rscript", c(shQuote(file.path(bench_dir, "time_mapq.R")), shQuote(bam), t),
             env = c(paste0("R_LIBS=", lib), paste0("OMP_NUM_THREADS=", t)))
  f <- as.numeric(strsplit(tail(out, 1), " ")[[1]])
  r_alone_kb <<- f[[4]]
  mapq_counted <<- f[[5]]
  c(wall = f[[1]], cpu = f[[2]], peak_kb = f[[3]])
}
samtools_args <- function(t) c("view", "-c", if (t > 1) paste0("-@", t - 1), shQuote(bam))
tools <- list(
  mapq = time_mapq,
  zlib = function(t) timed(baseline, c("--zlib", t, shQuote(bam))),
  libdeflate = function(t) timed(baseline, c("--libdeflate", t, shQuote(bam))),
  samtools = function(t) timed("samtools", samtools_args(t))
)
if (cold) {
  tools <- list(
    mapq = time_mapq,
    cat = function(t) timed("sh", c("-c", shQuote(paste("cat", shQuote(bam), "> /dev/null")))),
    samtools = function(t) timed("samtools", samtools_args(t))
  )
}

# The host's share of the CPU time this machine's vCPUs asked for during a
# run (the "steal" of /proc/stat): on a shared virtual machine the cores a
# run uses are not all its own, and a run with threads on every core loses
# the most.
cpu_ticks <- function() {
  f <- as.numeric(strsplit(readLines("/proc/stat", n = 1), " +")[[1]][-1])
  c(steal = f[[8]], busy = sum(f[c(1:3, 6:8)]))
}
steal_share <- function(before, after) {
  d <- after - before
  if (d[["busy"]] > 0) d[["steal"]] / d[["busy"]] else 0
}

cores <- parallel::detectCores()
load_before <- readLines("/proc/loadavg")
invisible(run("cat", shQuote(bam)))  # page cache
mapped <- as.numeric(tail(run("samtools", c("view", "-c", "-F", "4", "-@4", shQuote(bam))), 1))
invisible(time_mapq(max(thread_counts)))
for (tool in names(tools)[-1]) tools[[tool]](max(thread_counts))

tool_names <- c(names(tools), if (use_limit) "limit")
results <- array(NA_real_, c(length(thread_counts), length(tool_names), reps, 3),
                 list(thread_counts, tool_names, NULL, c("wall", "cpu", "peak_kb")))
load_at <- array(NA_real_, c(length(thread_counts), length(tool_names), reps),
                 list(thread_counts, tool_names, NULL))
load_now <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][[1]])
steal <- array(NA_real_, c(length(thread_counts), length(tools), reps),
               list(thread_counts, names(tools), NULL))
# The tools take turns in an order that shifts by one each repetition, so
# that none of them always runs right after the same other one.
for (r in seq_len(reps)) {
  order <- (seq_along(tools) + r - 2) %% length(tools) + 1
  if (use_limit) {
    load_at[, "limit", r] <- load_now()
    results[, "limit", r, "wall"] <- time_limit()
  }
  for (i in seq_along(thread_counts)) {
    for (tool in names(tools)[order]) {
      drop_file()
      before <- cpu_ticks()
      load_at[i, tool, r] <- load_now()
      results[i, tool, r, ] <- tools[[tool]](thread_counts[[i]])
      steal[i, tool, r] <- steal_share(before, cpu_ticks())
    }
  }
}
median_of <- function(what) apply(results[, , , what, drop = FALSE], c(1, 2), median)
wall <- median_of("wall")
cpu <- median_of("cpu")
peak_mb <- median_of("peak_kb") / 1024

table <- data.frame(T = thread_counts)
if (use_limit) table[["limit wall"]] <- sprintf("%.2f", wall[, "limit"])
for (tool in names(tools)) {
  table[[paste(tool, "wall")]] <- sprintf("%.2f", wall[, tool])
  table[[paste(tool, "cpu")]] <- sprintf("%.2f", cpu[, tool])
  table[[paste(tool, "MB")]] <- sprintf("%.0f", peak_mb[, tool])
}
above_r_mb <- peak_mb[, "mapq"] - r_alone_kb / 1024
peer <- if (cold) "cat" else "libdeflate"
ratios <- data.frame(
  T = thread_counts,
  check.names = FALSE)
if (use_limit) ratios[["mapq/limit"]] <- wall[, "mapq"] / wall[, "limit"]
ratios[[paste0("mapq/", peer)]] <- wall[, "mapq"] / wall[, peer]
if (!cold) ratios[["mapq/zlib"]] <- wall[, "mapq"] / wall[, "zlib"]
ratios[["mapq/samtools"]] <- wall[, "mapq"] / wall[, "samtools"]
ratios[["speed-up"]] <- wall[1, "mapq"] / wall[, "mapq"]
ratios[["samtools speed-up"]] <- wall[1, "samtools"] / wall[, "samtools"]
ratios[["mapq MB above R"]] <- above_r_mb
steal_pct <- 100 * apply(steal, c(1, 2), median)
ratios[["steal % mapq"]] <- steal_pct[, "mapq"]
ratios[[paste("steal %", peer)]] <- steal_pct[, peer]
ratios[["load mapq"]] <- apply(load_at[, "mapq", , drop = FALSE], 1, median)

cat(sprintf("file: %s (%.0f MB, %.0f mapped records)%s\n", bam, file.size(bam) / 2^20, mapped,
            if (cold) "; dropped from the page cache before every run" else ""))
cat(sprintf("cores: %d; load average before: %s; after: %s\n", cores,
            paste(strsplit(load_before, " ")[[1]][1:3], collapse = " "),
            paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
cat(sprintf("median of %d runs; wall and CPU in seconds, peak RSS in MB (mapq's includes R alone: %.0f MB)\n",
            reps, r_alone_kb / 1024))
cat("steal %: the host's share of the busy vCPU time during a run, from /proc/stat\n\n")
print(table, row.names = FALSE, right = TRUE)
cat("\n")
print(format(ratios, digits = 3), row.names = FALSE, right = TRUE)

# Every run, for judging the medians on a noisy host.
cat("\nwall of every run, in the order run:\n")
for (i in seq_along(thread_counts))
  for (tool in tool_names)
    cat(sprintf("  T=%-3d %-10s %s   (load %s)\n", thread_counts[[i]], tool,
                paste(sprintf("%.2f", results[i, tool, , "wall"]), collapse = " "),
                paste(sprintf("%.1f", load_at[i, tool, ]), collapse = " ")))

check <- function(label, ok) cat(sprintf("  %-58s %s\n", label, if (ok) "met" else "MISSED"))
cat("\ntargets:\n")
at <- function(t) match(t, thread_counts)
for (i in seq_along(thread_counts)) {
  t <- thread_counts[[i]]
  if (cold) next
  if (use_limit) check(sprintf("T=%d: mapq <= 1.10 x the bare inflate in memory", t),
                       ratios[i, "mapq/limit"] <= 1.10)
  check(sprintf("T=%d: mapq <= 1.15 x libdeflate baseline", t),
        ratios[i, "mapq/libdeflate"] <= 1.15)
  if (t == 1) check("T=1: mapq <= 1.0 x samtools view -c", ratios[i, "mapq/samtools"] <= 1)
  if (t >= 2) check(sprintf("T=%d: mapq faster than samtools view -c -@%d", t, t - 1),
                    ratios[i, "mapq/samtools"] < 1)
}
if (!cold && !is.na(at(1))) check("T=1: at most 64 MB above R's own", above_r_mb[at(1)] <= 64)
if (!is.na(at(8))) {
  if (cold) {
    check("T=8 cold: mapq <= 1.15 x cat", ratios[at(8), "mapq/cat"] <= 1.15)
    check("T=8 cold: mapq faster than samtools -@7", ratios[at(8), "mapq/samtools"] < 1)
  } else {
    check("T=8: mapq at least 2 x faster than samtools -@7", ratios[at(8), "mapq/samtools"] <= 0.5)
    check("T=8: at most 256 MB above R's own", above_r_mb[at(8)] <= 256)
  }
}
if (mapq_counted != mapped)
  stop("mapq counted ", mapq_counted, " mapped records; samtools counts ", mapped)
