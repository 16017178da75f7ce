# CRAM input speed: bam_mapq() and bam_count() on a CRAM file made by
# samtools from the benchmark BAM, against `samtools view -c -@(T-1)` on the
# same CRAM, and bam_mapq() on the BAM itself, for thread counts T.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_cram.R [threads...] [--reps=N]
#       [--bam=path] [--out=dir]
#
# The CRAM is written to --out (default /tmp/cram-bench) unless it is there
# already. The benchmark simulator samples no genome, so the CRAM stores its
# bases without a reference (no_ref=1); MAPQ and counts decode no bases.
# Every measurement runs in a fresh process under /usr/bin/time (wall, CPU,
# peak RSS of the whole process; for R, R's start-up and the loading of the
# package are in the figures, and "R alone" is R loading the package and
# doing nothing). The configurations take turns; the figure of each is the
# run with the median wall time.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
reps <- as.integer(bench_option("reps", "3"))
thread_counts <- bench_thread_counts(c(1L, 8L))
bam <- bench_bam(script_dir)
out_dir <- bench_option("out", "/tmp/cram-bench")
time_bin <- "/usr/bin/time"
stopifnot(file.exists(time_bin), nzchar(Sys.which("samtools")))

dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
cram <- file.path(out_dir, sub("\\.bam$", ".cram", basename(bam)))
if (!file.exists(cram)) {
  message("writing ", cram)
  tmp <- paste0(cram, ".tmp")
  stopifnot(system2("samtools", c("view", "-C", "-@8", "--output-fmt-option", "no_ref=1",
                                  "-o", shQuote(tmp), shQuote(bam))) == 0)
  file.rename(tmp, cram)
}

timed <- function(command, command_args) {
  stats <- tempfile()
  on.exit(unlink(stats))
  out <- system2(time_bin, c("-f", shQuote("%e %U %S %M"), "-o", stats, command,
                             shQuote(command_args)), stdout = TRUE)
  t <- scan(stats, quiet = TRUE, what = "")
  t <- as.numeric(t[(length(t) - 3):length(t)])
  list(wall = t[1], cpu = t[2] + t[3], rss = t[4] / 1024, out = out[length(out)])
}

r_code <- function(call, file, threads) {
  sprintf('suppressPackageStartupMessages(library(Nivostra))
           options(Nivostra.progress = FALSE)
           x <- %s(%s, threads = %dL)
           cat(sum(x$count), "\\n")', call, deparse(file), threads)
}

configs <- function(threads) list(
  "R alone" = list("Rscript", c("-e", "suppressPackageStartupMessages(library(Nivostra)); cat(0, '\\n')")),
  "bam_mapq CRAM" = list("Rscript", c("-e", r_code("bam_mapq", cram, threads))),
  "bam_count CRAM" = list("Rscript", c("-e", r_code("bam_count", cram, threads))),
  "samtools view -c CRAM" = list("samtools", c("view", "-c", sprintf("-@%d", threads - 1L), cram)),
  "bam_mapq BAM" = list("Rscript", c("-e", r_code("bam_mapq", bam, threads)))
)

rows <- list()
for (threads in thread_counts) {
  runs <- list()
  for (rep in seq_len(reps)) {
    for (name in names(configs(threads))) {
      cfg <- configs(threads)[[name]]
      runs[[name]] <- c(runs[[name]], list(timed(cfg[[1]], cfg[[2]])))
    }
  }
  for (name in names(runs)) {
    walls <- vapply(runs[[name]], `[[`, 0, "wall")
    pick <- runs[[name]][[order(walls)[(length(walls) + 1L) %/% 2L]]]
    rows[[length(rows) + 1L]] <- data.frame(threads = threads, run = name, wall = pick$wall,
                                            cpu = pick$cpu, peak_mb = round(pick$rss),
                                            result = pick$out)
  }
}
table <- do.call(rbind, rows)
base <- table$wall[table$run == "R alone"][match(table$threads, thread_counts)]
samtools_wall <- table$wall[table$run == "samtools view -c CRAM"][match(table$threads,
                                                                        thread_counts)]
# The R runs' work alone: their wall time less R's start-up and loading.
table$work <- ifelse(table$run %in% c("R alone", "samtools view -c CRAM"), table$wall,
                     table$wall - base)
table$vs_samtools <- round(table$work / samtools_wall, 2)
table$work <- round(table$work, 2)
cat(sprintf("CRAM %s (%.0f MB) from %s; %d cores; medians of %d runs\n", cram,
            file.size(cram) / 1e6, bam, parallel::detectCores(), reps))
print(table, row.names = FALSE)
