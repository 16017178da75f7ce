# One file read in parts (`split`): every function gives exactly its
# one-call result, whatever the windows, the threads and the back-end, on
# files whose pairs cross the windows' ends (discordant, chimeric and
# secondary mates, mates on other references, unmapped mates placed at
# their mate and unplaced ones).

split_files <- local({
  made <- NULL
  function() {
    if (is.null(made)) {
      skip_without_samtools()
      made <<- list(simulated = indexed_bam(simulated_bam(3000, seed = 11)),
                    shipped = indexed_bam(system.file("extdata", "example.bam",
                                                      package = "Nivostra")))
    }
    made
  }
})

split_genes <- data.frame(
  GeneID = c("g1", "g1", "g2", "g3", "g4", "g5", "g6"),
  Chr = c("chr1", "chr1", "chr1", "chr1", "chr2", "chr2", "chrM"),
  Start = c(1000, 5000, 4500, 20000, 3000, 15000, 2000),
  End = c(2500, 9000, 12000, 30000, 14000, 29000, 9000),
  Strand = c("+", "+", "-", "*", "+", "-", "*"), stringsAsFactors = FALSE)

everything <- bam_filter()

# Each call takes the file, the threads and the splitting arguments.
split_calls <- list(
  count = function(f, t, ...) bam_count(f, threads = t, include_unmapped = TRUE, ...),
  count_filtered = function(f, t, ...) {
    bam_count(f, threads = t, include_unmapped = TRUE,
              filter = bam_filter(min_mapq = 10, duplicate = FALSE), ...)
  },
  count_regions = function(f, t, ...) {
    bam_count(f, threads = t, by = "region",
              regions = c("chr1:4000-9000", "chr2:1-31000", "chrM:100-200"), ...)
  },
  mapq = function(f, t, ...) bam_mapq(f, threads = t, filter = everything, ...),
  sizes = function(f, t, ...) {
    bam_fragment_sizes(f, threads = t, both_mapped = FALSE, filter = everything, ...)
  },
  coverage = function(f, t, ...) bam_coverage(f, threads = t, filter = everything, ...),
  coverage_track = function(f, t, ...) {
    bam_coverage(f, threads = t, fragments = TRUE, fragment_length = 180, normalize = "cpm",
                 bin_size = 50, strand = "-", library_strand = "reverse", ...)
  },
  coverage_regions = function(f, t, ...) {
    bam_coverage(f, threads = t, regions = "chr1:3000-7000", normalize = 3, ...)
  },
  features = function(f, t, ...) {
    bam_count_features(f, split_genes, as_se = FALSE, threads = t, ...)
  },
  fragments = function(f, t, ...) {
    bam_count_features(f, split_genes, as_se = FALSE, paired = TRUE, threads = t,
                       filter = everything, ...)
  },
  fragments_shared = function(f, t, ...) {
    bam_count_features(f, split_genes, as_se = FALSE, paired = TRUE, multi_mapping = TRUE,
                       multi_overlap = TRUE, fraction = TRUE, threads = t,
                       filter = bam_filter(duplicate = FALSE), ...)
  },
  fragments_strict = function(f, t, ...) {
    bam_count_features(f, split_genes, as_se = FALSE, paired = TRUE, both_mapped = TRUE,
                       chimeric = FALSE, strand_specific = "reverse", threads = t, ...)
  }
)

expect_split_equals_whole <- function(file, splits, param, threads = c(1, 3), calls = split_calls) {
  for (name in names(calls)) {
    whole <- calls[[name]](file, 2)
    for (split in splits) for (t in threads) {
      expect_identical(calls[[name]](file, t, split = split, BPPARAM = param), whole,
                       info = sprintf("%s, split %s, %d threads", name, split, t))
    }
  }
}

test_that("split parts add up to the one-call result of every function, one part after another", {
  files <- split_files()
  # Windows of 777 bases put pair ends, mates and long reads on every side
  # of the windows' ends.
  expect_split_equals_whole(files$simulated, list("reference", 5000, 777),
                            BiocParallel::SerialParam())
  expect_split_equals_whole(files$shipped, list("reference", 2000),
                            BiocParallel::SerialParam(), threads = 2)
})

test_that("split parts on forked and on socket workers give the same results", {
  skip_if_not_installed("BiocParallel")
  files <- split_files()
  expect_split_equals_whole(files$simulated, list(3000), BiocParallel::MulticoreParam(3),
                            threads = 4)
  param <- BiocParallel::SnowParam(2)
  BiocParallel::bpstart(param)
  on.exit(BiocParallel::bpstop(param))
  expect_split_equals_whole(files$simulated, list("reference", 4000), param, threads = 4)
  expect_split_equals_whole(files$simulated, list(6000), param, threads = 4,
                            calls = split_calls["fragments"])
})

test_that("a mate no record names back, and mates the filter drops, count where one call counts them", {
  skip_without_samtools()
  refs <- data.frame(name = c("chr1", "chr2"), length = c(20000, 20000))
  record <- function(qname, flag, refID, pos, next_refID, next_pos, cigar = "50M") {
    data.frame(qname = qname, flag = flag, refID = refID, pos = pos, mapq = 30,
               cigar = cigar, next_refID = next_refID, next_pos = next_pos, tlen = 0)
  }
  fields <- rbind(
    # a pair across the window end at 1000, and one across references
    record("across", 0x1 + 0x2 + 0x40, 0, 950, 0, 1020),
    record("across", 0x1 + 0x2 + 0x80 + 0x10, 0, 1020, 0, 950),
    record("chimeric", 0x1 + 0x40, 0, 1500, 1, 1100),
    record("chimeric", 0x1 + 0x80, 1, 1100, 0, 1500),
    # names a mate at 990 that names another position: counts alone
    record("lone", 0x1 + 0x40, 0, 990, 0, 1300),
    record("lone", 0x1 + 0x80 + 0x100, 0, 1700, 0, 990),
    # the first mate is a duplicate that the filter drops
    record("dropped", 0x1 + 0x40 + 0x400, 0, 1000 - 1, 0, 3000),
    record("dropped", 0x1 + 0x80, 0, 3000, 0, 999),
    # an unmapped mate without a place, and a mapped one naming it
    record("unplaced", 0x1 + 0x40 + 0x8, 1, 5000, -1, -1),
    record("unplaced", 0x1 + 0x80 + 0x4, -1, -1, 1, 5000, cigar = "*")
  )
  fields$tags <- rep(list(list()), nrow(fields))
  key <- ifelse(fields$refID < 0, Inf, fields$refID)
  fields <- fields[order(key, fields$pos), ]
  bam <- indexed_bam(fixture_bam(fields, refs))
  genes <- data.frame(GeneID = c("a", "b", "c"), Chr = c("chr1", "chr1", "chr2"),
                      Start = c(900, 2900, 1000), End = c(1800, 3100, 6000), Strand = "*")
  for (filter in list(bam_filter(), bam_filter(duplicate = FALSE))) {
    whole <- bam_count_features(bam, genes, paired = TRUE, as_se = FALSE, filter = filter)
    for (split in list(1000, 500, "reference")) {
      expect_identical(bam_count_features(bam, genes, paired = TRUE, as_se = FALSE,
                                          filter = filter, split = split), whole,
                       info = paste("split", split))
    }
  }
})

test_that("split refuses a file without an index, several files and a bad window", {
  files <- split_files()
  unindexed <- simulated_bam(200, seed = 2)
  expect_error(bam_count(unindexed, split = "reference"),
               "`split` reads the parts of .* through its index, and none was found")
  expect_error(bam_mapq(c(files$simulated, files$simulated), split = 1000),
               "`split` reads one file in parts")
  for (bad in list(0, -5, 1.5, "chromosome", c(10, 20), NA)) {
    expect_error(bam_coverage(files$simulated, split = bad),
                 "`split` must be NULL, \"reference\" or a window size", info = format(bad))
  }
  expect_error(bam_read(files$simulated, split = 1000), "unused argument")
})

test_that("parts are windows that cover every position once, the last taking the unplaced records", {
  parts <- Nivostra:::plan_parts(c("a", "b", "c"), c(2500, 400, 300), 1000)
  windows <- do.call(rbind, lapply(parts, function(p) {
    data.frame(reference = p$references, start = p$starts, end = p$ends)
  }))
  expect_identical(windows$start, c(0, 1000, 2000, 0, 0))
  expect_identical(windows$end, c(1000, 2000, 2^31, 2^31, 2^31))
  # A window shares a part with its neighbours while they fit in 1000 bases.
  expect_identical(lengths(lapply(parts, `[[`, "references")), c(1L, 1L, 2L, 1L))
  expect_identical(vapply(parts, `[[`, logical(1), "unplaced"), c(FALSE, FALSE, FALSE, TRUE))
  by_reference <- Nivostra:::plan_parts(c("a", "b", "c"), c(2500, 400, 300), "reference")
  expect_length(by_reference, 2L)
})

test_that("a remote file is split through its index as the local file is", {
  base <- test_server("HTTP")
  cache <- local_index_cache()
  file <- split_files()$simulated
  folder <- serve_files(c(file, paste0(file, ".bai")))
  url <- sprintf("%s/%s/%s", base, folder, basename(file))
  for (name in c("count", "coverage", "fragments")) {
    expect_identical(split_calls[[name]](url, 2, split = 5000),
                     split_calls[[name]](file, 2), info = name)
  }
})

test_that("the parts' warnings reach the caller once, from any back-end", {
  skip_without_samtools()
  bam <- indexed_bam(simulated_bam(1500, seed = 5, overhang = TRUE))
  messages <- function(expr) {
    seen <- character()
    value <- withCallingHandlers(expr, warning = function(w) {
      seen <<- c(seen, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    list(value = value, warnings = seen)
  }
  whole <- messages(bam_mapq(bam, threads = 2))
  expect_length(whole$warnings, 1L)
  for (param in list(BiocParallel::SerialParam(), BiocParallel::MulticoreParam(2))) {
    expect_identical(messages(bam_mapq(bam, threads = 2, split = 1e6, BPPARAM = param)),
                     whole, info = class(param))
  }
})
