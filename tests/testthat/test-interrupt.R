# A user interrupt stops a long export promptly, removes its temporary file
# and leaves the existing output as it was. The call runs in a child R
# process that is sent SIGINT, as Ctrl-C would.

test_that("an interrupted export stops promptly and leaves the old file", {
  skip_on_os("windows")
  skip_if_not(dir.exists("/proc/self/fd"), "needs /proc to see when the call opens the file")
  skip_without_samtools()
  dir <- tempfile("nivostra-interrupt-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  # 400 copies of the example file make a call of a few seconds on one thread.
  bam <- file.path(dir, "big.bam")
  example <- system.file("extdata", "example.bam", package = "Nivostra")
  samtools("cat", "-o", bam, rep(example, 400))
  out <- file.path(dir, "out.bw")
  writeLines("old track", out)
  started <- file.path(dir, "started")
  result <- file.path(dir, "result")
  code <- sprintf(paste(
    "library(Nivostra)",
    "writeLines(as.character(Sys.getpid()), '%s')",
    "r <- tryCatch({bam_coverage_bigwig('%s', '%s', threads = 1, overwrite = TRUE); 'finished'},",
    "  interrupt = function(e) sprintf('interrupted %%.3f', as.numeric(Sys.time())))",
    "writeLines(r, '%s')", sep = "\n"), started, bam, out, result)
  script <- file.path(dir, "child.R")
  writeLines(code, script)
  system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", shQuote(script)),
          env = paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
          wait = FALSE, stdout = FALSE, stderr = FALSE)
  wait_for <- function(path, seconds) {
    deadline <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.02)
    file.exists(path)
  }
  expect_true(wait_for(started, 60))
  pid <- as.integer(readLines(started))
  # The signal goes once the call has the BAM file open, so that it lands
  # inside the call however fast the machine reads it (a fixed wait once
  # outlasted the whole export).
  bam_path <- normalizePath(bam)
  bam_open <- function() {
    fds <- list.files(file.path("/proc", pid, "fd"), full.names = TRUE)
    any(Sys.readlink(fds) == bam_path)
  }
  deadline <- Sys.time() + 60
  while (!bam_open() && !file.exists(result) && Sys.time() < deadline) Sys.sleep(0.002)
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  expect_true(wait_for(result, 30))
  outcome <- readLines(result)
  if (identical(outcome, "finished")) skip("the export finished before the interrupt arrived")
  expect_match(outcome, "^interrupted ")
  # Generous for a loaded machine; the benchmark measures the real latency.
  expect_lt(as.numeric(sub("interrupted ", "", outcome)) - sent, 3)
  expect_identical(readLines(out), "old track")
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("big.bam", "out.bw", "started", "result", "child.R"))
})
