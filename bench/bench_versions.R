# Times every routine of two installed builds of the package against each
# other on the benchmark BAM: the same routine, thread count and file, the
# builds taking turns in separate R processes, so that a change that should
# cost nothing can be shown to cost nothing.
#
#   Rscript bench/bench_versions.R --before=LIB --after=LIB [--reps=5] [--bam=PATH]
#                                  [--routines=coverage,bigwig] [1 8]
#
# Routines: mapq, fragment_sizes, count, coverage, bigwig, read (every
# field), read_seven, galignments (named), galignments_mcols, pairs.
#
# LIB is a library folder that holds an installed Nivostra (R CMD INSTALL -l LIB).
# Prints, per routine and thread count, the median wall seconds of each build
# and their ratio (after / before).
script_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(script_dir, "bench_common.R"))

before <- bench_option("before", NA)
after <- bench_option("after", NA)
if (is.na(before) || is.na(after)) stop("give --before=LIB and --after=LIB")
reps <- as.integer(bench_option("reps", "5"))
threads <- bench_thread_counts(c(1L, 8L))
bam <- bench_bam(script_dir)
out_dir <- tempfile("bench-versions-")
dir.create(out_dir)

routines <- c(
  mapq = "bam_mapq(bam, threads = t)",
  fragment_sizes = "bam_fragment_sizes(bam, threads = t)",
  count = "bam_count(bam, threads = t)",
  coverage = "bam_coverage(bam, threads = t)",
  bigwig = "bam_coverage_bigwig(bam, out, threads = t, overwrite = TRUE)",
  read = "bam_read(bam, threads = t)",
  read_seven = paste("bam_read(bam, fields = c('flag', 'rname', 'strand', 'pos', 'mapq',",
                     "'cigar', 'isize'), threads = t)"),
  galignments = "suppressWarnings(bam_galignments(bam, use_names = TRUE, threads = t))",
  galignments_mcols = paste("suppressWarnings(bam_galignments(bam, mcols = c('flag',",
                            "'mapq', 'mpos', 'isize'), threads = t))"),
  pairs = "suppressWarnings(bam_galignment_pairs(bam, threads = t))"
)
warm_up <- routines[["mapq"]]  # reads the file into the page cache first
chosen <- strsplit(bench_option("routines", paste(names(routines), collapse = ",")), ",")[[1]]
routines <- routines[intersect(names(routines), chosen)]

# One timed call in a fresh R process; returns wall seconds.
time_once <- function(lib, expr, t) {
  code <- sprintf(
    'suppressMessages(library(Nivostra, lib.loc = "%s")); bam <- "%s"; t <- %dL; out <- "%s";
     invisible(%s); cat(system.time(%s)[["elapsed"]])',
    lib, bam, t, file.path(out_dir, "x.bw"), warm_up, expr)
  as.numeric(system2("Rscript", c("-e", shQuote(code)), stdout = TRUE))
}

rows <- list()
for (name in names(routines)) {
  for (t in threads) {
    times <- list(before = numeric(), after = numeric())
    for (rep in seq_len(reps)) {
      order <- if (rep %% 2 == 1) c("before", "after") else c("after", "before")
      for (which in order) {
        lib <- if (which == "before") before else after
        times[[which]] <- c(times[[which]], time_once(lib, routines[[name]], t))
      }
    }
    rows[[length(rows) + 1L]] <- data.frame(
      routine = name, threads = t, before = median(times$before),
      after = median(times$after), ratio = median(times$after) / median(times$before))
  }
}
result <- do.call(rbind, rows)
cat(sprintf("file: %s (%.0f MB), %d repetitions, %d cores\n", bam, file.size(bam) / 1e6,
            reps, parallel::detectCores()))
print(result, digits = 3, row.names = FALSE)
unlink(out_dir, recursive = TRUE)
