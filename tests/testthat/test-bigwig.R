# Coverage written to bigWig, read back by rtracklayer: intervals, the
# chromosome list and zoom summaries against the coverage runs, and the
# refusals and error paths of the export.

skip_without_rtracklayer <- function() {
  for (pkg in c("rtracklayer", "GenomeInfoDb", "GenomicRanges")) {
    if (!requireNamespace(pkg, quietly = TRUE)) {
      testthat::skip(sprintf("%s is not installed; rtracklayer is the bigWig reader", pkg))
    }
  }
}

example_bam <- function() system.file("extdata", "example.bam", package = "Nivostra")

bigwig_path <- function() tempfile("nivostra-", fileext = ".bw")

refs_of <- function(name, length) data.frame(name = name, length = length)

# The coverage of GenomicAlignments: D counts as covered, N does not.
ga_coverage <- function(bam) {
  GenomicAlignments::coverage(GenomicAlignments::readGAlignments(bam))
}

# Positive runs of a coverage RleList as a data frame of 1-based ranges.
positive_runs <- function(cov) {
  parts <- lapply(names(cov), function(name) {
    r <- cov[[name]]
    ends <- cumsum(S4Vectors::runLength(r))
    keep <- S4Vectors::runValue(r) > 0
    data.frame(seqnames = rep(name, sum(keep)),
               start = (ends - S4Vectors::runLength(r) + 1)[keep],
               end = ends[keep], score = as.numeric(S4Vectors::runValue(r)[keep]))
  })
  do.call(rbind, parts)
}

bigwig_intervals <- function(path) {
  gr <- rtracklayer::import.bw(path)
  data.frame(seqnames = as.character(GenomicRanges::seqnames(gr)),
             start = GenomicRanges::start(gr), end = GenomicRanges::end(gr),
             score = gr$score)
}

zoom_level_count <- function(path) {
  bytes <- readBin(path, "raw", 8L)
  as.integer(bytes[7]) + 256L * as.integer(bytes[8])
}

# One bin per reference: the summary of a whole reference comes from the
# coarsest zoom level within it, whose records all lie inside the bin.
expect_whole_reference_summaries <- function(path, cov) {
  bwf <- rtracklayer::BigWigFile(path)
  lengths <- GenomeInfoDb::seqlengths(bwf)
  covered <- names(cov)[vapply(names(cov), function(n) any(S4Vectors::runValue(cov[[n]]) > 0),
                               logical(1))]
  which <- GenomicRanges::GRanges(covered, IRanges::IRanges(1, lengths[covered]))
  summary_of <- function(type) {
    vapply(as.list(rtracklayer::summary(bwf, which, size = 1L, type = type)),
           function(gr) gr$score, numeric(1))
  }
  runs <- positive_runs(cov[covered])
  by_ref <- split(runs, factor(runs$seqnames, levels = covered))
  bases <- vapply(by_ref, function(r) sum(r$end - r$start + 1), numeric(1))
  sums <- vapply(by_ref, function(r) sum((r$end - r$start + 1) * r$score), numeric(1))
  expect_equal(unname(summary_of("mean")), unname(sums / bases), tolerance = 1e-6)
  expect_equal(unname(summary_of("max")), unname(vapply(by_ref, function(r) max(r$score), 0)))
  expect_equal(unname(summary_of("min")), unname(vapply(by_ref, function(r) min(r$score), 0)))
  expect_equal(unname(summary_of("coverage")), unname(bases / lengths[covered]),
               tolerance = 1e-6)
}

expect_bigwig_of_coverage <- function(path, cov) {
  seqinfo <- GenomeInfoDb::seqinfo(rtracklayer::BigWigFile(path))
  expect_identical(GenomeInfoDb::seqnames(seqinfo), names(cov))
  expect_equal(unname(GenomeInfoDb::seqlengths(seqinfo)), as.numeric(lengths(cov)))
  expected <- positive_runs(cov)
  rownames(expected) <- NULL
  expect_equal(bigwig_intervals(path), expected)
}

# Reads enough for three zoom levels: about 5,000 records at the finest
# level. Reference lengths are chosen so that whole-reference summaries
# read each of the three levels (a 900-base reference the finest).
zoom_levels_sam <- function(n = 40000, seed = 3) {
  set.seed(seed)
  refs <- refs_of(c("big1", "tiny", "mid", "big2"), c(1500000, 900, 4000, 600000))
  ref <- c(sample(c(1L, 4L), n, replace = TRUE, prob = c(5, 2)), rep(2L, 40), rep(3L, 60))
  len <- refs$length[ref]
  # Room for the longest CIGAR (300 bases; tiny's reads are 20M), so that no
  # read hangs over its reference's end.
  room <- ifelse(ref == 2L, 20, 300)
  pos <- 1L + as.integer(floor(runif(length(ref)) * (len - room)))
  cigar <- sample(c("100M", "50M10D50M", "40M200N60M", "10S90M", "30M2I68M"), length(ref),
                  replace = TRUE)
  cigar[ref == 2L] <- "20M"
  header <- c("@HD\tVN:1.6\tSO:unsorted", sprintf("@SQ\tSN:%s\tLN:%d", refs$name, refs$length))
  records <- sprintf("q%06d\t0\t%s\t%d\t60\t%s\t*\t0\t0\t*\t*", seq_along(ref),
                     refs$name[ref], pos, cigar)
  paste0(paste(c(header, records), collapse = "\n"), "\n")
}

test_that("the file holds the positive coverage runs, the header's references and matching zoom summaries", {
  skip_without_rtracklayer()
  skip_if_not_installed("GenomicAlignments")
  skip_without_samtools()
  # The shipped example (deletions, skips, clips) and an unsorted file with
  # three zoom levels.
  levels <- sam_to_bam(zoom_levels_sam())
  for (bam in c(example_bam(), levels)) {
    cov <- bam_coverage(bam, threads = 4)
    expect_runs_equal <- function(a, b) {
      expect_identical(lapply(as.list(a), S4Vectors::runValue), lapply(as.list(b), S4Vectors::runValue))
      expect_identical(lapply(as.list(a), S4Vectors::runLength), lapply(as.list(b), S4Vectors::runLength))
    }
    expect_runs_equal(cov, ga_coverage(bam))
    for (threads in c(1L, 8L)) {
      out <- bigwig_path()
      expect_identical(withVisible(bam_coverage_bigwig(bam, out, threads = threads)),
                       list(value = out, visible = FALSE))
      if (bam == levels) expect_identical(zoom_level_count(out), 3L)
      expect_bigwig_of_coverage(out, cov)
      expect_whole_reference_summaries(out, cov)
      unlink(out)
    }
  }
})

test_that("the filter selects the records and any setting gives the same intervals", {
  skip_without_rtracklayer()
  bam <- example_bam()
  filter <- bam_filter(min_mapq = 20, duplicate = FALSE, secondary = FALSE)
  cov <- bam_coverage(bam, filter = filter)
  files <- c(
    a = bam_coverage_bigwig(bam, bigwig_path(), threads = 1, filter = filter,
                            parallel_compress = FALSE),
    b = bam_coverage_bigwig(bam, bigwig_path(), threads = 8, filter = filter),
    c = bam_coverage_bigwig(bam, bigwig_path(), threads = 3, filter = filter,
                            compress_level = 1, zoom_levels = 0),
    d = bam_coverage_bigwig(bam, bigwig_path(), threads = 8, filter = filter,
                            compress_level = 9, zoom_levels = 2)
  )
  on.exit(unlink(files))
  # Sequential and parallel compression, and the thread count, leave the
  # bytes alike.
  expect_identical(readBin(files[["a"]], "raw", 1e7), readBin(files[["b"]], "raw", 1e7))
  expect_identical(zoom_level_count(files[["c"]]), 0L)
  expect_identical(zoom_level_count(files[["d"]]), 1L)  # a second level would not be smaller
  for (f in files) expect_bigwig_of_coverage(f, cov)
  expect_whole_reference_summaries(files[["d"]], cov)
})

test_that("files in reference order or not give the same bytes at 1, 3 and 8 threads", {
  skip_without_rtracklayer()
  # Written beside the pass when the records come in reference order, after
  # it when they do not (shuffled, or one record back on chr1 at the end).
  refs <- data.frame(name = c("chr1", "chr2", "chrM", "chr3"),
                     length = c(48000, 31000, 16569, 20000))
  fields <- simulate_alignments(4000, seed = 21, refs = refs)
  set.seed(4)
  first <- which(fields$refID == 0)[1]
  orders <- list(sorted = seq_len(nrow(fields)), shuffled = sample(nrow(fields)),
                 back_at_end = c(seq_len(nrow(fields))[-first], first))
  bams <- vapply(orders, function(o) {
    fixture_bam(fields[o, ], refs, block_payload = 3000,
                header_text = simulation_header_text(refs, sorted = FALSE))
  }, "")
  on.exit(unlink(bams))
  cov <- bam_coverage(bams[["sorted"]], threads = 2)
  expect_gt(sum(vapply(as.list(cov), function(r) sum(S4Vectors::runValue(r) > 0), 0)), 1000)
  expected <- NULL
  for (bam in bams) for (threads in c(1L, 3L, 8L)) {
    out <- bigwig_path()
    bam_coverage_bigwig(bam, out, threads = threads, zoom_levels = 4)
    bytes <- readBin(out, "raw", file.size(out))
    if (is.null(expected)) {
      expected <- bytes
      expect_bigwig_of_coverage(out, cov)
      expect_whole_reference_summaries(out, cov)
    } else {
      expect_identical(bytes, expected, label = sprintf("%s at %d threads", basename(bam), threads))
    }
    unlink(out)
  }
})

test_that("a reference with more positive runs than one batch holds is written whole", {
  skip_without_rtracklayer()
  skip_without_samtools()
  # 34 reads of 30,841 one-base matches, each followed by a one-base skip:
  # 1,048,594 runs of depth 1, so the reference's intervals go to the writer
  # as a full batch of 2^20 and then the rest.
  per_read <- 30841L
  reads <- 34L
  cigar <- paste0(paste(rep("1M1N", per_read - 1L), collapse = ""), "1M")
  starts <- 1L + 2L * per_read * (seq_len(reads) - 1L)
  header <- c("@HD\tVN:1.6\tSO:coordinate", "@SQ\tSN:many\tLN:2200000", "@SQ\tSN:next\tLN:100")
  records <- c(sprintf("r%d\t0\tmany\t%d\t60\t%s\t*\t0\t0\t*\t*", seq_len(reads), starts, cigar),
               "s1\t0\tnext\t5\t60\t10M\t*\t0\t0\t*\t*")
  bam <- sam_to_bam(paste0(paste(c(header, records), collapse = "\n"), "\n"))
  out <- bigwig_path()
  on.exit(unlink(c(bam, out)))
  bam_coverage_bigwig(bam, out, threads = 8)
  n <- per_read * reads
  bwf <- rtracklayer::BigWigFile(out)
  whole <- GenomicRanges::GRanges("many", IRanges::IRanges(1, 2200000))
  covered <- rtracklayer::summary(bwf, whole, size = 1L, type = "coverage")[[1]]$score * 2200000
  expect_equal(covered, n)
  # Around the end of the first batch: interval 2^20 starts at base 2^21 - 1.
  around <- GenomicRanges::GRanges("many", IRanges::IRanges(2^21 - 9, 2^21 + 10))
  got <- rtracklayer::import.bw(out, which = around)
  expect_identical(GenomicRanges::start(got), as.integer(seq(2^21 - 9, 2^21 + 10, by = 2)))
  expect_identical(GenomicRanges::width(got), rep(1L, 10))
  last <- rtracklayer::import.bw(out, which = GenomicRanges::GRanges("many", IRanges::IRanges(2 * n - 10, 2200000)))
  expect_identical(max(GenomicRanges::start(last)), 2L * n - 1L)
  nxt <- rtracklayer::import.bw(out, which = GenomicRanges::GRanges("next", IRanges::IRanges(1, 100)))
  expect_identical(c(GenomicRanges::start(nxt), GenomicRanges::end(nxt)), c(5L, 14L))
})

test_that("a compression level outside 1 to 9 means zlib's default level", {
  bam <- example_bam()
  out <- c(bigwig_path(), bigwig_path())
  on.exit(unlink(out))
  export <- function(path, level) {
    .Call(`_Nivostra_bam_coverage_bigwig_cpp`, bam, path, 2L, 0L, 0L, 0L, 10L, level, 1L, 0L)
  }
  expect_identical(export(out[1], 0L), out[1])
  export(out[2], 6L)
  expect_identical(readBin(out[1], "raw", 1e6), readBin(out[2], "raw", 1e6))
})

test_that("references without coverage stay in the chromosome list, also in a file without data", {
  skip_without_rtracklayer()
  refs <- refs_of(c("empty_first", "chrA", "empty_last"), c(5000, 8000, 3000))
  records <- data.frame(qname = c("r1", "r2"), flag = 0, refID = 1L, pos = c(100L, 7950L),
                        mapq = 60L, cigar = c("20M5D20M", "10M5N40M"))
  bam <- fixture_bam(records, refs)
  out <- bigwig_path()
  # r2 hangs over chrA's end, which every call warns of.
  beyond <- "^1 record lies beyond the end of its reference"
  expect_warning(bam_coverage_bigwig(bam, out), beyond)
  expect_warning(cov <- bam_coverage(bam), beyond)
  expect_bigwig_of_coverage(out, cov)
  # The read hanging over the end covers chrA up to its last base only.
  expect_identical(tail(bigwig_intervals(out)$end, 1), 8000L)

  # Every record fails the filter: no data, no zoom levels, still a bigWig file.
  expect_warning(bam_coverage_bigwig(bam, out, filter = bam_filter(unmapped = TRUE),
                                     overwrite = TRUE), beyond)
  expect_identical(nrow(bigwig_intervals(out)), 0L)
  expect_identical(zoom_level_count(out), 0L)
  expect_identical(GenomeInfoDb::seqlevels(rtracklayer::BigWigFile(out)), refs$name)
  unlink(out)
})

test_that("40,000 references are all found by name", {
  skip_without_rtracklayer()
  # Header order is not byte order ("s10" sorts before "s9"), so the
  # chromosome tree's two leaves hold the names sorted.
  refs <- refs_of(paste0("s", seq_len(40000)), 1000 + seq_len(40000) %% 500)
  picked <- c(1L, 9L, 10L, 32767L, 32768L, 39999L, 40000L)
  records <- data.frame(qname = paste0("r", seq_along(picked)), flag = 0, refID = picked - 1L,
                        pos = 10L * seq_along(picked), mapq = 60L, cigar = "50M")
  bam <- fixture_bam(records, refs)
  out <- bigwig_path()
  on.exit(unlink(out))
  bam_coverage_bigwig(bam, out, threads = 4)
  # rtracklayer lists the chromosomes in tree order, here byte order.
  lengths <- GenomeInfoDb::seqlengths(rtracklayer::BigWigFile(out))
  expect_identical(names(lengths), sort(refs$name, method = "radix"))
  expect_equal(unname(lengths[refs$name]), refs$length)
  for (i in seq_along(picked)) {
    name <- refs$name[picked[i]]
    which <- GenomicRanges::GRanges(name, IRanges::IRanges(1, refs$length[picked[i]]))
    gr <- rtracklayer::import.bw(out, which = which)
    expect_identical(as.character(GenomicRanges::seqnames(gr)), name)
    expect_identical(GenomicRanges::start(gr), 10L * i + 1L)
    expect_identical(GenomicRanges::end(gr), 10L * i + 50L)
  }
})

test_that("an existing file is replaced only with overwrite = TRUE", {
  out <- bigwig_path()
  writeLines("not a bigWig file", out)
  on.exit(unlink(out))
  expect_error(bam_coverage_bigwig(example_bam(), out),
               "already exists; use overwrite = TRUE", fixed = TRUE)
  expect_identical(readLines(out), "not a bigWig file")
  bam_coverage_bigwig(example_bam(), out, overwrite = TRUE)
  expect_identical(readBin(out, "raw", 4L), as.raw(c(0x26, 0xfc, 0x8f, 0x88)))
})

test_that("a link at `out` is replaced, never followed, whether it points to a file or nowhere", {
  skip_on_os("windows")
  dir <- tempfile("nivostra-links-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  real <- file.path(dir, "real.bw")
  writeLines("the file the link points to", real)
  for (live in c(TRUE, FALSE)) {
    link <- file.path(dir, if (live) "live.bw" else "dangling.bw")
    points_to <- if (live) real else file.path(dir, "nowhere.bw")
    file.symlink(points_to, link)
    # overwrite = FALSE: refused before any work, as an existing file is.
    expect_error(bam_coverage_bigwig(example_bam(), link, threads = 2),
                 sprintf("bigWig file '%s' already exists; use overwrite = TRUE", link),
                 fixed = TRUE)
    expect_identical(Sys.readlink(link), points_to)
    bam_coverage_bigwig(example_bam(), link, overwrite = TRUE, threads = 2)
    expect_identical(Sys.readlink(link), "")  # a regular file now
    expect_identical(readBin(link, "raw", 4L), as.raw(c(0x26, 0xfc, 0x8f, 0x88)))
  }
  expect_identical(readLines(real), "the file the link points to")
  expect_false(file.exists(file.path(dir, "nowhere.bw")))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("real.bw", "live.bw", "dangling.bw"))
})

test_that("overwrite = FALSE holds when the file is put in place: of two racing exports one fails", {
  skip_on_os("windows")
  dir <- tempfile("nivostra-race-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- file.path(dir, "out.bw")
  go <- file.path(dir, "go")
  status <- file.path(dir, c("first", "second"))
  # Both processes wait for `go`, then export to the same new path; however
  # their work interleaves, exactly one may put its file there.
  for (s in status) {
    code <- sprintf(paste(
      "suppressPackageStartupMessages(library(Nivostra))",
      "while (!file.exists('%s')) Sys.sleep(0.005)",
      "r <- tryCatch({suppressWarnings(bam_coverage_bigwig('%s', '%s', threads = 2)); 'ok'},",
      "              error = function(e) conditionMessage(e))",
      "writeLines(r, '%s.tmp'); file.rename('%s.tmp', '%s')", sep = "\n"),
      go, example_bam(), out, s, s, s)
    script <- paste0(s, ".R")
    writeLines(code, script)
    system2(file.path(R.home("bin"), "Rscript"), shQuote(script), wait = FALSE,
            env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  }
  file.create(go)
  deadline <- Sys.time() + 300
  while (!all(file.exists(status)) && Sys.time() < deadline) Sys.sleep(0.05)
  results <- vapply(status, function(s) readLines(s)[1], "")
  expect_identical(sum(results == "ok"), 1L)
  expect_match(results[results != "ok"],
               sprintf("bigWig file '%s' already exists; use overwrite = TRUE", out), fixed = TRUE)
  expect_identical(readBin(out, "raw", 4L), as.raw(c(0x26, 0xfc, 0x8f, 0x88)))
  expect_identical(list.files(dir, pattern = "part", all.files = TRUE), character())
})

test_that("parts left by dead processes are removed by the next export to the same file", {
  dir <- tempfile("nivostra-parts-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  out <- file.path(dir, "out.bw")
  host <- Sys.info()[["nodename"]]
  dead <- as.integer(system("sh -c 'echo $$'", intern = TRUE))  # has exited
  part <- function(name, pid) sprintf(".%s.part-%s-%d-Ab3dEf", name, host, pid)
  left <- c(dead = part("out.bw", dead), alive = part("out.bw", 1L),
            other = part("other.bw", dead))
  for (f in left) writeBin(as.raw(1:10), file.path(dir, f))
  bam_coverage_bigwig(example_bam(), out)
  expect_true(file.exists(out))
  expect_setequal(list.files(dir, all.files = TRUE, no.. = TRUE),
                  c("out.bw", left[c("alive", "other")]))
})

test_that("the input BAM file is never the output, whatever path reaches it", {
  dir <- tempfile("nivostra-same-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  bam <- file.path(dir, "in.bam")
  file.copy(example_bam(), bam)
  before <- tools::md5sum(bam)
  hard <- file.path(dir, "hard.bam")
  soft <- file.path(dir, "soft.bw")
  file.link(bam, hard)
  file.symlink(bam, soft)
  for (out in c(bam, file.path(dir, ".", "in.bam"), hard, soft)) {
    expect_error(bam_coverage_bigwig(bam, out, overwrite = TRUE),
                 "is the input BAM file; refusing to overwrite it", fixed = TRUE)
  }
  expect_identical(unname(tools::md5sum(bam)), unname(before))
})

test_that("an output that cannot be written is named in the error, with the cause, and leaves no file", {
  dir <- tempfile("nivostra-out-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  expect_open_failure <- function(out, cause) {
    err <- tryCatch(bam_coverage_bigwig(example_bam(), out), error = identity)
    expect_s3_class(err, "nivostra_error")
    expect_identical(err$path, out)
    expect_true(startsWith(conditionMessage(err),
                           sprintf("bigWig writer: could not open '%s' for writing", out)))
    expect_false(grepl(example_bam(), conditionMessage(err), fixed = TRUE))
    expect_match(err$diagnostics, cause, fixed = TRUE)
  }
  # one file keeps its output path as given: a directory cannot be written
  expect_open_failure(dir, "is a directory")
  missing <- file.path(dir, "no-such-dir", "out.bw")
  expect_open_failure(missing, sprintf("could not create a file in '%s': No such file",
                                       dirname(missing)))
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
  # /sys takes no new files, not even from root
  if (dir.exists("/sys") && file.access("/sys", 2L) != 0L) {
    expect_open_failure("/sys/nivostra.bw", "could not create a file in '/sys': Permission denied")
  }

  locked <- file.path(dir, "locked")
  dir.create(locked)
  Sys.chmod(locked, "0500")
  if (file.access(locked, 2L) == 0L) {
    skip("directories stay writable for this user (root); the locked case needs another user")
  }
  out <- file.path(locked, "out.bw")
  expect_open_failure(out, "Permission denied")
  expect_identical(list.files(locked, all.files = TRUE, no.. = TRUE), character())
})

test_that("a device that takes no bytes fails the header and is left in place", {
  skip_if_not(file.exists("/dev/full"), "/dev/full is not available")
  expect_error(bam_coverage_bigwig(example_bam(), "/dev/full", overwrite = TRUE),
               paste("bigWig writer: writing the header failed (No space left on device)",
                     "while writing '/dev/full'"), fixed = TRUE)
  expect_true(file.exists("/dev/full"))
})

# Runs an export in a separate R process whose file size limit lets the
# header through but not the data, and returns its error message and
# whether the output exists afterwards. With `old`, the output exists
# beforehand with those bytes and is to be overwritten.
export_under_size_limit <- function(parallel, old = NULL) {
  dir <- tempfile("nivostra-limit-")
  dir.create(dir)
  out <- file.path(dir, "out.bw")
  if (!is.null(old)) writeBin(old, out)
  code <- sprintf(
    "r <- tryCatch(Nivostra::bam_coverage_bigwig('%s', '%s', threads = 4, parallel_compress = %s,
                                                 overwrite = TRUE),
                   error = function(e) conditionMessage(e)); cat(r, file.exists('%s'), sep = '\\n')",
    example_bam(), out, parallel, out)
  script <- tempfile(fileext = ".R")
  on.exit(unlink(c(script, dir), recursive = TRUE))
  writeLines(code, script)
  # With SIGXFSZ ignored a write beyond the limit fails with EFBIG.
  shell <- sprintf("export R_LIBS='%s'; trap '' XFSZ; ulimit -f 8; exec '%s' --vanilla '%s'",
                   paste(.libPaths(), collapse = ":"), file.path(R.home("bin"), "Rscript"),
                   script)
  lines <- system2("bash", c("-c", shQuote(shell)), stdout = TRUE, stderr = FALSE)
  left <- list.files(dir, all.files = TRUE, no.. = TRUE)
  kept <- if (file.exists(out)) readBin(out, "raw", file.size(out)) else NULL
  list(message = lines[1], exists = lines[2], left = left, kept = kept)
}

test_that("a file system that fills up midway leaves no partial file and the old file intact", {
  skip_if(!nzchar(Sys.which("bash")) || .Platform$OS.type != "unix", "needs bash and ulimit")
  # In parallel mode the blocks reach the file as the team compresses them
  # and the writer hands its buffered bytes on, so the limit is met while
  # the intervals go or when the file is finished; otherwise while the
  # intervals are added.
  result <- export_under_size_limit("TRUE")
  expect_match(result$message, paste0("^bigWig writer: (writing intervals|finishing the file) ",
                                      "failed \\(File too large\\) while writing"))
  expect_identical(result$exists, "FALSE")
  expect_identical(result$left, character())
  result <- export_under_size_limit("FALSE")
  expect_match(result$message,
               "bigWig writer: writing intervals failed (File too large) while writing",
               fixed = TRUE)
  expect_identical(result$exists, "FALSE")

  old <- as.raw(sample.int(256L, 20000L, replace = TRUE) - 1L)
  for (parallel in c("TRUE", "FALSE")) {
    result <- export_under_size_limit(parallel, old)
    expect_match(result$message, "while writing '.*out\\.bw'$")
    expect_identical(result$left, "out.bw")
    expect_identical(result$kept, old)
  }
})

test_that("verbose says the timing lines as a message, after the call", {
  out <- bigwig_path()
  on.exit(unlink(out))
  said <- character()
  written <- withCallingHandlers(
    bam_coverage_bigwig(example_bam(), out, verbose = TRUE),
    message = function(m) {
      said <<- c(said, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
  expect_null(attr(written, "diagnostics"))
  expect_length(said, 1L)
  lines <- strsplit(sub("\n$", "", said), "\n")[[1]]
  expect_length(lines, 2L)
  expect_match(lines[1], paste0("^\\[bwFinalize\\] makeZoom\\+constructZoomLevels\\(re-read\\)=",
                                "[0-9]+\\.[0-9]s  writeZoomLevels\\(compress\\)=[0-9]+\\.[0-9]s$"))
  expect_match(lines[2], paste0("^\\[bam_coverage_bigwig\\] compute=[0-9]+\\.[0-9]s  ",
                                "write_intervals=[0-9]+\\.[0-9]s  finalize/zoom=[0-9]+\\.[0-9]s  ",
                                "total=[0-9]+\\.[0-9]s$"))
  expect_silent(suppressMessages(
    bam_coverage_bigwig(example_bam(), out, verbose = TRUE, overwrite = TRUE)))
  # Nothing is printed without verbose, and the example warns of nothing.
  expect_silent(bam_coverage_bigwig(example_bam(), out, overwrite = TRUE))
})

test_that("arguments are checked before anything is written", {
  out <- bigwig_path()
  bam <- example_bam()
  expect_error(bam_coverage_bigwig(bam, NA_character_), "`out` must be a single path")
  expect_error(bam_coverage_bigwig(bam, c(out, out)), "`out` must be a single path")
  expect_error(bam_coverage_bigwig(bam, out, zoom_levels = 17), "`zoom_levels` must be")
  expect_error(bam_coverage_bigwig(bam, out, compress_level = 0), "`compress_level` must be")
  expect_error(bam_coverage_bigwig(bam, out, parallel_compress = NA), "`parallel_compress`")
  expect_error(bam_coverage_bigwig(bam, out, overwrite = "yes"), "`overwrite`")
  expect_error(bam_coverage_bigwig(tempfile(fileext = ".bam"), out), "does not exist")
  expect_false(file.exists(out))
})
