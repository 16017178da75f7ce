# Gene counting speed: bam_count_features() against featureCounts -T T with
# the same rules (reads: `-p`, which counts every mate of a paired file as a
# read, as paired = FALSE does; fragments: `-p --countReadPairs`), at T = 1,
# 8 and every core, on the benchmark file and the 2 GB one; and against
# GenomicAlignments' summarizeOverlaps(mode = "Union") on the reads of the
# benchmark file at T = 8, beside bam_mapq() (the reader's floor). The annotation is simulated on the benchmark genome:
# 50,000 genes on both strands (2 to 60 kb, overlapping and nested where
# they fall so) with 6 to 15 exons each, 525,263 exons in all.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_count_features.R \
#     [threads...] [--reps=3] [--bam=FILE,FILE] [--overlaps=FALSE]
#
# Every run is a fresh process. featureCounts is timed around the whole
# command (its annotation loading included); bam_count_features() around
# the call (converting the annotation included, R's start-up and reading the
# SAF file not), with the process's peak RSS, and its rise during the call
# ("rise_mb": what the call itself takes above R and the loaded annotation).
# The configurations take turns; each figure is the run with the median
# wall time. The counts and summaries of both are compared.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
reps <- as.integer(bench_option("reps", "3"))
thread_counts <- bench_thread_counts(unique(c(1L, 8L, parallel::detectCores())))
with_overlaps <- as.logical(bench_option("overlaps", "TRUE"))
bams <- strsplit(bench_option("bam", NA_character_), ",", fixed = TRUE)[[1]]
if (anyNA(bams)) {
  bams <- c(bench_bam(script_dir), file.path(script_dir, "data", "bench_20m.bam"))
  bams <- bams[file.exists(bams)]
}
time_bin <- "/usr/bin/time"
stopifnot(file.exists(time_bin), nzchar(Sys.which("featureCounts")))
work <- tempfile("bench-features-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))

# ---- The annotation -------------------------------------------------------

saf_path <- file.path(work, "genes.saf")
local({
  refs <- data.frame(name = paste0("chr", 1:5), length = c(60, 48, 36, 24, 12) * 1e6)
  set.seed(42)
  n_genes <- 50000L
  ref <- sample(seq_len(nrow(refs)), n_genes, replace = TRUE, prob = refs$length)
  len <- round(exp(runif(n_genes, log(2000), log(60000))))
  start <- floor(runif(n_genes) * (refs$length[ref] - len - 1)) + 1
  n_exons <- sample(6:15, n_genes, replace = TRUE)
  gene <- rep(seq_len(n_genes), n_exons)
  offsets <- unlist(lapply(seq_len(n_genes), function(g) sort(sample.int(len[g] - 400, n_exons[g]))))
  exon_start <- start[gene] + offsets
  saf <- data.frame(GeneID = sprintf("G%05d", gene), Chr = refs$name[ref[gene]],
                    Start = exon_start,
                    End = exon_start + sample(80:400, length(exon_start), replace = TRUE),
                    Strand = c("+", "-")[sample(1:2, n_genes, replace = TRUE)][gene])
  old <- options(scipen = 100)
  on.exit(options(old))
  utils::write.table(saf, saf_path, sep = "\t", quote = FALSE, row.names = FALSE)
})

# ---- Runs -------------------------------------------------------------------

timed <- function(command, command_args) {
  stats <- tempfile(tmpdir = work)
  on.exit(unlink(stats))
  out <- system2(time_bin, c("-f", shQuote("%e %U %S %M"), "-o", stats, command,
                             shQuote(command_args)), stdout = TRUE, stderr = FALSE)
  t <- scan(stats, quiet = TRUE, what = "")
  t <- as.numeric(t[(length(t) - 3):length(t)])
  list(wall = t[1], cpu = t[2] + t[3], rss = t[4] / 1024, out = out)
}

# `form`: "saf" gives the SAF data frame and asks for the matrix; "list" gives
# a GRangesList of genes and asks for a SummarizedExperiment, as a user of
# summarizeOverlaps() would (the list is made, and SummarizedExperiment
# loaded, before the clock starts, as summarizeOverlaps() gets them).
ours_code <- function(bam, threads, pairs, counts_out, form = "saf") {
  sprintf('
    suppressPackageStartupMessages(library(Nivostra))
    saf <- utils::read.delim(%s, stringsAsFactors = FALSE)
    form <- %s
    if (form == "list") {
      suppressPackageStartupMessages(library(SummarizedExperiment))
      exons <- GRanges(saf$Chr, IRanges(saf$Start, saf$End), strand = saf$Strand)
      features <- split(exons, factor(saf$GeneID, unique(saf$GeneID)))
      rm(exons)
    } else {
      features <- saf
    }
    hwm <- function() {
      s <- readLines("/proc/self/status")
      as.numeric(sub("[^0-9]*([0-9]+).*", "\\\\1", s[grepl("^VmHWM", s)])) / 1024
    }
    gc()
    before <- hwm()
    t0 <- proc.time()
    counts <- bam_count_features(%s, features, paired = %s, as_se = form == "list",
                                 threads = %dL)
    t1 <- proc.time() - t0
    if (form == "list") {
      counts <- structure(assay(counts), summary = metadata(counts)$summary)
    }
    saveRDS(list(counts = counts[, 1], summary = attr(counts, "summary")[[1]]), %s)
    cat(t1[["elapsed"]], t1[["user.self"]] + t1[["sys.self"]], hwm() - before, "\\n")
  ', deparse(saf_path), deparse(form), deparse(bam), pairs, threads, deparse(counts_out))
}

run_ours <- function(bam, threads, pairs, form = "saf") {
  out <- file.path(work, "ours.rds")
  r <- timed(file.path(R.home("bin"), "Rscript"),
             c("-e", ours_code(bam, threads, pairs, out, form)))
  v <- as.numeric(strsplit(trimws(r$out[length(r$out)]), " +")[[1]])
  list(wall = v[1], cpu = v[2], rss = r$rss, rise = v[3], result = readRDS(out))
}

# The reader's floor: bam_mapq() reads and inflates the whole file and does
# next to nothing with each record.
run_mapq <- function(bam, threads) {
  code <- sprintf('
    suppressPackageStartupMessages(library(Nivostra))
    t0 <- proc.time()
    invisible(bam_mapq(%s, threads = %dL))
    t1 <- proc.time() - t0
    cat(t1[["elapsed"]], t1[["user.self"]] + t1[["sys.self"]], "\\n")
  ', deparse(bam), threads)
  r <- timed(file.path(R.home("bin"), "Rscript"), c("-e", code))
  v <- as.numeric(strsplit(trimws(r$out[length(r$out)]), " +")[[1]])
  list(wall = v[1], cpu = v[2], rss = r$rss)
}

run_featurecounts <- function(bam, threads, pairs) {
  out <- file.path(work, "fc.txt")
  r <- timed("featureCounts", c("-T", threads, "-p", if (pairs) "--countReadPairs",
                                "-a", saf_path, "-F", "SAF", "-o", out, bam))
  counts <- utils::read.delim(out, comment.char = "#")
  summary <- utils::read.delim(paste0(out, ".summary"))
  list(wall = r$wall, cpu = r$cpu, rss = r$rss, rise = NA,
       result = list(counts = counts[[7]], summary = summary[[2]]))
}

run_overlaps <- function(bam) {
  code <- sprintf('
    suppressPackageStartupMessages({library(GenomicAlignments); library(Rsamtools)})
    saf <- utils::read.delim(%s, stringsAsFactors = FALSE)
    exons <- GRanges(saf$Chr, IRanges(saf$Start, saf$End), strand = saf$Strand)
    genes <- split(exons, factor(saf$GeneID, unique(saf$GeneID)))
    t0 <- proc.time()
    se <- summarizeOverlaps(genes, BamFileList(%s, yieldSize = 1000000L), mode = "Union",
                            singleEnd = TRUE, ignore.strand = TRUE,
                            BPPARAM = BiocParallel::MulticoreParam(8L))
    t1 <- proc.time() - t0
    cat(t1[["elapsed"]], t1[["user.self"]] + t1[["sys.self"]], sum(assay(se)), "\\n")
  ', deparse(saf_path), deparse(bam))
  r <- timed(file.path(R.home("bin"), "Rscript"), c("-e", code))
  v <- as.numeric(strsplit(trimws(r$out[length(r$out)]), " +")[[1]])
  list(wall = v[1], cpu = v[2], rss = r$rss, rise = NA, result = v[3])
}

# The one-minute load average, as the figures are given with it.
load_average <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][1])

median_run <- function(runs) {
  walls <- vapply(runs, `[[`, 0, "wall")
  runs[[order(walls)[(length(walls) + 1) %/% 2]]]
}

same_result <- function(a, b) {
  isTRUE(all.equal(unname(a$counts), unname(b$counts))) &&
    identical(as.numeric(a$summary), as.numeric(b$summary))
}

cat(sprintf("annotation: 50,000 genes, %d exons; %d cores; %d runs per figure\n",
            length(readLines(saf_path)) - 1L, parallel::detectCores(), reps))
rows <- list()
for (bam in bams) {
  invisible(system2("cat", shQuote(bam), stdout = FALSE))  # warm the page cache
  cat(sprintf("file: %s (%.0f MB)\n", bam, file.size(bam) / 2^20))
  for (threads in thread_counts) {
    configs <- list()
    for (pairs in c(FALSE, TRUE)) {
      mode <- if (pairs) "fragments" else "reads"
      configs[[paste("ours", mode)]] <- local({
        p <- pairs
        function() run_ours(bam, threads, p)
      })
      configs[[paste("featureCounts", mode)]] <- local({
        p <- pairs
        function() run_featurecounts(bam, threads, p)
      })
    }
    configs[["mapq"]] <- function() run_mapq(bam, threads)
    all_runs <- lapply(configs, function(run) list())
    loads <- numeric()
    for (i in seq_len(reps)) {
      for (name in names(configs)) {
        loads <- c(loads, load_average())
        all_runs[[name]][[i]] <- configs[[name]]()
      }
    }
    runs <- lapply(all_runs, median_run)
    cat(sprintf(paste("%s T=%d: reads/mapq %.2f, fragments/mapq %.2f;",
                      "featureCounts/ours reads %.2f, fragments %.2f (load %.1f-%.1f)\n"),
                basename(bam), threads,
                runs[["ours reads"]]$wall / runs$mapq$wall,
                runs[["ours fragments"]]$wall / runs$mapq$wall,
                runs[["featureCounts reads"]]$wall / runs[["ours reads"]]$wall,
                runs[["featureCounts fragments"]]$wall / runs[["ours fragments"]]$wall,
                min(loads), max(loads)))
    for (mode in c("reads", "fragments")) {
      ours <- runs[[paste("ours", mode)]]
      theirs <- runs[[paste("featureCounts", mode)]]
      if (!same_result(ours$result, theirs$result)) {
        warning(sprintf("%s T=%d %s: counts or summary differ from featureCounts'",
                        basename(bam), threads, mode))
      }
      for (who in c("ours", "featureCounts")) {
        r <- runs[[paste(who, mode)]]
        rows[[length(rows) + 1L]] <- data.frame(
          file = basename(bam), T = threads, mode = mode, run = who, wall_s = r$wall,
          cpu_s = r$cpu, peak_rss_mb = round(r$rss), rise_mb = round(r$rise),
          fc_over_ours = round(theirs$wall / ours$wall, 2),
          assigned = r$result$summary[1])
      }
    }
  }
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE)

# summarizeOverlaps() as its documentation and the RNA-seq workflows run it:
# a BamFileList with a yieldSize (1,000,000 was the fastest of 1e6, 2e6 and
# none on this file), mode "Union", single-end, unstranded, MulticoreParam(8)
# (which parallelises over files, so one file runs in one worker). It takes
# turns with ours in both forms and with the reader's floor.
if (with_overlaps) {
  bam <- bams[1]
  configs <- list(
    overlaps = function() run_overlaps(bam),
    `ours, SAF to matrix` = function() run_ours(bam, 8L, FALSE),
    `ours, GRangesList to SummarizedExperiment` = function() run_ours(bam, 8L, FALSE, "list"),
    `bam_mapq (the reader alone)` = function() run_mapq(bam, 8L))
  all_runs <- lapply(configs, function(run) list())
  for (i in seq_len(reps)) {
    for (name in names(configs)) all_runs[[name]][[i]] <- configs[[name]]()
  }
  runs <- lapply(all_runs, median_run)
  overlaps <- runs$overlaps
  cat(sprintf(paste("summarizeOverlaps(mode = \"Union\", singleEnd = TRUE) on %s at T=8:",
                    "%.2f s wall (%.1f s CPU, %.0f MB peak), median of %d\n"),
              basename(bam), overlaps$wall, overlaps$cpu, overlaps$rss, reps))
  for (name in names(configs)[-1]) {
    r <- runs[[name]]
    cat(sprintf("  %-45s %.2f s wall, %.1f s CPU: summarizeOverlaps / this = %.1f\n", name,
                r$wall, r$cpu, overlaps$wall / r$wall))
  }
  list_counts <- runs[["ours, GRangesList to SummarizedExperiment"]]$result
  saf_counts <- runs[["ours, SAF to matrix"]]$result
  if (!same_result(list_counts, saf_counts)) warning("the two forms of ours differ")
}
