# Several files in one call: per-file results equal to single-file calls, the
# shared thread budget, forked workers, failures, sample labels, other
# back-ends, and the Rsamtools objects accepted as files and filters.

# Three different files and their labels; "a" is given twice, so the third
# sample is "a_1".
many_files_fixture <- local({
  files <- NULL
  function() {
    if (is.null(files)) {
      dir <- tempfile("nivostra-many-")
      dir.create(dir)
      paths <- file.path(dir, c("a.bam", "b.bam", "c.bam"))
      for (i in seq_along(paths)) simulated_bam(n = 500 + 300 * i, seed = 20 + i, path = paths[i])
      files <<- c(paths, paths[1])
    }
    files
  }
})
many_labels <- c("a", "b", "c", "a_1")

skip_without_fork <- function() {
  skip_on_os("windows")
  skip_if_not_installed("BiocParallel")
}

# Each function family: how to call it on a file, and how to take one
# sample's result out of the result for several files.
families <- list(
  mapq = list(
    call = function(file, ...) bam_mapq(file, ..., filter = bam_filter(min_mapq = 5)),
    sample = function(all, label) {
      rows <- all[all$sample == label, -1L]
      rownames(rows) <- NULL
      rows
    }),
  fragment_sizes = list(
    call = function(file, ...) bam_fragment_sizes(file, ..., filter = bam_filter(first = TRUE)),
    sample = function(all, label) {
      rows <- all[all$sample == label, -1L]
      rownames(rows) <- NULL
      rows
    }),
  count = list(
    call = function(file, ...) bam_count(file, ..., include_unmapped = TRUE,
                                         regions = c("chr1:1-20000", "chrM:1-5000")),
    sample = function(all, label) all[, label]),
  coverage = list(
    call = function(file, ...) bam_coverage(file, ..., filter = bam_filter(duplicate = FALSE)),
    sample = function(all, label) all[[label]]),
  read = list(
    call = function(file, ...) bam_read(file, ..., tags = "NM", regions = "chr2:1-20000",
                                        region_label = TRUE),
    sample = function(all, label) all[[label]]),
  galignments = list(
    call = function(file, ...) suppressWarnings(bam_galignments(file, ..., use_names = TRUE,
                                                                mcols = "mapq")),
    sample = function(all, label) all[[label]]),
  galignment_pairs = list(
    call = function(file, ...) suppressWarnings(bam_galignment_pairs(file, ..., strand_mode = 2)),
    sample = function(all, label) all[[label]])
)

single_value <- function(name, result) {
  if (name == "count") stats::setNames(result$count, result$seqnames) else result
}

test_that("a forked child of a parent that ran parallel regions runs its own at several threads", {
  skip_without_fork()
  skip_if(bam_threads()$max_threads < 4L, "needs OMP_NUM_THREADS of at least 4")
  file <- many_files_fixture()[3]
  expected <- bam_coverage(file, threads = 4)
  # A hang (the known trap of OpenMP after fork) fails the test instead of
  # stopping the suite.
  in_child <- function(expr_fun) {
    job <- parallel::mcparallel(expr_fun(), silent = TRUE)
    result <- parallel::mccollect(job, wait = FALSE, timeout = 60)
    if (is.null(result)) {
      tools::pskill(job$pid, tools::SIGKILL)
      suppressWarnings(parallel::mccollect(job))
      stop("the forked child did not finish within 60 seconds", call. = FALSE)
    }
    result[[1L]]
  }
  child <- in_child(function() {
    list(coverage = bam_coverage(file, threads = 4),
         process_threads = length(dir("/proc/self/task")))
  })
  expect_identical(child$coverage, expected)
  if (dir.exists("/proc/self/task")) expect_gt(child$process_threads, 1L)
  # the parent goes on at several threads after its child
  expect_identical(bam_coverage(file, threads = 4), expected)
})

test_that("several files give, per sample, what single-file calls give", {
  skip_without_fork()
  files <- many_files_fixture()
  backends <- list(serial = BiocParallel::SerialParam(),
                   multicore = BiocParallel::MulticoreParam(2))
  for (name in names(families)) {
    family <- families[[name]]
    singles <- lapply(files, function(f) single_value(name, family$call(f)))
    for (backend in names(backends)) {
      all <- family$call(files, threads = 4, BPPARAM = backends[[backend]])
      for (i in seq_along(files)) {
        expect_identical(family$sample(all, many_labels[i]), singles[[i]],
                         label = sprintf("%s, %s, sample %s", name, backend, many_labels[i]))
      }
    }
  }
})

test_that("results for several files have the documented shapes", {
  files <- many_files_fixture()
  mapq <- bam_mapq(files)
  expect_named(mapq, c("sample", "mapq", "count"))
  expect_identical(levels(mapq$sample), many_labels)
  expect_identical(rownames(mapq), as.character(seq_len(nrow(mapq))))

  counts <- bam_count(files, include_unmapped = TRUE)
  expect_true(is.matrix(counts) && is.double(counts))
  expect_identical(dimnames(counts), list(c("chr1", "chr2", "chrM", "*"), many_labels))

  coverage <- bam_coverage(files)
  expect_type(coverage, "list")
  expect_named(coverage, many_labels)
  expect_s4_class(coverage[["b"]], "SimpleRleList")

  # one file: exactly the single-file result, whatever the back-end
  expect_identical(bam_mapq(files[2], BPPARAM = BiocParallel::SnowParam(2)), bam_mapq(files[[2]]))
})

test_that("counts come as a SummarizedExperiment with the references as rowRanges", {
  skip_if_not_installed("SummarizedExperiment")
  skip_if_not_installed("GenomicRanges")
  files <- many_files_fixture()
  counts <- bam_count(files, include_unmapped = TRUE)
  se <- bam_count(files, include_unmapped = TRUE, as_se = TRUE)
  expect_s4_class(se, "RangedSummarizedExperiment")
  expect_identical(SummarizedExperiment::assay(se, "counts"),
                   `storage.mode<-`(counts[1:3, ], "integer"))
  ranges <- SummarizedExperiment::rowRanges(se)
  refs <- simulation_refs()
  expect_identical(as.character(GenomicRanges::seqnames(ranges)), refs$name)
  expect_identical(IRanges::start(ranges), rep(1L, 3))
  expect_identical(IRanges::end(ranges), as.integer(refs$length))
  columns <- SummarizedExperiment::colData(se)
  expect_identical(columns$sample, many_labels)
  expect_identical(columns$path, files)
  expect_identical(columns$unmapped, unname(counts["*", ]))
  # one file asked for as an experiment: one column
  one <- bam_count(files[2], as_se = TRUE)
  expect_identical(dim(one), c(3L, 1L))
  expect_identical(unname(SummarizedExperiment::assay(one)[, 1]), as.integer(counts[1:3, "b"]))
  skip_if_not_installed("GenomeInfoDb")
  expect_identical(unname(GenomeInfoDb::seqlengths(ranges)), as.integer(refs$length))
})

test_that("bigWig files of several samples equal those written one at a time", {
  skip_without_fork()
  files <- many_files_fixture()
  dir <- tempfile("nivostra-bw-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  singles <- file.path(dir, paste0("single-", many_labels, ".bw"))
  for (i in seq_along(files)) bam_coverage_bigwig(files[i], singles[i], zoom_levels = 2)
  outs <- bam_coverage_bigwig(files, dir, zoom_levels = 2,
                              BPPARAM = BiocParallel::MulticoreParam(2))
  expect_identical(outs, stats::setNames(file.path(dir, paste0(many_labels, ".bw")), many_labels))
  bytes <- function(path) readBin(path, "raw", file.size(path))
  for (i in seq_along(files)) expect_identical(bytes(outs[[i]]), bytes(singles[i]))

  chosen <- file.path(dir, c("w.bw", "x.bw", "y.bw", "z.bw"))
  expect_identical(unname(bam_coverage_bigwig(files, chosen, zoom_levels = 2)), chosen)
  expect_error(bam_coverage_bigwig(files, chosen, zoom_levels = 2), "already exist")
  expect_error(bam_coverage_bigwig(files, chosen[1:2]), "one path per BAM file")
  expect_error(bam_coverage_bigwig(files, chosen[1]), "one existing directory or 4 paths")
  expect_error(bam_coverage_bigwig(files, chosen[c(1, 1, 2, 3)]), "more than once")
  expect_error(bam_coverage_bigwig(c("x/y" = files[[1]], files[[2]]), dir),
               "sample names cannot name files")
})

test_that("the thread budget is shared by the workers, never multiplied", {
  expect_identical(per_file_threads(8L, 2L, 16L), 4L)
  expect_identical(per_file_threads(8L, 3L, 16L), 2L)
  expect_identical(per_file_threads(8L, 8L, 16L), 1L)
  expect_identical(per_file_threads(2L, 8L, 16L), 1L)  # at least one each
  expect_identical(per_file_threads(8L, 8L, 2L), 4L)   # no more workers than files
  expect_identical(per_file_threads(8L, 1L, 3L), 8L)

  skip_without_fork()
  skip_if_not(dir.exists("/proc/self/task"), "needs /proc to count a process's threads")
  skip_if(bam_threads()$max_threads < 8L, "needs OMP_NUM_THREADS of at least 8")
  files <- rep(many_files_fixture()[1:3], 2)
  bam_count(files[1], threads = 8)  # the parent has run a parallel region
  # In each worker: the threads its file was given, and the threads its
  # process holds after reading the file (the OpenMP pool keeps the threads
  # of the largest region it ran, plus the worker's own). A joined thread
  # can stay listed in /proc for a moment after it has finished, so the
  # count is read again until it settles.
  probe <- function(path, threads) {
    counts <- bam_count(path, threads = threads)
    held <- function() length(dir("/proc/self/task"))
    count <- held()
    for (attempt in 1:100) {
      if (count <= threads) break
      Sys.sleep(0.01)
      count <- held()
    }
    list(threads = threads, process_threads = count,
         pid = Sys.getpid(), total = sum(counts$count))
  }
  expected_total <- vapply(files, function(f) sum(bam_count(f)$count), 0)
  for (case in list(c(threads = 8, workers = 2), c(threads = 8, workers = 3),
                    c(threads = 8, workers = 4))) {
    runs <- for_each_file(bam_files(files), probe, case[["threads"]],
                          BiocParallel::MulticoreParam(case[["workers"]]), "stop",
                          identity)
    share <- case[["threads"]] %/% case[["workers"]]
    given <- vapply(runs, `[[`, 0, "threads")
    held <- vapply(runs, `[[`, 0, "process_threads")
    expect_true(all(given == share), label = paste(case, collapse = "/"))
    expect_true(all(held <= share), label = paste(held, collapse = ","))
    expect_true(any(held > 1), label = "workers ran more than one thread")
    workers <- length(unique(vapply(runs, `[[`, 0, "pid")))
    expect_lte(workers * max(held), case[["threads"]])
    expect_equal(unname(vapply(runs, `[[`, 0, "total")), unname(expected_total))
  }
})

test_that("a missing or corrupt file among several fails the call, named, or is kept as an error", {
  files <- many_files_fixture()[1:3]
  corrupt <- fixture_path()
  writeBin(readBin(files[2], "raw", 4000), corrupt)  # cut inside its data
  missing <- file.path(tempdir(), "no-such-file.bam")
  mixed <- c(files[1], corrupt, files[3], missing)
  labels <- c("a", sub("\\.bam$", "", basename(corrupt)), "c", "no-such-file")

  err <- expect_error(bam_count(mixed), class = "nivostra_file_error")
  expect_match(conditionMessage(err), corrupt, fixed = TRUE)
  expect_match(conditionMessage(err), "1 more files failed: 'no-such-file'", fixed = TRUE)
  expect_identical(err$path, corrupt)
  expect_identical(err$sample, labels[2])
  expect_s3_class(err$parent, "error")
  err <- expect_error(bam_mapq(c(files[1], missing)), class = "nivostra_file_error")
  expect_match(conditionMessage(err), "no-such-file.bam' does not exist", fixed = TRUE)

  expect_warning(counts <- bam_count(mixed, on_error = "continue"), "2 of 4 files failed")
  expect_identical(colnames(counts), labels)
  expect_identical(counts[, "c"], stats::setNames(bam_count(files[3])$count, c("chr1", "chr2", "chrM")))
  expect_true(all(is.na(counts[, c(2, 4)])))
  expect_named(attr(counts, "errors"), labels[c(2, 4)])
  expect_s3_class(attr(counts, "errors")[[2]], "nivostra_file_error")

  expect_warning(coverage <- bam_coverage(mixed, on_error = "continue"), "2 of 4")
  expect_identical(coverage[["a"]], bam_coverage(files[1]))
  expect_s3_class(coverage[[labels[2]]], "nivostra_file_error")

  expect_warning(sizes <- bam_fragment_sizes(mixed, on_error = "continue"), "2 of 4")
  expect_identical(levels(sizes$sample), labels)
  expect_false(any(sizes$sample %in% labels[c(2, 4)]))

  dir <- tempfile("nivostra-bw-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  expect_error(bam_coverage_bigwig(mixed, dir), class = "nivostra_file_error")
  expect_false(file.exists(file.path(dir, paste0(labels[2], ".bw"))))
  expect_false(any(grepl(labels[2], dir(dir, all.files = TRUE))))
  expect_warning(outs <- bam_coverage_bigwig(mixed, dir, overwrite = TRUE,
                                             on_error = "continue"), "2 of 4")
  expect_identical(is.na(outs), stats::setNames(c(FALSE, TRUE, FALSE, TRUE), labels))
  expect_setequal(dir(dir, all.files = TRUE, no.. = TRUE), c("a.bw", "c.bw"))
  expect_error(bam_count(mixed, on_error = "skip"), "`on_error`")
  # and for one file, where it has no use, by every function
  one <- files[1]
  calls <- list(bam_mapq, bam_fragment_sizes, bam_count, bam_read, bam_coverage,
                bam_galignments, bam_galignment_pairs)
  for (f in calls) {
    expect_error(f(one, on_error = "ignore"), "`on_error` must be \"stop\" or \"continue\"",
                 fixed = TRUE)
  }
  expect_error(bam_coverage_bigwig(one, tempfile(fileext = ".bw"), on_error = "ignore"),
               "`on_error`")
  # a warning about one file names it
  warns <- function(path, threads) if (grepl("b.bam", path)) warning("odd records") else 1
  expect_warning(for_each_file(bam_files(files[1:2]), warns, 2L, BiocParallel::SerialParam(),
                               "stop", identity),
                 sprintf("file '%s' (sample 'b'): odd records", files[2]), fixed = TRUE)
})

test_that("samples are labelled by the names of `file` or by the file names, made unique", {
  cases <- list(
    list(file = c("x/a.bam", "y/b.bam"), labels = c("a", "b")),
    list(file = c("x/a.bam", "y/a.bam", "z/a.sorted.bam"), labels = c("a", "a_1", "a.sorted")),
    list(file = c(first = "x/a.bam", "y/b.bam"), labels = c("first", "b")),
    list(file = c(s = "x/a.bam", s = "y/b.bam"), labels = c("s", "s_1")),
    list(file = c("x/a.bam", a = "y/b.bam"), labels = c("a_1", "a")),
    list(file = c("x/noext", "y/.bam"), labels = c("noext", ".bam"))
  )
  for (case in cases) {
    expect_identical(bam_files(case$file)$labels, case$labels,
                     label = paste(case$file, collapse = ", "))
    expect_identical(bam_files(case$file)$paths, unname(case$file))
  }
  expect_error(bam_files(character()), "at least one BAM file")
  expect_error(bam_files(c("a.bam", NA)), "missing or empty")
  expect_error(bam_files(list("a.bam")), "character vector")
  expect_error(bam_mapq(many_files_fixture()[1:2], BPPARAM = 2), "`BPPARAM`")
})

test_that("a BatchtoolsParam back-end in separate processes gives the same results", {
  skip_if_not_installed("batchtools")
  skip_on_os("windows")
  files <- many_files_fixture()[1:3]
  # The workers are new R processes: they find this package through R_LIBS.
  library_dir <- dirname(find.package("Nivostra"))
  old <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = paste(c(library_dir, .libPaths()), collapse = .Platform$path.sep))
  on.exit(Sys.setenv(R_LIBS = old))
  # Poll for finished jobs often (batchtools waits 5 s and more by default),
  # and start the workers once for both calls.
  config_dir <- tempfile("nivostra-batchtools-")
  dir.create(config_dir)
  writeLines("sleep <- 0.2", file.path(config_dir, "batchtools.conf.R"))
  old_search <- Sys.getenv("R_BATCHTOOLS_SEARCH_PATH")
  Sys.setenv(R_BATCHTOOLS_SEARCH_PATH = config_dir)
  on.exit(Sys.setenv(R_BATCHTOOLS_SEARCH_PATH = old_search), add = TRUE)
  param <- BiocParallel::BatchtoolsParam(workers = 2, cluster = "socket")
  suppressMessages(BiocParallel::bpstart(param))
  on.exit(suppressMessages(BiocParallel::bpstop(param)), add = TRUE)
  on.exit(unlink(config_dir, recursive = TRUE), add = TRUE)
  expect_identical(suppressMessages(bam_count(files, threads = 2, BPPARAM = param)),
                   bam_count(files))
  dir <- tempfile("nivostra-bw-")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  outs <- suppressMessages(bam_coverage_bigwig(files, dir, threads = 2, BPPARAM = param))
  expect_named(outs, c("a", "b", "c"))
  expect_true(all(file.exists(outs)))
  reference <- tempfile(fileext = ".bw")
  on.exit(unlink(reference), add = TRUE)
  bam_coverage_bigwig(files[2], reference)
  expect_identical(readBin(outs[["b"]], "raw", 1e7), readBin(reference, "raw", 1e7))
})

test_that("Rsamtools BamFile and BamFileList objects are read as their paths", {
  skip_if_not_installed("Rsamtools")
  files <- many_files_fixture()[1:3]
  expect_identical(bam_mapq(Rsamtools::BamFile(files[2])), bam_mapq(files[2]))
  list_of_files <- Rsamtools::BamFileList(files)
  names(list_of_files) <- c("one", "two", "three")
  expect_identical(bam_count(list_of_files),
                   bam_count(c(one = files[1], two = files[2], three = files[3])))
  # Rsamtools names the files by their base names
  expect_identical(colnames(bam_count(Rsamtools::BamFileList(files))),
                   c("a.bam", "b.bam", "c.bam"))
  # yieldSize: no effect on summaries, refused where records are returned;
  # the index is not used
  chunked <- Rsamtools::BamFile(files[2], yieldSize = 100)
  expect_identical(bam_count(chunked), bam_count(files[2]))
  expect_identical(bam_count(Rsamtools::BamFileList(files, yieldSize = 100)),
                   bam_count(Rsamtools::BamFileList(files)))
  for (read in list(bam_read, bam_galignments, bam_galignment_pairs)) {
    expect_error(read(chunked), "yieldSize = 100, but every record is returned in one call")
  }
  expect_error(bam_read(Rsamtools::BamFileList(files, yieldSize = 100)), "yieldSize = 100")
  indexed <- Rsamtools::BamFile(files[2], index = tempfile(fileext = ".bai"))
  expect_identical(bam_read(indexed, fields = "pos"), bam_read(files[2], fields = "pos"))
})

test_that("integer counts stay doubles only past 2^31 - 1", {
  counts <- matrix(c(1, 2, NA, 4), 2)
  expect_identical(integer_counts(counts), matrix(c(1L, 2L, NA, 4L), 2))
  expect_identical(integer_counts(counts * 2^31), counts * 2^31)
})

test_that("filters made from scanBamFlag and ScanBamParam select what Rsamtools selects", {
  skip_if_not_installed("Rsamtools")
  cases <- list(
    list(flag = list(isUnmappedQuery = FALSE), filter = bam_filter(unmapped = FALSE)),
    list(flag = list(isPaired = TRUE, isFirstMateRead = TRUE, isSecondaryAlignment = FALSE),
         filter = bam_filter(paired = TRUE, first = TRUE, secondary = FALSE)),
    list(flag = list(isProperPair = TRUE, hasUnmappedMate = FALSE, isMinusStrand = TRUE,
                     isMateMinusStrand = FALSE, isSecondMateRead = TRUE),
         filter = bam_filter(proper_pair = TRUE, mate_unmapped = FALSE, reverse = TRUE,
                             mate_reverse = FALSE, second = TRUE)),
    list(flag = list(isNotPassingQualityControls = FALSE, isDuplicate = TRUE,
                     isSupplementaryAlignment = FALSE),
         filter = bam_filter(qc_fail = FALSE, duplicate = TRUE, supplementary = FALSE))
  )
  bam <- many_files_fixture()[3]
  for (case in cases) {
    flag <- do.call(Rsamtools::scanBamFlag, case$flag)
    label <- paste(names(case$flag), collapse = ", ")
    expect_identical(bam_filter(flag = flag), case$filter, label = label)
    expect_identical(as_bam_filter(flag), case$filter, label = label)
    for (mapq in c(NA, 30)) {
      param <- Rsamtools::ScanBamParam(flag = flag, mapqFilter = mapq)
      converted <- as_bam_filter(param)
      expect_identical(converted$min_mapq, if (is.na(mapq)) 0L else 30L)
      expected <- Rsamtools::countBam(bam, param = param)$records
      got <- sum(bam_count(bam, include_unmapped = TRUE, filter = param)$count)
      expect_equal(got, expected, label = paste(label, mapq))
    }
  }
  combined <- bam_filter(min_mapq = 10, duplicate = FALSE,
                         flag = Rsamtools::scanBamFlag(isFirstMateRead = TRUE))
  expect_identical(combined, bam_filter(min_mapq = 10, duplicate = FALSE, first = TRUE))
  expect_identical(as_bam_filter(combined), combined)
  expect_error(bam_filter(duplicate = TRUE, flag = Rsamtools::scanBamFlag(isDuplicate = FALSE)),
               "both requires and excludes the FLAG bit\\(s\\) duplicate")
  expect_error(bam_filter(flag = c(1, 2)), "scanBamFlag")
  expect_error(as_bam_filter(Rsamtools::ScanBamParam(which = IRanges::IRangesList(chr1 = IRanges::IRanges(1, 10)))),
               "`regions`")
  expect_error(as_bam_filter(Rsamtools::ScanBamParam(tagFilter = list(NM = 0L))), "tag filter")
  expect_error(as_bam_filter(Rsamtools::ScanBamParam(simpleCigar = TRUE)), "simpleCigar")
  expect_error(as_bam_filter("x"), "scanBamFlag")
})

test_that("default_threads() follows the Nivostra.threads option", {
  old <- options(Nivostra.threads = NULL)
  on.exit(options(old))
  expect_identical(default_threads(), bam_threads()$max_threads)
  options(Nivostra.threads = 3)
  expect_identical(default_threads(), 3L)
  for (bad in list(0, 1.5, "2", c(1, 2), NA)) {
    options(Nivostra.threads = bad)
    expect_error(default_threads(), "Nivostra.threads")
  }
})
