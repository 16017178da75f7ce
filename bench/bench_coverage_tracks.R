# Coverage tracks: the cost of each track option of bam_coverage_bigwig()
# against the plain export, of two strand files from one pass against one
# strand, and the time to build the RleList of a header of 40,000
# references.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_coverage_tracks.R [threads]
#       [--reps=N] [--bam=path]
#
# Without --bam the 5-million-record BAM of make_bench_bam.sh is used (made
# under bench/data/ on first use). All exports run in this one R process
# after a warm-up (page cache warm, packages loaded), taking turns in an
# order that shifts by one each repetition; each figure is the median wall
# time.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
reps <- as.integer(bench_option("reps", "5"))
threads <- bench_thread_counts(8L)[1]
bam <- bench_bam(script_dir)
suppressPackageStartupMessages(library(Nivostra))

work <- tempfile("bench-tracks-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))
outs <- file.path(work, c("one.bw", "two.bw"))

configs <- list(
  plain = list(),
  strand = list(strand = "+", library_strand = "reverse"),
  fragments = list(fragments = TRUE),
  extension = list(fragments = TRUE, fragment_length = 300),
  cpm = list(normalize = "cpm"),
  bins50 = list(bin_size = 50),
  combined = list(strand = "+", library_strand = "reverse", fragments = TRUE,
                  normalize = "cpm", bin_size = 50),
  two_strands = list(strand = c("+", "-"), library_strand = "reverse")
)

run_config <- function(args) {
  files <- outs[seq_along(if (is.null(args$strand)) 1 else args$strand)]
  t <- system.time(do.call(bam_coverage_bigwig,
                           c(list(bam, files, threads = threads, overwrite = TRUE), args)))
  c(wall = t[["elapsed"]], size = sum(file.size(files)) / 2^20)
}

invisible(run_config(list()))  # warm-up
times <- matrix(NA_real_, reps, length(configs), dimnames = list(NULL, names(configs)))
sizes <- setNames(numeric(length(configs)), names(configs))
for (rep in seq_len(reps)) {
  order <- (seq_along(configs) + rep - 2) %% length(configs) + 1
  for (k in order) {
    r <- run_config(configs[[k]])
    times[rep, k] <- r[["wall"]]
    sizes[k] <- r[["size"]]
  }
}
med <- apply(times, 2, median)
cat(sprintf("\n%s, T = %d, %d repetitions (median wall seconds)\n\n", basename(bam), threads,
            reps))
cat("| export | wall (s) | x plain | x one strand | MB written |\n|---|---|---|---|---|\n")
for (k in names(configs)) {
  cat(sprintf("| %s | %.2f | %.2f | %s | %.1f |\n", k, med[[k]], med[[k]] / med[["plain"]],
              if (k == "two_strands") sprintf("%.2f", med[[k]] / med[["strand"]]) else "",
              sizes[[k]]))
}
within <- med[names(configs) != "plain"] / med[["plain"]] <= 1.3
cat(sprintf("\neach option and the combination at most 1.3 x plain: %s\n",
            if (all(within[names(within) != "two_strands"])) "yes" else "NO"))
cat(sprintf("two strands at most 1.3 x one strand: %s\n",
            if (med[["two_strands"]] / med[["strand"]] <= 1.3) "yes" else "NO"))

# The RleList of 40,000 references, a few of them covered: the R objects are
# all the work there is.
ns <- asNamespace("Nivostra")
n_refs <- 40000
refs <- data.frame(name = sprintf("contig%05d", seq_len(n_refs)), length = 5000)
many <- file.path(work, "many.bam")
source(file.path(script_dir, "..", "tests", "testthat", "helper-bam-writer.R"))
write_bam_file(many, refs, data.frame(refID = c(0, 100, 39999), pos = 10, cigar = "50M"))
runs <- .Call(ns$`_Nivostra_bam_coverage_cpp`, many, threads, 0L, 0L, 0L)
native <- median(replicate(5, system.time(
  .Call(ns$`_Nivostra_bam_coverage_cpp`, many, threads, 0L, 0L, 0L))[["elapsed"]]))
build <- median(replicate(5, system.time(ns$coverage_rle_list(runs))[["elapsed"]]))
whole <- median(replicate(5, system.time(bam_coverage(many, threads = threads))[["elapsed"]]))
one_at_a_time <- system.time({
  rle_class <- methods::getClass("Rle", where = asNamespace("S4Vectors"))
  rles <- Map(function(v, l) methods::new(rle_class, values = v, lengths = l),
              runs$runValue, runs$runLength)
  names(rles) <- runs$seqnames
  IRanges::RleList(rles, compress = FALSE)
})[["elapsed"]]
cat(sprintf(paste0("\n40,000 references: bam_coverage() %.3f s (native %.3f s, RleList %.3f s);",
                   " one new() per Rle as before: %.2f s\n"), whole, native, build,
            one_at_a_time))
