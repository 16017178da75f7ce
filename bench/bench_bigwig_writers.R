# The bigWig export against its own coverage pass, two strands against one,
# and (with --pair) two exports started from two threads of one process,
# for one or more builds of the package side by side:
#   Rscript bench/bench_bigwig_writers.R [threads...] [--libs=label=path,...]
#       [--reps=N] [--bam=path] [--pair=other.bam]
# Each figure is the median of N runs (default 3), each a fresh process under
# /usr/bin/time that times the call alone (the packages it loads on first use
# are loaded before the clock starts); the runs of all builds and kinds are interleaved, so that a
# noisy machine weighs on all of them alike. Ratios are of medians taken in
# the same run. Without --libs the library on R_LIBS is measured alone.
script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", file_arg[1])))
})
source(file.path(script_dir, "bench_common.R"))

thread_counts <- bench_thread_counts(c(1L, 8L))
reps <- as.integer(bench_option("reps", "3"))
bam <- bench_bam(script_dir, 2000000)
pair <- bench_option("pair", NA)
libs <- local({
  given <- bench_option("libs", NA)
  if (is.na(given)) return(c(current = ""))
  parts <- strsplit(strsplit(given, ",")[[1]], "=")
  stats::setNames(vapply(parts, `[`, "", 2), vapply(parts, `[`, "", 1))
})
code_of <- function(x) paste(deparse(x), collapse = "")
preloaded <- c("S4Vectors", "IRanges", "GenomicRanges", "BiocParallel")
time_bin <- "/usr/bin/time"
stopifnot(file.exists(time_bin))
work <- tempfile("bench-bigwig-writers-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))

# R code in a fresh process with `lib` first on the library path; returns
# its wall time (the last number it prints) and peak RSS (MB).
timed_r <- function(code, lib) {
  stats <- tempfile(tmpdir = work)
  script <- tempfile(tmpdir = work, fileext = ".R")
  on.exit(unlink(c(stats, script)))
  writeLines(c(if (nzchar(lib)) sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
               "suppressPackageStartupMessages(library(Nivostra))",
               # Packages that the calls load on first use are loaded before
               # the clock starts, so that only the call itself is timed.
               sprintf("invisible(lapply(%s, requireNamespace, quietly = TRUE))",
                       code_of(preloaded)),
               "t0 <- proc.time()",
               code, "cat((proc.time() - t0)[['elapsed']], '\\n')"), script)
  out <- system2(time_bin, c("-f", shQuote("%M"), "-o", stats,
                             file.path(R.home("bin"), "Rscript"), shQuote(script)),
                 stdout = TRUE)
  rss <- as.numeric(tail(scan(stats, quiet = TRUE, what = ""), 1)) / 1024
  c(wall = as.numeric(out[length(out)]), rss = rss)
}

kinds <- list(
  coverage = function(t) sprintf('runs <- bam_coverage(%s, threads = %dL)', code_of(bam), t),
  export = function(t) sprintf(
    'bam_coverage_bigwig(%s, %s, threads = %dL, overwrite = TRUE)',
    code_of(bam), code_of(file.path(work, "one.bw")), t),
  strands = function(t) sprintf(
    'bam_coverage_bigwig(%s, %s, threads = %dL, strand = c("+", "-"), overwrite = TRUE)',
    code_of(bam), code_of(file.path(work, c("plus.bw", "minus.bw"))), t),
  plus = function(t) sprintf(
    'bam_coverage_bigwig(%s, %s, threads = %dL, strand = "+", overwrite = TRUE)',
    code_of(bam), code_of(file.path(work, "plus_only.bw")), t))

invisible(system2("cat", shQuote(bam), stdout = FALSE))  # warm the page cache
cat(sprintf("file: %s (%.0f MB), %d cores, %d runs per figure, load %s\n", bam,
            file.size(bam) / 2^20, parallel::detectCores(), reps,
            paste(readLines("/proc/loadavg"), collapse = "")))

results <- list()
for (rep in seq_len(reps)) {
  for (t in thread_counts) for (kind in names(kinds)) for (label in names(libs)) {
    key <- paste(label, t, kind)
    results[[key]] <- rbind(results[[key]], timed_r(kinds[[kind]](t), libs[[label]]))
  }
}
median_of <- function(key, what) stats::median(results[[key]][, what])
rows <- list()
for (label in names(libs)) for (t in thread_counts) {
  m <- function(kind, what = "wall") median_of(paste(label, t, kind), what)
  rows[[length(rows) + 1L]] <- data.frame(
    build = label, T = t, coverage_s = m("coverage"), export_s = m("export"),
    plus_s = m("plus"), strands_s = m("strands"),
    export_over_coverage = round(m("export") / m("coverage"), 2),
    strands_over_one = round(m("strands") / m("plus"), 2),
    strands_over_both = round(m("strands") / m("export"), 2),
    rss_export_MB = round(m("export", "rss")), rss_strands_MB = round(m("strands", "rss")),
    rss_coverage_MB = round(m("coverage", "rss")))
}
print(do.call(rbind, rows), row.names = FALSE)
cat("strands_over_one: two strands in one call / the '+' strand alone;",
    "strands_over_both: / the unstranded export\n")

if (!is.na(pair)) {
  # Two exports of different files from two threads of one process.
  binary <- file.path(work, "bigwig_two_exports")
  root <- dirname(script_dir)
  status <- system(paste("g++ -O2 -fopenmp -I", shQuote(file.path(root, "src")),
                         shQuote(file.path(script_dir, "bigwig_two_exports.cpp")),
                         paste(Sys.glob(file.path(root, "src", c("reader", "coverage", "bigwig",
                                                                  "extract", "index"),
                                                  "*.cpp")), collapse = " "),
                         "-ldeflate -lz -lhts -o", shQuote(binary)))
  stopifnot(status == 0)
  for (t in thread_counts) {
    cat(sprintf("two exports from two threads, T = %d each:\n", t))
    system2(binary, c(shQuote(bam), shQuote(pair), t, shQuote(work), reps),
            env = sprintf("OMP_NUM_THREADS=%d", 2L * t))
  }
}
