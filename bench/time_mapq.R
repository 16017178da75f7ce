# One timed call of the MAPQ routine, run in a fresh R process by
# bench_reader.R:  Rscript time_mapq.R <file.bam> <threads>
# Prints "wall cpu peak_kb r_peak_kb mapped": the call's elapsed and CPU
# seconds, the process's peak resident memory after the call and before it
# (R itself with the package loaded), and the number of records counted.
args <- commandArgs(trailingOnly = TRUE)
suppressPackageStartupMessages(library(Nivostra))

peak_kb <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM:", status, value = TRUE)))
}

mapq_dist <- Nivostra:::`_Nivostra_mapq_dist_cpp`
r_peak <- peak_kb()
start <- proc.time()
# The routine takes five arguments, as registered; some older libraries
# took eight (with regions).
n_args <- getDLLRegisteredRoutines("Nivostra")$.Call[["_Nivostra_mapq_dist_cpp"]]$numParameters
result <- if (n_args == 5L) {
  .Call(mapq_dist, args[[1]], as.integer(args[[2]]), 0L, 0L, 0L)
} else {
  .Call(mapq_dist, args[[1]], as.integer(args[[2]]), 0L, 0L, 0L, character(), integer(),
        integer())
}
used <- proc.time() - start
cat(sprintf("%.3f %.3f %.0f %.0f %.0f\n", used[["elapsed"]],
            used[["user.self"]] + used[["sys.self"]], peak_kb(), r_peak,
            sum(result$count)))
