# Time of loading the package in a fresh R, against loading Rsamtools and
# against R that loads nothing, each in its own new Rscript process, the
# three interleaved round by round; medians of the wall times.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_load.R [rounds]
#
# Besides library(), it times a small count in the same fresh process
# (library(Nivostra) then bam_count() on the example file), which is what a
# script that only counts pays, and the first bam_galignments() call, which
# loads the Bioconductor packages it needs on first use.

args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[[1]]) else 7L
rscript <- file.path(R.home("bin"), "Rscript")

# Wall time of one fresh process running `code`, taken inside the process
# (so that the start-up of R itself, the same for every case, is left out)
# and, for the start-up, by the caller.
time_fresh <- function(code) {
  out <- system2(rscript, c("--vanilla", "-e", shQuote(sprintf(
    "t <- proc.time()[['elapsed']]; %s; cat(proc.time()[['elapsed']] - t)", code))),
    stdout = TRUE, stderr = FALSE)
  as.numeric(utils::tail(out, 1L))
}

bam <- "system.file('extdata', 'example.bam', package = 'Nivostra')"
cases <- c(
  "nothing" = "invisible(NULL)",
  "library(Rsamtools)" = "suppressPackageStartupMessages(library(Rsamtools))",
  "library(Nivostra)" = "library(Nivostra)",
  "library(Nivostra) + bam_count()" =
    sprintf("library(Nivostra); invisible(bam_count(%s, threads = 2))", bam),
  "library(Nivostra) + bam_galignments()" =
    sprintf("library(Nivostra); invisible(bam_galignments(%s, threads = 2))", bam),
  "library(GenomicAlignments)" =
    "suppressPackageStartupMessages(library(GenomicAlignments))"
)
times <- matrix(NA_real_, rounds, length(cases), dimnames = list(NULL, names(cases)))
for (r in seq_len(rounds)) {
  for (name in names(cases)) times[r, name] <- time_fresh(cases[[name]])
}
medians <- apply(times, 2L, stats::median)
table <- data.frame(case = names(cases), median_s = round(medians, 3),
                    min_s = round(apply(times, 2L, min), 3),
                    max_s = round(apply(times, 2L, max), 3),
                    vs_Rsamtools = round(medians / medians[["library(Rsamtools)"]], 2),
                    row.names = NULL)
cat(sprintf("%d rounds, %d cores, load average %s\n", rounds, parallel::detectCores(),
            paste(readLines("/proc/loadavg", warn = FALSE), collapse = " ")))
print(table, row.names = FALSE)
