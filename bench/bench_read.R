# Record table speed and memory: bam_read() with every field plus NM and MD
# against Rsamtools::scanBam with the same fields and tags, at T = 8 and
# T = 1; and bam_read() of flag, rname, strand, pos, mapq, cigar and isize
# against mapq_dist_cpp (the same pass with the cheapest per-record work) at
# T = 8.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_read.R [--reps=N] [--bam=path]
#
# The default file is the 2-million-record benchmark BAM with MD tags added
# (bench/add_md_tags.sh). Every measurement runs in a fresh process, so peak
# RSS belongs to that run alone; the packages are loaded before the clock
# starts, and the process's RSS after loading them is reported as the
# baseline. Wall and CPU time are taken around the call. The configurations
# take turns, and the figure of each is the run with the median wall time.
# With options(Nivostra.profile = TRUE), bam_read() prints where its time
# went (parallel pass, collecting the slots, each R column).

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
reps <- as.integer(bench_option("reps", "3"))
bam <- bench_option("bam", NA)
if (is.na(bam)) {
  plain <- system2(file.path(script_dir, "make_bench_bam.sh"), "2000000", stdout = TRUE)
  plain <- plain[length(plain)]
  bam <- system2(file.path(script_dir, "add_md_tags.sh"),
                 c(plain, file.path(dirname(plain), "bench_2m_md.bam")), stdout = TRUE)
  bam <- bam[length(bam)]
}
stopifnot(file.exists(bam))
time_bin <- "/usr/bin/time"
if (as.integer(Sys.getenv("OMP_NUM_THREADS", "8")) < 8L) Sys.setenv(OMP_NUM_THREADS = 8)
tags <- c("NM", "MD")
seven <- c("flag", "rname", "strand", "pos", "mapq", "cigar", "isize")
every <- c("qname", "flag", "rname", "strand", "pos", "qwidth", "mapq", "cigar", "mrnm",
           "mpos", "isize", "seq", "qual")

child_code <- function(run) {
  deparse <- function(x) paste(base::deparse(x), collapse = "")
  call <- switch(run$routine,
    read = sprintf("bam_read(bam, fields = %s, tags = %s, threads = %dL)",
                   deparse(run$fields), deparse(run$tags), run$threads),
    scanbam = sprintf(paste("Rsamtools::scanBam(bam, param = Rsamtools::ScanBamParam(",
                            "what = %s, tag = %s))[[1]]"),
                      deparse(run$fields), deparse(run$tags)),
    mapq = sprintf(".Call(ns$`_Nivostra_mapq_dist_cpp`, bam, %dL, 0L, 0L, 0L)", run$threads))
  sprintf('
    suppressPackageStartupMessages({
      library(Nivostra); library(Rsamtools); library(Biostrings); library(GenomeInfoDb)
    })
    ns <- asNamespace("Nivostra")
    bam <- %s
    gc()
    base <- as.numeric(sub(".*:\\\\s+([0-9]+) kB", "\\\\1",
                           grep("^VmRSS", readLines("/proc/self/status"), value = TRUE))) / 1024
    t0 <- proc.time()
    result <- %s
    t1 <- proc.time() - t0
    size <- if (is.list(result) || methods::is(result, "DataFrame"))
      sum(vapply(as.list(result), function(x) as.numeric(object.size(x)), 0)) / 2^20 else 0
    cat(t1[["elapsed"]], t1[["user.self"]] + t1[["sys.self"]], base, size, "\\n")
  ', deparse(bam), call)
}

timed_child <- function(run) {
  stats <- tempfile()
  on.exit(unlink(stats))
  out <- system2(time_bin, c("-f", shQuote("%M"), "-o", stats,
                             file.path(R.home("bin"), "Rscript"), "-e",
                             shQuote(child_code(run))), stdout = TRUE)
  peak <- as.numeric(tail(scan(stats, quiet = TRUE, what = ""), 1)) / 1024
  v <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  list(wall = v[1], cpu = v[2], base = v[3], result_mb = v[4], peak = peak)
}

configs <- list(
  read_all_T8 = list(routine = "read", fields = every, tags = tags, threads = 8L),
  read_all_T1 = list(routine = "read", fields = every, tags = tags, threads = 1L),
  scanbam_all = list(routine = "scanbam", fields = every, tags = tags),
  read_seven_T8 = list(routine = "read", fields = seven, tags = character(), threads = 8L),
  mapq_T8 = list(routine = "mapq", threads = 8L)
)

invisible(system2("cat", shQuote(bam), stdout = FALSE))  # warm the page cache
cat(sprintf("file: %s (%.0f MB), %d cores, load %s, %d runs per figure\n", bam,
            file.size(bam) / 2^20, parallel::detectCores(),
            paste(readLines("/proc/loadavg"), collapse = ""), reps))
all_runs <- lapply(configs, function(run) list())
for (i in seq_len(reps)) {
  for (name in names(configs)) all_runs[[name]][[i]] <- timed_child(configs[[name]])
}
median_run <- function(runs) {
  walls <- vapply(runs, `[[`, 0, "wall")
  runs[[order(walls)[(length(walls) + 1) %/% 2]]]
}
runs <- lapply(all_runs, median_run)
table <- do.call(rbind, lapply(names(runs), function(name) {
  r <- runs[[name]]
  data.frame(run = name, wall_s = r$wall, cpu_s = r$cpu, peak_rss_mb = round(r$peak),
             baseline_rss_mb = round(r$base), result_mb = round(r$result_mb))
}))
print(table, row.names = FALSE)
cat(sprintf(paste("scanBam / bam_read, every field + NM, MD: %.1f x at T = 8, %.1f x at T = 1\n",
                  "seven fields at T = 8 / mapq_dist_cpp at T = 8: %.2f\n",
                  "peak RSS above baseline: bam_read T = 8 %.0f MB, scanBam %.0f MB;",
                  "result %.0f MB (bam_read), %.0f MB (scanBam)\n"),
            runs$scanbam_all$wall / runs$read_all_T8$wall,
            runs$scanbam_all$wall / runs$read_all_T1$wall,
            runs$read_seven_T8$wall / runs$mapq_T8$wall,
            runs$read_all_T8$peak - runs$read_all_T8$base,
            runs$scanbam_all$peak - runs$scanbam_all$base,
            runs$read_all_T8$result_mb, runs$scanbam_all$result_mb))
