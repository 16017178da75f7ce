# Fixture helpers, over the BAM writer (helper-bam-writer.R) and the read
# simulator (helper-simulate.R), which testthat sources before the tests.

fixture_path <- function(fileext = ".bam") tempfile("nivostra-", fileext = fileext)

# Writes `records` (a list of raw records or a data frame of fields) to a new
# BAM file; the other arguments go to write_bam_file. Returns the path, with
# the writer's layout (record offsets, blocks) in the attribute "layout".
fixture_bam <- function(records = list(), refs = simulation_refs(), ...,
                        path = fixture_path()) {
  layout <- write_bam_file(path, refs, records, ...)
  structure(path, layout = layout)
}

# A BAM of simulated records made by the package's writer; the records are in
# the attribute "fields". `overhang` as simulate_alignments takes it.
simulated_bam <- function(n = 2000, seed = 1, refs = simulation_refs(), ...,
                          path = fixture_path(), overhang = FALSE) {
  fields <- simulate_alignments(n, seed, refs, overhang = overhang)
  out <- fixture_bam(fields, refs, ..., path = path,
                     header_text = simulation_header_text(refs))
  structure(out, fields = fields)
}

# SAM text (header and records) of simulated alignments.
simulate_sam <- function(n = 2000, seed = 1, refs = simulation_refs(),
                         sort = TRUE, ...) {
  fields <- simulate_alignments(n, seed, refs, sort = sort, ...)
  format_sam(fields, refs, simulation_header_text(refs, sorted = sort))
}

samtools_path <- function() Sys.which("samtools")[[1]]

skip_without_samtools <- function() {
  testthat::skip_if_not(nzchar(samtools_path()),
                        "samtools is not installed; it is the reference reader")
}

# Runs samtools with the given arguments and returns its standard output
# lines. Stops on a non-zero exit unless `check` is FALSE, in which case the
# exit status and the standard error lines come as attributes.
samtools <- function(..., check = TRUE) {
  args <- c(...)
  err <- tempfile()
  on.exit(unlink(err))
  out <- suppressWarnings(system2(samtools_path(), shQuote(args),
                                  stdout = TRUE, stderr = err))
  status <- attr(out, "status")
  if (is.null(status)) status <- 0L
  messages <- readLines(err, warn = FALSE)
  if (check && status != 0L) {
    stop(sprintf("samtools %s failed (%d): %s", paste(args, collapse = " "),
                 status, paste(messages, collapse = "\n")), call. = FALSE)
  }
  out <- as.character(out)
  if (check) out else structure(out, status = status, stderr = messages)
}

# A BAM made by samtools from SAM text.
sam_to_bam <- function(sam_text, path = fixture_path()) {
  sam <- fixture_path(".sam")
  on.exit(unlink(sam))
  cat(sam_text, file = sam)
  samtools("view", "-b", "--no-PG", "-o", path, sam)
  path
}

# Evaluates `expr` expecting exactly the warnings that `patterns` (regular
# expressions) describe: each pattern matches one of them at least, and no
# other warning comes. For fixtures made to be at an edge (a record beyond
# its reference's end, a reference of length 0), whose calls warn of it
# beside what the test is about. The value of `expr`, invisibly.
expect_warnings <- function(expr, patterns, info = NULL) {
  seen <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    seen <<- c(seen, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  for (p in patterns) expect_true(any(grepl(p, seen)), info = paste(c(info, p), collapse = ": "))
  described <- vapply(seen, function(m) any(vapply(patterns, grepl, TRUE, x = m)), TRUE)
  expect_identical(seen[!described], character(), info = info)
  invisible(value)
}

# The warning of records beyond their reference's end, for `n` of them.
beyond_warning <- function(n) {
  sprintf("^%d %s beyond the end of %s reference as the BAM header gives", n,
          if (n == 1) "record lies" else "records lie", if (n == 1) "its" else "their")
}
