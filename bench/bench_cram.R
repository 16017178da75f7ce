# CRAM input speed: bam_mapq() and bam_count() on a CRAM file made by
# samtools from the benchmark BAM, against `samtools view -c -@(T-1)` on the
# same CRAM, and bam_mapq() on the BAM itself; bam_coverage() against
# `mosdepth -t T` on the same CRAM; bam_read() of every field on the CRAM
# against scanBam() of every field on the BAM; and the floor of CRAM input,
# htslib alone decoding the CRAM with the fields each routine asks for
# (cram_decode_floor.cpp, built here); for thread counts T. The "vs_peer"
# column is the work's ratio to its peer's, "peak_above_r" the peak RSS
# less R's own (R loading the package).
#
# Each R run also times its call alone ("call"), inside the process, after
# loading the namespaces its result is made of (IRanges for coverage,
# Biostrings for bam_read, Rsamtools for scanBam): what the call costs in a
# session that has them loaded, as any Bioconductor session has. "work"
# keeps their loading in (once per session, 1.6 s for IRanges). The
# "call_vs_peer" column is the call's ratio to its peer's call (scanBam) or
# wall time (samtools, mosdepth); "floor_vs_peer" (on the floor rows) is
# the floor's ratio to the peer of the routine it stands under.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_cram.R [threads...] [--reps=N]
#       [--bam=path] [--out=dir] [--base=library] [--only=regex]
#
# --only=regex keeps the runs whose names match (R alone is always run).
# --base=library runs the package's routines once more from that library,
# taking turns with the others (rows marked "(base)"), to compare two
# builds in one run.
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
base_lib <- bench_option("base", NA)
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

floor_bin <- file.path(out_dir, "cram_decode_floor")
if (!file.exists(floor_bin)) {
  flags <- system2("pkg-config", c("--cflags", "--libs", "htslib"), stdout = TRUE)
  stopifnot(system(paste("g++ -O2 -o", shQuote(floor_bin),
                         shQuote(file.path(script_dir, "cram_decode_floor.cpp")), flags)) == 0)
}


# Prints the result and the call's own seconds, the namespaces in `preload`
# loaded before the clock starts.
r_any <- function(call, result, preload = character()) {
  sprintf('suppressPackageStartupMessages(library(Nivostra))
           options(Nivostra.progress = FALSE)
           for (ns in %s) suppressPackageStartupMessages(loadNamespace(ns))
           started <- proc.time()[["elapsed"]]
           x <- %s
           cat(%s, proc.time()[["elapsed"]] - started, "\\n")',
          deparse(preload), call, result)
}

r_code <- function(call, file, threads)
  r_any(sprintf("%s(%s, threads = %dL)", call, deparse(file), threads), "sum(x$count)")

keep_only <- function(runs) {
  if (is.na(only)) return(runs)
  runs[names(runs) == "R alone" | grepl(only, names(runs))]
}

# With --base, the package's runs once more from the base library.
with_base <- function(runs) {
  if (is.na(base_lib)) return(runs)
  ours <- names(runs)[vapply(runs, function(r) r[[1]] == "Rscript", TRUE) &
                        grepl("^bam_", names(runs))]
  for (name in ours) {
    run <- runs[[name]]
    runs[[paste(name, "(base)")]] <- list("env", c(paste0("R_LIBS=", base_lib), "Rscript", run[[2]]))
  }
  runs
}

only <- bench_option("only", NA)
configs <- function(threads) keep_only(with_base(list(
  "R alone" = list("Rscript", c("-e", "suppressPackageStartupMessages(library(Nivostra)); cat(0, '\\n')")),
  "bam_mapq CRAM" = list("Rscript", c("-e", r_code("bam_mapq", cram, threads))),
  "bam_count CRAM" = list("Rscript", c("-e", r_code("bam_count", cram, threads))),
  "samtools view -c CRAM" = list("samtools", c("view", "-c", sprintf("-@%d", threads - 1L), cram)),
  "bam_mapq BAM" = list("Rscript", c("-e", r_code("bam_mapq", bam, threads))),
  "bam_coverage CRAM" = list("Rscript", c("-e", r_any(sprintf(
    "bam_coverage(%s, threads = %dL)", deparse(cram), threads), "length(x)", "IRanges"))),
  # mosdepth refuses a CRAM without a reference; the file's bases need none
  # (no_ref=1), so a one-line FASTA stands in.
  "mosdepth CRAM" = list("mosdepth", c("-f", no_ref_fasta, "-t", threads,
                                       file.path(out_dir, "mosdepth"), cram)),
  "bam_read CRAM" = list("Rscript", c("-e", r_any(sprintf(
    "bam_read(%s, threads = %dL)", deparse(cram), threads), "length(x$flag)", "Biostrings"))),
  "scanBam BAM" = list("Rscript", c("-e", r_any(sprintf(
    "Rsamtools::scanBam(%s, param = Rsamtools::ScanBamParam(what = Rsamtools::scanBamWhat()))[[1]]",
    deparse(bam)), "length(x$flag)", "Rsamtools"))),
  # htslib alone, with the fields of MAPQ, of counts and coverage, and of
  # bam_read of every field.
  "floor none CRAM" = list(floor_bin, c(cram, threads, "none")),
  "floor cigar CRAM" = list(floor_bin, c(cram, threads, "cigar")),
  "floor read CRAM" = list(floor_bin, c(cram, threads, "read"))
)))
# The run each one is measured against (its "vs_peer" column).
peers <- c("bam_mapq CRAM" = "samtools view -c CRAM", "bam_count CRAM" = "samtools view -c CRAM",
           "bam_mapq BAM" = "samtools view -c CRAM", "bam_coverage CRAM" = "mosdepth CRAM",
           "bam_read CRAM" = "scanBam BAM", "floor none CRAM" = "samtools view -c CRAM",
           "floor cigar CRAM" = "mosdepth CRAM", "floor read CRAM" = "scanBam BAM")
for (name in names(peers)[grepl("^bam_", names(peers))])
  peers[[paste(name, "(base)")]] <- peers[[name]]

load_before <- paste(readLines("/proc/loadavg"), collapse = " ")
rows <- list()
for (threads in thread_counts) {
  runs <- list()
  for (rep in seq_len(reps)) {
    for (name in names(configs(threads))) {
      cfg <- configs(threads)[[name]]
      runs[[name]] <- c(runs[[name]], list(bench_timed(cfg[[1]], cfg[[2]])))
    }
  }
  for (name in names(runs)) {
    walls <- vapply(runs[[name]], `[[`, 0, "wall")
    pick <- runs[[name]][[order(walls)[(length(walls) + 1L) %/% 2L]]]
    # An R run prints its result and its call's seconds, the floor its
    # records and its decoding loop's seconds; the others their result.
    calls <- vapply(runs[[name]], function(r) {
      words <- strsplit(trimws(r$out), " +")[[1]]
      if (length(words) >= 2) as.numeric(words[2]) else NA_real_
    }, 0)
    rows[[length(rows) + 1L]] <- data.frame(
      threads = threads, run = name, wall = pick$wall, cpu = pick$cpu,
      peak_mb = round(pick$rss), result = strsplit(trimws(pick$out), " +")[[1]][1],
      call = if (all(is.na(calls))) NA_real_ else stats::median(calls, na.rm = TRUE))
  }
}
table <- do.call(rbind, rows)
at <- function(run, threads) table$wall[table$run == run & table$threads == threads]
# The R runs' work alone: their wall time less R's start-up and loading
# (scanBam's run loads Nivostra too, so the same start-up is taken off).
r_run <- grepl("^(bam_|scanBam)", table$run)
base <- mapply(at, "R alone", table$threads)
table$work <- ifelse(r_run, table$wall - base, table$wall)
# The tools' own time is their wall time; an R run's call time is its own.
table$call[!r_run & !grepl("^floor", table$run)] <- table$wall[!r_run & !grepl("^floor", table$run)]
peer_of <- function(column) mapply(function(run, threads) {
  if (is.na(peers[run])) return(NA_real_)
  w <- table[[column]][table$run == peers[run] & table$threads == threads]
  if (length(w)) w else NA_real_
}, table$run, table$threads)
table$vs_peer <- round(table$work / peer_of("work"), 2)
table$call_vs_peer <- round(table$call / peer_of("call"), 2)
table$peak_above_r <- table$peak_mb - round(mapply(function(t) table$peak_mb[table$run == "R alone" & table$threads == t], table$threads))
table$work <- round(table$work, 2)
table$call <- round(table$call, 2)
cat(sprintf("CRAM %s (%.0f MB) from %s; %d cores; medians of %d runs; load before %s\n", cram,
            file.size(cram) / 1e6, bam, parallel::detectCores(), reps, load_before))
cat(sprintf("load average after: %s\n", paste(readLines("/proc/loadavg"), collapse = " ")))
print(table, row.names = FALSE)
