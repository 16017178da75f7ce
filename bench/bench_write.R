# bam_write() against samtools view --write-index (a BAI, named through
# "out.bam##idx##out.bam.bai"; the level goes in -O, as -l of samtools view
# is a library filter) and against the bare compression of the same bytes (deflate_baseline.cpp), every record and a 10 % selection, at each
# thread count and level.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_write.R [threads...]
#       [--levels=6,1] [--bam=path] [--out=dir] [--region=chr1:1-18000000]
#
# The 10 % selection is a region (through the index, by both tools): the
# benchmark file's flags and MAPQ values have no filter that keeps 10 % of
# the records. Each run is a process of its own; bam_write's time is taken
# inside R (R's start-up excluded), samtools' as wall time, the baseline's
# as its compression time alone (its inflating is not timed). Memory is the
# peak RSS, bam_write's given above that of R with the package loaded.
# Output files go to --out (default: a folder under bench/data) and are
# removed at the end.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
                 "bench_common.R"))
script_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
threads <- bench_thread_counts(c(1L, 4L, 8L, 15L))
levels <- as.integer(strsplit(bench_option("levels", "6,1"), ",")[[1]])
bam <- bench_bam(script_dir, 2e7)
region <- bench_option("region", "chr1:1-18000000")
out_dir <- bench_option("out", file.path(script_dir, "data", "bench_write"))
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

baseline <- file.path(out_dir, "deflate_baseline")
stopifnot(system2("g++", c("-O2", "-fopenmp", "-o", baseline,
                           file.path(script_dir, "deflate_baseline.cpp"), "-ldeflate")) == 0)

ours_code <- function(out, t, level, regions) {
  sprintf(paste0("suppressPackageStartupMessages(library(Nivostra)); ",
                 "t <- system.time(suppressWarnings(bam_write('%s', '%s', regions = %s, ",
                 "threads = %d, level = %d, overwrite = TRUE)))[['elapsed']]; cat(t, '\\n')"),
          bam, out, if (is.null(regions)) "NULL" else sprintf("'%s'", regions), t, level)
}

r_alone <- bench_timed("Rscript", c("-e", "suppressPackageStartupMessages(library(Nivostra)); cat(0, '\\n')"))
rows <- list()
for (level in levels) for (t in threads) for (subset in c("all", "10%")) {
  regions <- if (subset == "all") NULL else region
  ours_out <- file.path(out_dir, sprintf("ours_%s.bam", if (subset == "all") "all" else "sub"))
  theirs_out <- file.path(out_dir, "samtools.bam")
  ours <- bench_timed("Rscript", c("-e", ours_code(ours_out, t, level, regions)))
  theirs <- bench_timed("samtools", c("view", "-O", paste0("bam,level=", level), "-@", t - 1L,
                                      "--write-index",
                                      "-o", paste0(theirs_out, "##idx##", theirs_out, ".bai"),
                                      bam, if (!is.null(regions)) regions))
  bare <- bench_timed(baseline, c(t, level, ours_out))
  ours_s <- as.numeric(ours$out)
  bare_s <- as.numeric(strsplit(bare$out, " ")[[1]][1])
  rows[[length(rows) + 1L]] <- data.frame(
    level = level, threads = t, records = subset, bam_write = ours_s,
    samtools = theirs$wall, bare_deflate = bare_s,
    vs_samtools = round(ours_s / theirs$wall, 2), vs_bare = round(ours_s / bare_s, 2),
    cpu_ours = ours$cpu, cpu_samtools = theirs$cpu,
    mb_above_r = round(ours$rss - r_alone$rss), mb_ours = round(ours$rss),
    mb_out = round(file.size(ours_out) / 2^20), mb_samtools_out = round(file.size(theirs_out) / 2^20))
  print(rows[[length(rows)]], row.names = FALSE)
}
cat("\nload:", system("uptime", intern = TRUE), "\n")
cat("R with the package loaded:", round(r_alone$rss), "MB\n\n")
print(do.call(rbind, rows), row.names = FALSE)
unlink(list.files(out_dir, pattern = "\\.(bam|bai|csi)$", full.names = TRUE))
