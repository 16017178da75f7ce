# CRAM input speed: bam_mapq() and bam_count() on a CRAM file made by
# samtools from the benchmark BAM, against `samtools view -c -@(T-1)` on the
# same CRAM, and bam_mapq() on the BAM itself; bam_coverage() against
# `mosdepth -t T` on the same CRAM; bam_read() of every field on the CRAM
# against scanBam() of every field on the BAM; for thread counts T. The
# "vs_peer" column is the work's ratio to its peer's, "peak_above_r" the
# peak RSS less R's own (R loading the package).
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
stopifnot(file.exists(time_bin), nzchar(Sys.which("samtools")), nzchar(Sys.which("mosdepth")))

dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)
cram <- file.path(out_dir, sub("\\.bam$", ".cram", basename(bam)))
if (!file.exists(cram)) {
  message("writing ", cram)
  tmp <- paste0(cram, ".tmp")
  stopifnot(system2("samtools", c("view", "-C", "-@8", "--output-fmt-option", "no_ref=1",
                                  "-o", shQuote(tmp), shQuote(bam))) == 0)
  file.rename(tmp, cram)
}
# mosdepth reads only an indexed file.
if (!file.exists(paste0(cram, ".crai")))
  stopifnot(system2("samtools", c("index", shQuote(cram))) == 0)

no_ref_fasta <- file.path(out_dir, "no-ref.fa")
if (!file.exists(paste0(no_ref_fasta, ".fai"))) {
  writeLines(c(">none", "ACGT"), no_ref_fasta)
  stopifnot(system2("samtools", c("faidx", shQuote(no_ref_fasta))) == 0)
}

# A run that fails (mosdepth stops at records beyond their reference's end)
# keeps its figures, with no result.
timed <- function(command, command_args) {
  stats <- tempfile()
  on.exit(unlink(stats))
  out <- system2(time_bin, c("-f", shQuote("%e %U %S %M"), "-o", stats, command,
                             shQuote(command_args)), stdout = TRUE)
  t <- scan(stats, quiet = TRUE, what = "")
  t <- as.numeric(t[(length(t) - 3):length(t)])
  list(wall = t[1], cpu = t[2] + t[3], rss = t[4] / 1024,
       out = if (length(out)) out[length(out)] else NA_character_)
}

r_code <- function(call, file, threads) {
  sprintf('suppressPackageStartupMessages(library(Nivostra))
           options(Nivostra.progress = FALSE)
           x <- %s(%s, threads = %dL)
           cat(sum(x$count), "\\n")', call, deparse(file), threads)
}

r_any <- function(call, result) {
  sprintf('suppressPackageStartupMessages(library(Nivostra))
           options(Nivostra.progress = FALSE)
           x <- %s
           cat(%s, "\\n")', call, result)
}

configs <- function(threads) list(
  "R alone" = list("Rscript", c("-e", "suppressPackageStartupMessages(library(Nivostra)); cat(0, '\\n')")),
  "bam_mapq CRAM" = list("Rscript", c("-e", r_code("bam_mapq", cram, threads))),
  "bam_count CRAM" = list("Rscript", c("-e", r_code("bam_count", cram, threads))),
  "samtools view -c CRAM" = list("samtools", c("view", "-c", sprintf("-@%d", threads - 1L), cram)),
  "bam_mapq BAM" = list("Rscript", c("-e", r_code("bam_mapq", bam, threads))),
  "bam_coverage CRAM" = list("Rscript", c("-e", r_any(sprintf(
    "bam_coverage(%s, threads = %dL)", deparse(cram), threads), "length(x)"))),
  # mosdepth refuses a CRAM without a reference; the file's bases need none
  # (no_ref=1), so a one-line FASTA stands in.
  "mosdepth CRAM" = list("mosdepth", c("-f", no_ref_fasta, "-t", threads,
                                       file.path(out_dir, "mosdepth"), cram)),
  "bam_read CRAM" = list("Rscript", c("-e", r_any(sprintf(
    "bam_read(%s, threads = %dL)", deparse(cram), threads), "length(x$flag)"))),
  "scanBam BAM" = list("Rscript", c("-e", r_any(sprintf(
    "Rsamtools::scanBam(%s, param = Rsamtools::ScanBamParam(what = Rsamtools::scanBamWhat()))[[1]]",
    deparse(bam)), "length(x$flag)")))
)
# The run each one is measured against (its "vs_peer" column).
peers <- c("bam_mapq CRAM" = "samtools view -c CRAM", "bam_count CRAM" = "samtools view -c CRAM",
           "bam_mapq BAM" = "samtools view -c CRAM", "bam_coverage CRAM" = "mosdepth CRAM",
           "bam_read CRAM" = "scanBam BAM")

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
at <- function(run, threads) table$wall[table$run == run & table$threads == threads]
# The R runs' work alone: their wall time less R's start-up and loading
# (scanBam's run loads Nivostra too, so the same start-up is taken off).
r_run <- !table$run %in% c("R alone", "samtools view -c CRAM", "mosdepth CRAM")
base <- mapply(at, "R alone", table$threads)
table$work <- ifelse(r_run, table$wall - base, table$wall)
peer_work <- mapply(function(run, threads) {
  if (is.na(peers[run])) return(NA_real_)
  w <- table$work[table$run == peers[run] & table$threads == threads]
  if (length(w)) w else NA_real_
}, table$run, table$threads)
table$vs_peer <- round(table$work / peer_work, 2)
table$peak_above_r <- table$peak_mb - round(mapply(function(t) table$peak_mb[table$run == "R alone" & table$threads == t], table$threads))
table$work <- round(table$work, 2)
cat(sprintf("CRAM %s (%.0f MB) from %s; %d cores; medians of %d runs\n", cram,
            file.size(cram) / 1e6, bam, parallel::detectCores(), reps))
print(table, row.names = FALSE)
