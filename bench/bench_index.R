# Regions through the BAM index: bam_count() with regions read through the
# index (use_index = TRUE, and NA: the package's own choice) against the
# full scan (use_index = FALSE, what every call read before) and against
# samtools with the same index, for
#   - one 10 kb region                     vs `samtools view -c -F 4 file region`
#   - 1,000 scattered 1 kb regions         vs `samtools view -c -F 4 -M -L regions.bed file`
#   - 100,000 scattered 1 kb regions       (NA must choose the full scan)
#   - no regions at all                    (must not change)
# at each thread count T (samtools gets -@ T-1 decompression threads).
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_index.R [threads...] [--reps=N]
#       [--bam=FILE] [--index=FILE]
#
# The BAM needs an index not older than it (`--index`, or one beside it).
# Runs take turns in one R process with a warm page cache; samtools is timed
# around its whole command (its start-up counts, as it does for a user),
# the package's calls around the call. Each figure is the median of --reps.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
suppressPackageStartupMessages(library(Nivostra))
reps <- as.integer(bench_option("reps", "3"))
thread_counts <- bench_thread_counts(c(1L, 8L))
bam <- bench_bam(script_dir)
index <- bench_option("index", NA)
if (is.na(index)) index <- paste0(bam, ".bai")
stopifnot(file.exists(index), nzchar(Sys.which("samtools")))

references <- local({
  sq <- grep("^@SQ", system2("samtools", c("view", "-H", shQuote(bam)), stdout = TRUE),
             value = TRUE)
  data.frame(name = sub(".*\tSN:([^\t]+).*", "\\1", sq),
             length = as.numeric(sub(".*\tLN:([0-9]+).*", "\\1", sq)))
})
big <- references[references$length >= 1e6, ]

scattered <- function(n, width, seed) {
  set.seed(seed)
  ref <- sample(nrow(big), n, replace = TRUE, prob = big$length)
  start <- floor(stats::runif(n, 1, big$length[ref] - width))
  data.frame(seqnames = big$name[ref], start = start, end = start + width - 1)
}
as_strings <- function(r) sprintf("%s:%d-%d", r$seqnames, as.integer(r$start), as.integer(r$end))
write_bed <- function(r) {
  path <- tempfile(fileext = ".bed")
  o <- order(match(r$seqnames, references$name), r$start)
  utils::write.table(data.frame(r$seqnames, r$start - 1, r$end)[o, ], path, sep = "\t",
                     quote = FALSE, row.names = FALSE, col.names = FALSE)
  path
}

one_region <- data.frame(seqnames = big$name[1], start = 30000001, end = 30010000)
thousand <- scattered(1000, 1000, 1)
many <- scattered(100000, 1000, 2)
thousand_bed <- write_bed(thousand)

timed <- function(f) {
  gc(FALSE)
  t0 <- proc.time()
  value <- f()
  t <- proc.time() - t0
  list(wall = t[["elapsed"]], value = value)
}
samtools_count <- function(args) {
  as.numeric(system2("samtools", args, stdout = TRUE))
}
our_count <- function(regions, use_index, threads) {
  sum(bam_count(bam, regions = regions, index = index, use_index = use_index,
                threads = threads)$count)
}

cases <- list(
  list(name = "one 10 kb region", regions = one_region,
       peer = function(t) c("view", "-c", "-F", "4", "-@", t - 1, "-X", bam, index,
                            as_strings(one_region))),
  list(name = "1,000 x 1 kb regions", regions = thousand,
       # samtools takes -L only with the index beside the file.
       peer = function(t) c("view", "-c", "-F", "4", "-M", "-@", t - 1, "-L", thousand_bed, bam)),
  list(name = "100,000 x 1 kb regions", regions = many, peer = NULL),
  list(name = "no regions", regions = NULL, peer = NULL))

rows <- list()
for (threads in thread_counts) {
  for (case in cases) {
    runs <- list(
      `index (TRUE)` = function() our_count(case$regions, TRUE, threads),
      `choice (NA)` = function() our_count(case$regions, NA, threads),
      `full scan (FALSE)` = function() our_count(case$regions, FALSE, threads))
    if (is.null(case$regions)) runs <- runs["full scan (FALSE)"]
    if (!is.null(case$regions) && nrow(case$regions) > 10000) runs <- runs[-1]
    if (!is.null(case$peer)) runs$samtools <- function() samtools_count(case$peer(threads))
    # The profile line of the package's choice, once.
    old <- options(Nivostra.profile = TRUE)
    if (!is.null(case$regions)) invisible(our_count(case$regions, NA, threads))
    options(old)
    walls <- lapply(runs, function(x) numeric())
    counts <- list()
    for (rep in seq_len(reps)) {
      for (run in names(runs)) {
        r <- timed(runs[[run]])
        walls[[run]] <- c(walls[[run]], r$wall)
        counts[[run]] <- r$value
      }
    }
    if (length(unique(unlist(counts))) != 1L) {
      warning(sprintf("%s at T=%d: counts differ: %s", case$name, threads,
                      paste(names(counts), unlist(counts), collapse = ", ")))
    }
    med <- vapply(walls, stats::median, 1)
    base <- if ("samtools" %in% names(med)) med[["samtools"]] else med[["full scan (FALSE)"]]
    rows[[length(rows) + 1L]] <- data.frame(
      case = case$name, threads = threads, run = names(med), wall_s = round(med, 3),
      ratio = round(med / base, 3), vs_full_scan = round(med[["full scan (FALSE)"]] / med, 1),
      count = unlist(counts)[names(med)], row.names = NULL)
    print(rows[[length(rows)]], row.names = FALSE)
  }
}
# Where the index stops paying: scattered 50 kb regions covering a growing
# share of the genome, read through the index (TRUE) and in one pass
# (FALSE); the share of the file the index names is in the profile line.
if (!identical(bench_option("sweep", "yes"), "no")) {
  genome <- sum(big$length)
  sweep <- list()
  for (share in c(0.05, 0.1, 0.25, 0.4, 0.6)) {
    regions <- scattered(round(share * genome / 50000), 50000, 3)
    for (threads in thread_counts) {
      old <- options(Nivostra.profile = TRUE)
      invisible(our_count(regions, TRUE, threads))
      options(old)
      walls <- list(index = numeric(), full = numeric())
      for (rep in seq_len(reps)) {
        walls$index <- c(walls$index, timed(function() our_count(regions, TRUE, threads))$wall)
        walls$full <- c(walls$full, timed(function() our_count(regions, FALSE, threads))$wall)
      }
      sweep[[length(sweep) + 1L]] <- data.frame(
        genome_share = share, regions = nrow(regions), threads = threads,
        index_s = stats::median(walls$index), full_scan_s = stats::median(walls$full),
        index_over_full = round(stats::median(walls$index) / stats::median(walls$full), 2))
      print(sweep[[length(sweep)]], row.names = FALSE)
    }
  }
  cat("\nindex against the full scan by the share of the genome in regions\n")
  print(do.call(rbind, sweep), row.names = FALSE)
}

cat("\nratio: wall time over samtools' (or over the full scan without a peer);",
    "vs_full_scan: how many times faster than the full scan\n")
print(do.call(rbind, rows), row.names = FALSE)
