# Warnings of the compiled library under options(warn = 2), where each one
# is an error: the call fails with it, and what the call had built in C++ is
# released on the way out instead of being leaked.

# 20,000 records, one of them on a reference id past the header, so that
# every reading function warns.
warning_fixture <- local({
  path <- NULL
  function() {
    if (is.null(path)) {
      refs <- data.frame(name = c("chr1", "chr2"), length = c(100000, 60000))
      fields <- simulate_alignments(200, 3, refs[1, ])
      records <- rep(encode_bam_records(fields, refs[1, ]), 100)
      records[[1]][5:8] <- le_bytes(5, 4L)
      path <<- write_bam_file(fixture_path(), refs, records)$path
    }
    path
  }
})

resident_mb <- function() {
  line <- grep("^VmRSS:", readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

test_that("under warn = 2 every reading function fails with its warning", {
  path <- warning_fixture()
  calls <- list(
    bam_read = function() bam_read(path, threads = 4),
    bam_galignments = function() bam_galignments(path, threads = 4),
    bam_mapq = function() bam_mapq(path, threads = 4),
    bam_count = function() bam_count(path, threads = 4),
    bam_coverage = function() bam_coverage(path, threads = 4)
  )
  for (name in names(calls)) {
    expect_warning(calls[[name]](), "outside", label = name)
    previous <- options(warn = 2)
    err <- tryCatch(calls[[name]](), error = identity)
    options(previous)
    expect_s3_class(err, "error")
    expect_match(conditionMessage(err), "converted from warning", label = name)
  }
})

test_that("a warning turned into an error leaks nothing the call built", {
  skip_if_not(file.exists("/proc/self/status"), "needs /proc to read the process's memory")
  path <- warning_fixture()
  old <- options(warn = 2)
  on.exit(options(old))
  read <- function() tryCatch(bam_read(path, threads = 4), error = conditionMessage)
  read()
  read()
  before <- resident_mb()
  for (i in 1:10) message <- read()
  # Each call builds about 4 MB of columns; ten leaked calls would add 40.
  expect_lt(resident_mb() - before, 15)
  expect_match(message, "1 record has a reference index (refID) outside", fixed = TRUE)
})
