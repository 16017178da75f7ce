# The registered .Call routines: the positional ones take exactly their
# registered arguments and give what the package's functions give (which
# reach the same bodies through their one request), and every other
# routine has a caller in the package (or, for one, in the tests).

positional_routines <- c(
  decode_compact_seq_cpp = 2L, decode_compact_qual_cpp = 1L, read_bam_cpp = 16L,
  galignments_cpp = 6L, count_bam_cpp = 9L, fragment_sizes_cpp = 7L, mapq_dist_cpp = 5L,
  bam_coverage_cpp = 5L, bam_coverage_bigwig_cpp = 10L, openmp_max_threads_cpp = 0L,
  openmp_fork_info_cpp = 0L)

test_that("the registration table holds the positional routines and the called ones", {
  registered <- getDLLRegisteredRoutines("Nivostra")$.Call
  counts <- vapply(registered, function(r) r$numParameters, 0L)
  names(counts) <- sub("^_Nivostra_", "", names(registered))
  expect_identical(counts[names(positional_routines)], positional_routines)
  # No routine without a caller: each of the others is called by the R code,
  # but for the tests' view of a lazy vector's state.
  ns <- asNamespace("Nivostra")
  code <- unlist(lapply(ls(ns, all.names = TRUE), function(name) {
    f <- get(name, envir = ns)
    if (is.function(f)) deparse(f)
  }))
  others <- setdiff(names(counts), c(names(positional_routines), "is_lazy_pending_cpp"))
  called <- vapply(others, function(r) any(grepl(paste0("_Nivostra_", r), code, fixed = TRUE)),
                   NA)
  expect_true(all(called), label = paste(others[!called], collapse = ", "))
  expect_true(all(counts[others] >= 1L))
})

test_that("each positional routine gives what the package's function gives", {
  bam <- system.file("extdata", "example.bam", package = "Nivostra")
  out <- tempfile(c("positional", "function"), fileext = ".bw")
  on.exit(unlink(out))
  for (threads in c(1L, 4L)) {
    expect_equal(.Call(`_Nivostra_mapq_dist_cpp`, bam, threads, 0L, 0L, 0L),
                 as.data.frame(bam_mapq(bam, threads = threads)))
    expect_equal(.Call(`_Nivostra_fragment_sizes_cpp`, bam, threads, 5L, 1L, 0L, 100L, 1L),
                 as.data.frame(bam_fragment_sizes(bam, threads = threads, dense_max = 100,
                                                  filter = bam_filter(5, paired = TRUE))))
    # The routine's column "seqname" is "seqnames" in the package's result.
    positional_counts <- .Call(`_Nivostra_count_bam_cpp`, bam, threads, 0L, TRUE, 0L, 0L,
                               "chr1", 1L, 5000L)
    expect_identical(names(positional_counts)[1], "seqname")
    names(positional_counts)[1] <- "seqnames"
    expect_equal(positional_counts,
                 bam_count(bam, regions = "chr1:1-5000", include_unmapped = TRUE,
                           threads = threads, use_index = FALSE))
    expect_identical(
      Nivostra:::coverage_rle_list(.Call(`_Nivostra_bam_coverage_cpp`, bam, threads, 0L, 0L, 0L)),
      bam_coverage(bam, threads = threads))

    fields <- c("qname", "flag", "rname", "strand", "pos", "qwidth", "mapq", "cigar",
                "mrnm", "mpos", "isize")
    table <- .Call(`_Nivostra_read_bam_cpp`, bam, threads, 0L, FALSE, FALSE, FALSE, FALSE,
                   0L, 0L, "NM", c("chr1", "chr2"), c(1L, 1L), c(3000L, 3000L),
                   c("left", NA), TRUE, as.integer(2^11 - 1 + 2^13))
    expected <- bam_read(bam, fields = fields, tags = "NM", threads = threads,
                         regions = data.frame(seqnames = c("chr1", "chr2"), start = 1,
                                              end = 3000, label = c("left", NA)),
                         region_label = TRUE, use_index = FALSE)
    for (column in c(fields, "which_label", "NM")) {
      expect_identical(table[[column]], expected[[column]], label = column)
    }

    payload <- .Call(`_Nivostra_galignments_cpp`, bam, threads, 0L, 0L, 0L, 2L + 64L)
    gal <- bam_galignments(bam, mcols = c("flag", "mapq"), threads = threads)
    expect_identical(payload$start, GenomicAlignments::start(gal))
    expect_identical(payload$cigar, GenomicAlignments::cigar(gal))
    expect_identical(payload$mcols$mapq, S4Vectors::mcols(gal)$mapq)
    expect_null(payload$out_of_bound_records)

    expect_identical(.Call(`_Nivostra_bam_coverage_bigwig_cpp`, bam, out[1], threads, 0L, 0L,
                           0L, 3L, 1L, 1L, 0L), out[1])
    bam_coverage_bigwig(bam, out[2], threads = threads, zoom_levels = 3, overwrite = TRUE)
    expect_identical(readBin(out[1], "raw", 1e6), readBin(out[2], "raw", 1e6))
  }

  compact <- bam_read(bam, fields = c("seq", "qual"), compact = TRUE, threads = 2)
  expect_identical(.Call(`_Nivostra_decode_compact_seq_cpp`, compact$seq, lengths(compact$qual)),
                   bam_decode_seq(compact$seq, lengths(compact$qual)))
  expect_identical(.Call(`_Nivostra_decode_compact_qual_cpp`, compact$qual),
                   bam_decode_qual(compact$qual))
  expect_identical(.Call(`_Nivostra_openmp_max_threads_cpp`), bam_threads()$max_threads)
  expect_named(.Call(`_Nivostra_openmp_fork_info_cpp`), c("release", "thread_limit"))
})

test_that("a malformed request is refused with a message naming its element", {
  bam <- system.file("extdata", "example.bam", package = "Nivostra")
  request <- Nivostra:::call_request(bam, NULL, 2L, bam_filter())
  expect_equal(.Call(`_Nivostra_mapq_table_cpp`, request),
               as.data.frame(bam_mapq(bam, threads = 2)))
  expect_error(.Call(`_Nivostra_mapq_table_cpp`, "x.bam"), "named list")
  expect_error(.Call(`_Nivostra_mapq_table_cpp`, modifyList(request, list(path = 1))),
               "request element `path` must be a single string", fixed = TRUE)
  expect_error(.Call(`_Nivostra_mapq_table_cpp`, modifyList(request, list(threads = "2"))),
               "request element `threads` must be a single number", fixed = TRUE)
  expect_error(.Call(`_Nivostra_read_records_cpp`, c(request, list(fields = "seqs"))),
               "unknown field 'seqs'", fixed = TRUE)
})
