# Coverage speed and memory: bam_coverage_cpp against mosdepth (per-base
# output, mate-overlap correction on, its default) and bedtools genomecov
# -bg -split, with mapq_dist_cpp (the same pass of the reader with the
# cheapest per-record work) as the yardstick, for several thread counts T.
# bam_coverage() (the same runs turned into an RleList) is timed too.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_coverage.R [threads...]
#       [--reps=N] [--peer-reps=N] [--bam=path]
#
# Every measurement runs in a fresh process, so its peak RSS belongs to that
# run alone. Wall and CPU time of the R routines are taken around the call
# (R's start-up is not counted); for them the table also gives the peak RSS
# the call added to R with the package loaded. mosdepth and bedtools are
# timed around the whole command. The R routines take turns; each figure is
# the run with the median wall time. All tools count every mapped record (mosdepth -F 4, bedtools keeps
# secondary and duplicate records by itself).

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
reps <- as.integer(bench_option("reps", "3"))
peer_reps <- as.integer(bench_option("peer-reps", "1"))
thread_counts <- bench_thread_counts(c(1L, 4L, 8L))
bam <- bench_bam(script_dir)
time_bin <- "/usr/bin/time"
stopifnot(file.exists(time_bin), nzchar(Sys.which("samtools")))
# mosdepth 0.3.3 stops with an IndexDefect on spliced reads that run past
# the end of chrM, so every tool reads a copy without the short references
# (below 1 Mb; chrM here), made once next to the benchmark file.
peer_copy <- function(bam) {
  copy <- sub("[.]bam$", "_coverage.bam", bam)
  index <- paste0(copy, ".bai")
  if (file.exists(index) && file.mtime(copy) > file.mtime(bam)) return(copy)
  sq <- grep("^@SQ", system2("samtools", c("view", "-H", shQuote(bam)), stdout = TRUE),
             value = TRUE)
  field <- function(tag) sub(paste0(".*\t", tag, ":([^\t]*).*"), "\\1", sq)
  long <- field("SN")[as.numeric(field("LN")) >= 1e6]
  tmp <- paste0(copy, ".tmp")
  status <- system2("samtools", c("view", "-@8", "-b", "-o", shQuote(tmp), shQuote(bam),
                                  shQuote(c(long, "*"))))
  stopifnot(status == 0L, file.rename(tmp, copy))
  stopifnot(system2("samtools", c("index", "-@8", shQuote(copy))) == 0L)
  copy
}
if (is.na(bench_option("bam", NA))) bam <- peer_copy(bam)

work <- tempfile("bench-coverage-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))

# Debian's mosdepth opens htslib as "libhts.so", which only the -dev package
# provides; a link to the runtime library in a private folder stands in.
mosdepth_env <- local({
  lib <- Sys.glob("/usr/lib/*/libhts.so.3")
  dir.create(file.path(work, "lib"))
  if (length(lib)) file.symlink(lib[1], file.path(work, "lib", "libhts.so"))
  paste0("LD_LIBRARY_PATH=", file.path(work, "lib"))
})
have_mosdepth <- nzchar(Sys.which("mosdepth"))
have_bedtools <- nzchar(Sys.which("bedtools"))

# The child's code: time the routine alone and print "wall cpu peak_kb
# r_peak_kb runs", the process's peak RSS after the call and before it.
child_code <- function(routine, threads) {
  sprintf('
    suppressPackageStartupMessages(library(Nivostra))
    # Loading S4Vectors and IRanges takes a second or more, once per session.
    invisible(IRanges::RleList(S4Vectors::Rle(1L, 1L), compress = FALSE))
    ns <- asNamespace("Nivostra")
    peak_kb <- function() {
      status <- readLines("/proc/self/status")
      as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE)))
    }
    bam <- %s
    threads <- %dL
    gc()
    r_peak <- peak_kb()
    t0 <- proc.time()
    result <- %s
    t1 <- proc.time() - t0
    runs <- %s
    cat(t1[["elapsed"]], t1[["user.self"]] + t1[["sys.self"]], peak_kb(), r_peak, runs, "\\n")
  ', deparse(bam), threads,
  switch(routine,
    mapq = ".Call(ns$`_Nivostra_mapq_dist_cpp`, bam, threads, 0L, 0L, 0L)",
    coverage = ".Call(ns$`_Nivostra_bam_coverage_cpp`, bam, threads, 0L, 0L, 0L)",
    rle = "bam_coverage(bam, threads = threads)"),
  switch(routine, mapq = "0",
         coverage = "sum(lengths(result$runValue))",
         rle = "sum(vapply(result, S4Vectors::nrun, 0L))"))
}

# Runs a command under /usr/bin/time; returns wall, CPU, peak RSS (MB) and
# the command's last output line.
timed <- function(command, command_args, env = character()) {
  stats <- tempfile(tmpdir = work)
  on.exit(unlink(stats))
  out <- system2(time_bin, c("-f", shQuote("%e %U %S %M"), "-o", stats, command,
                             shQuote(command_args)), stdout = TRUE, env = env)
  if (!is.null(attr(out, "status"))) stop(sprintf("%s failed", command), call. = FALSE)
  t <- scan(stats, quiet = TRUE, what = "")
  t <- as.numeric(t[(length(t) - 3):length(t)])
  list(wall = t[1], cpu = t[2] + t[3], rss = t[4] / 1024,
       out = if (length(out)) out[length(out)] else "")
}

run_r <- function(routine, threads) {
  r <- timed(file.path(R.home("bin"), "Rscript"), c("-e", child_code(routine, threads)))
  v <- as.numeric(strsplit(trimws(r$out), " +")[[1]])
  list(wall = v[1], cpu = v[2], rss = v[3] / 1024, added = (v[3] - v[4]) / 1024,
       runs = v[5])
}

run_mosdepth <- function(threads) {
  prefix <- file.path(work, "mosdepth")
  r <- timed("mosdepth", c("-t", threads, "-F", "4", prefix, bam), env = mosdepth_env)
  unlink(Sys.glob(paste0(prefix, "*")))
  list(wall = r$wall, cpu = r$cpu, rss = r$rss, added = NA, runs = NA)
}

run_bedtools <- function() {
  out <- file.path(work, "genomecov.bedgraph")
  r <- timed("sh", c("-c", sprintf("bedtools genomecov -bg -split -ibam %s > %s",
                                   shQuote(bam), shQuote(out))))
  lines <- as.numeric(system2("wc", c("-l", shQuote(out)), stdout = TRUE) |>
                        sub(pattern = " .*", replacement = ""))
  unlink(out)
  list(wall = r$wall, cpu = r$cpu, rss = r$rss, added = NA, runs = lines)
}

median_run <- function(runs) {
  walls <- vapply(runs, `[[`, 0, "wall")
  runs[[order(walls)[(length(walls) + 1) %/% 2]]]
}
repeat_run <- function(n, run) median_run(replicate(n, run(), simplify = FALSE))

# Covered segments of the file: the M, D, = and X operations of mapped records
# (what the engine's memory is proportional to), and the stretches they make
# once those that touch within a record are joined, which is what it stores.
count_segments <- function() {
  awk <- paste(
    "{ c = $1; joined = 0; inside = 0",
    "  while (match(c, /^[0-9]+[MIDNSHP=X]/)) {",
    "    op = substr(c, RLENGTH, 1); c = substr(c, RLENGTH + 1)",
    "    if (op ~ /[MD=X]/) { ops++; if (!inside) { joined++; inside = 1 } }",
    "    else if (op == \"N\") inside = 0",
    "  }",
    "  stored += joined }",
    "END { printf \"%d %d\\n\", ops, stored }", sep = "\n")
  out <- system(sprintf("samtools view -@4 -F 4 %s | cut -f6 | awk '%s'", shQuote(bam), awk),
                intern = TRUE)
  v <- as.numeric(strsplit(out, " ")[[1]])
  list(operations = v[1], stored = v[2])
}

invisible(system2("cat", shQuote(bam), stdout = FALSE))  # warm the page cache
cat(sprintf("file: %s (%.0f MB), %d cores, %d runs per figure (%d for mosdepth, bedtools)\n",
            bam, file.size(bam) / 2^20, parallel::detectCores(), reps, peer_reps))
segments <- count_segments()
cat(sprintf("covered segments: %.0f operations, %.0f stored after joining\n",
            segments$operations, segments$stored))

bedtools <- if (have_bedtools) repeat_run(peer_reps, run_bedtools) else NULL
rows <- list()
summary_lines <- character()
for (threads in thread_counts) {
  # The R routines take turns, so that changes in the machine's load fall on
  # all of them alike.
  turns <- replicate(reps, lapply(c(coverage = "coverage", rle = "rle", mapq = "mapq"),
                                  run_r, threads = threads), simplify = FALSE)
  runs <- lapply(c(coverage = "coverage", rle = "rle", mapq = "mapq"), function(routine) {
    median_run(lapply(turns, `[[`, routine))
  })
  if (have_mosdepth) runs$mosdepth <- repeat_run(peer_reps, function() run_mosdepth(threads))
  if (!is.null(bedtools)) runs$bedtools <- bedtools
  labels <- c(coverage = "bam_coverage_cpp", rle = "bam_coverage() to RleList",
              mapq = "mapq_dist_cpp", mosdepth = "mosdepth -F 4 (per-base)",
              bedtools = "bedtools genomecov -bg -split (1 thread)")
  base <- runs$coverage$wall
  for (name in names(runs)) {
    r <- runs[[name]]
    rows[[length(rows) + 1L]] <- data.frame(
      T = threads, tool = labels[[name]], wall_s = r$wall, cpu_s = r$cpu,
      peak_rss_MB = round(r$rss), added_MB = round(r$added),
      wall_vs_coverage = round(r$wall / base, 2))
  }
  # Peak memory beyond the bare reader's (its buffers are the same in both).
  bytes <- (runs$coverage$rss - runs$mapq$rss) * 2^20
  summary_lines <- c(summary_lines, sprintf(
    "T=%d: mosdepth / bam_coverage_cpp %s; bam_coverage_cpp / mapq_dist_cpp %.2f; %.0f runs; peak above mapq_dist_cpp's: %.0f MB, %.1f bytes per covered segment (%.1f per stored segment)",
    threads,
    if (have_mosdepth) sprintf("%.1f", runs$mosdepth$wall / base) else "n/a",
    base / runs$mapq$wall, runs$coverage$runs, bytes / 2^20, bytes / segments$operations,
    bytes / segments$stored))
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)
cat(paste0(summary_lines, "\n"), sep = "")
