# Remote input: a BAM file served over http by a local nginx (started by
# tools/servers/nginx.sh on 127.0.0.1, stopped at the end) against the same
# file on disk, and one indexed 10 kb window against samtools on the URL.
#   Rscript bench/bench_remote.R [--bam FILE] [--threads 1,8] [--reps 1]
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  at <- match(paste0("--", name), args)
  if (is.na(at)) default else args[[at + 1L]]
}
bam <- normalizePath(option("bam", "bench/data/bench_20m.bam"))
threads <- as.integer(strsplit(option("threads", "1,8"), ",")[[1]])
reps <- as.integer(option("reps", "1"))
suppressPackageStartupMessages(library(Nivostra))

root <- normalizePath(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                                                  value = TRUE))), ".."))
state <- tempfile("bench-remote")
port <- option("port", "18590")
base <- system2("bash", c(file.path(root, "tools/servers/nginx.sh"), "start", state,
                          dirname(bam), port), stdout = TRUE)
if (!length(base)) stop("nginx did not start on port ", port)
# on.exit() does nothing at the top level of a script: the server is stopped
# by a finaliser run when R exits, also after an error.
stopper <- new.env()
invisible(reg.finalizer(stopper, function(e) {
  system2("bash", c(file.path(root, "tools/servers/nginx.sh"), "stop", state))
}, onexit = TRUE))
url <- paste0(base, "/", basename(bam))
Sys.setenv(R_USER_CACHE_DIR = tempfile("cache"))

elapsed <- function(expr) {
  times <- vapply(seq_len(reps), function(i) system.time(force(expr()))[["elapsed"]], 0)
  min(times)
}
rows <- list()
for (t in threads) {
  for (name in c("bam_mapq", "bam_coverage")) {
    fun <- match.fun(name)
    local <- elapsed(function() fun(bam, threads = t))
    remote <- elapsed(function() fun(url, threads = t))
    rows[[length(rows) + 1L]] <- data.frame(call = name, threads = t, local_s = local,
                                            remote_s = remote, ratio = remote / local)
  }
}
window <- "chr1:30000001-30010000"
ours <- elapsed(function() bam_count(url, regions = window, use_index = TRUE, threads = 1))
theirs <- elapsed(function() system2("samtools", c("view", "-c", url, window), stdout = FALSE))
rows[[length(rows) + 1L]] <- data.frame(call = "10 kb window: bam_count vs samtools view -c",
                                        threads = 1L, local_s = theirs, remote_s = ours,
                                        ratio = ours / theirs)
print(do.call(rbind, rows), row.names = FALSE)
cat("load:", system("uptime", intern = TRUE), "\n")
