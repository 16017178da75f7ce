# The drivers on two builds of the package, to show that a change to the
# reader slows none of them: bam_mapq, bam_count, bam_coverage,
# bam_coverage_bigwig, bam_read (a few fields and one tag) and
# bam_galignments at each T, each run in a fresh R process, the two
# builds taking turns (the order flips every repetition).
#
#   Rscript bench/bench_drivers.R --base=LIB --new=LIB [T ...] [--reps=5]
#                                 [--bam=FILE] [--drivers=mapq,count,...]
#
# LIB are R libraries holding the two builds (R CMD INSTALL -l LIB). Times
# are the R call's own (proc.time around it, R's start-up and package load
# excluded); peak memory is the process's VmHWM after the call, with R's
# own before the call taken off. Prints medians and new / base.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                 value = TRUE)[1])), "bench_common.R"))
script_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                             value = TRUE)[1])))
libs <- c(base = bench_option("base", NA), new = bench_option("new", NA))
if (anyNA(libs)) stop("give --base=LIB and --new=LIB")
thread_counts <- bench_thread_counts(c(1L, 8L))
reps <- as.integer(bench_option("reps", "5"))
bam <- normalizePath(bench_bam(script_dir))

calls <- c(
  mapq = "bam_mapq(bam, threads = threads)",
  count = "bam_count(bam, threads = threads)",
  coverage = "bam_coverage(bam, threads = threads)",
  bigwig = "bam_coverage_bigwig(bam, out, threads = threads, overwrite = TRUE)",
  read = "bam_read(bam, fields = c('flag', 'rname', 'pos', 'mapq', 'cigar'), tags = 'NM', threads = threads)",
  galignments = "bam_galignments(bam, threads = threads)")
drivers <- strsplit(bench_option("drivers", paste(names(calls), collapse = ",")), ",")[[1]]
if (!all(drivers %in% names(calls))) stop("--drivers takes names among ", toString(names(calls)))
calls <- calls[drivers]

run_one <- function(lib, what, threads) {
  out_bw <- tempfile(fileext = ".bw")
  on.exit(unlink(out_bw))
  code <- sprintf('
    suppressPackageStartupMessages({library(Nivostra); library(S4Vectors); library(IRanges)})
    hwm <- function() as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)))
    bam <- %s; out <- %s; threads <- %dL
    before <- hwm()
    t0 <- proc.time()
    invisible(%s)
    t <- proc.time() - t0
    cat(t[["elapsed"]], t[["user.self"]] + t[["sys.self"]], (hwm() - before) / 1024, "\\n")
  ', deparse(bam), deparse(out_bw), threads, calls[[what]])
  out <- system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)), stdout = TRUE,
                 env = c(paste0("R_LIBS=", lib), paste0("OMP_NUM_THREADS=", max(thread_counts))))
  as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
}

invisible(system2("cat", shQuote(bam), stdout = FALSE))
res <- array(NA_real_, c(length(calls), length(thread_counts), 2, reps, 3),
             list(names(calls), thread_counts, names(libs), NULL, c("wall", "cpu", "mb")))
for (r in seq_len(reps)) {
  for (what in names(calls)) {
    for (i in seq_along(thread_counts)) {
      order <- if (r %% 2) names(libs) else rev(names(libs))
      for (l in order) res[what, i, l, r, ] <- run_one(libs[[l]], what, thread_counts[[i]])
    }
  }
}
med <- apply(res, c(1, 2, 3, 5), median)
cat(sprintf("file: %s (%.0f MB); %d runs each; load average now %s\n", bam, file.size(bam) / 2^20,
            reps, paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")))
rows <- list()
for (what in names(calls)) for (i in seq_along(thread_counts)) {
  rows[[length(rows) + 1]] <- data.frame(
    driver = what, T = thread_counts[[i]],
    base_wall = med[what, i, "base", "wall"], new_wall = med[what, i, "new", "wall"],
    `new/base` = med[what, i, "new", "wall"] / med[what, i, "base", "wall"],
    base_MB = med[what, i, "base", "mb"], new_MB = med[what, i, "new", "mb"],
    check.names = FALSE)
}
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
