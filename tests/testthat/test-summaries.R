# MAPQ and fragment-size distributions, against tallies of samtools view.

realistic_bam <- local({
  path <- NULL
  function() {
    if (is.null(path)) path <<- sam_to_bam(simulate_sam(n = 4000, seed = 7))
    path
  }
})

samtools_column <- function(bam, column, args = character()) {
  lines <- samtools("view", args, bam)
  if (length(lines) == 0L) return(integer())
  as.integer(vapply(strsplit(lines, "\t", fixed = TRUE), `[`, "", column))
}

tally <- function(values, name) {
  counts <- table(values)
  out <- data.frame(as.integer(names(counts)), as.double(counts))
  names(out) <- c(name, "count")
  out
}

filter_cases <- list(
  list(filter = bam_filter(), samtools = c("-F", "4")),
  list(filter = bam_filter(min_mapq = 20, duplicate = FALSE),
       samtools = c("-q", "20", "-F", "1028")),
  list(filter = bam_filter(paired = TRUE, first = TRUE, secondary = FALSE),
       samtools = c("-f", "65", "-F", "260")),
  list(filter = bam_filter(reverse = TRUE, supplementary = FALSE, qc_fail = FALSE),
       samtools = c("-f", "16", "-F", "2564"))
)

test_that("MAPQ counts agree with samtools for several filters and thread counts", {
  skip_without_samtools()
  bam <- realistic_bam()
  for (case in filter_cases) {
    expected <- tally(samtools_column(bam, 5, case$samtools), "mapq")
    for (threads in c(1L, 4L, 8L)) {
      expect_equal(as.data.frame(bam_mapq(bam, threads = threads, filter = case$filter)),
                   expected,
                   info = paste(case$samtools, collapse = " "))
    }
  }
})

test_that("fragment sizes agree with samtools, counting every record unless excluded", {
  skip_without_samtools()
  bam <- realistic_bam()
  cases <- list(
    list(filter = bam_filter(), both_mapped = FALSE, samtools = character()),
    list(filter = bam_filter(first = TRUE, proper_pair = TRUE), both_mapped = TRUE,
         samtools = c("-f", "66", "-F", "12")),
    list(filter = bam_filter(min_mapq = 30), both_mapped = TRUE,
         samtools = c("-q", "30", "-F", "12"))
  )
  for (case in cases) {
    expected <- tally(abs(samtools_column(bam, 9, case$samtools)), "fragment_size")
    for (dense_max in c(1L, 300L, 100000L)) {
      got <- bam_fragment_sizes(bam, threads = 6, filter = case$filter,
                                both_mapped = case$both_mapped, dense_max = dense_max)
      expect_s3_class(got, "nivostra_fragment_sizes")
      expect_equal(as.data.frame(got), expected, info = paste(case$samtools, collapse = " "))
    }
  }
})

test_that("results do not depend on the thread count on a multi-block file", {
  bam <- simulated_bam(n = 6000, seed = 3, block_payload = 2000)
  one <- bam_mapq(bam, threads = 1)
  expect_identical(bam_mapq(bam, threads = 16), one)
  expect_identical(bam_fragment_sizes(bam, threads = 1),
                   bam_fragment_sizes(bam, threads = 7))
})

test_that("the routines normalise their thresholds and never count unmapped records", {
  refs <- data.frame(name = "chr1", length = 1000)
  records <- data.frame(
    qname = c("a", "b", "c", "d"), flag = c(0L, 4L, 4L, 1L),
    rname = c("chr1", "chr1", "*", "chr1"), pos = c(10L, 10L, 0L, 20L),
    mapq = c(255L, 7L, 0L, 3L), cigar = c("10M", "*", "*", "10M"),
    rnext = "*", pnext = 0L, tlen = c(0L, 0L, 0L, -350L),
    seq = "ACGTACGTAC", qual = "*", stringsAsFactors = FALSE)
  bam <- fixture_bam(records, refs)
  mapq <- .Call(`_Nivostra_mapq_dist_cpp`, bam, 0L, -5L, -1L, 0L)
  expect_equal(mapq, data.frame(mapq = c(3L, 255L), count = c(1, 1)))
  sizes <- .Call(`_Nivostra_fragment_sizes_cpp`, bam, -3L, 0L, 0L, 0L, 0L, 0L)
  expect_equal(sizes, data.frame(fragment_size = c(0L, 350L), count = c(3, 1)))
  none <- bam_mapq(bam, filter = bam_filter(min_mapq = 255, paired = TRUE))
  expect_equal(as.data.frame(none), data.frame(mapq = integer(), count = double()))
  # BAM does not allow this TLEN; it must be skipped, not counted out of range.
  odd <- fixture_bam(transform(records[1, ], tlen = -2147483648), refs)
  expect_equal(nrow(bam_fragment_sizes(odd, both_mapped = FALSE)), 0L)
})

test_that("damaged files give the routine's error after the reader's line", {
  refs <- data.frame(name = "chr1", length = 100000)
  fields <- simulate_alignments(3000, 5, refs)
  cases <- list(
    list(make = function(p) craft_short_file(p), error = "Failed to open BAM file",
         output = "EOF bit corrupt"),
    list(make = function(p) craft_no_eof_bam(p, refs, fields), error = "Failed to open BAM file",
         output = "EOF bit corrupt"),
    list(make = function(p) {
      write_bam_file(p, refs, fields, block_payload = 4000)
      craft_corrupt_crc(p, block = 30)
    }, error = "BAM decompression failed while computing MAPQ distribution",
    output = "CRC fail during BAM decompression"),
    list(make = function(p) {
      write_bam_file(p, refs, fields, block_payload = 4000)
      craft_corrupt_deflate(p, block = 30)
    }, error = "BAM decompression failed while computing MAPQ distribution",
    output = "inflate\\(\\) fail: \\(-[35]\\)")
  )
  for (case in cases) {
    path <- fixture_path()
    case$make(path)
    # the reader's line is in the error, never printed on its own
    expect_silent(err <- tryCatch(bam_mapq(path, threads = 4), error = identity))
    expect_match(conditionMessage(err), case$error)
    expect_true(any(grepl(case$output, err$diagnostics)), info = case$output)
  }
  path <- fixture_path()
  write_bam_file(path, refs, fields, block_payload = 4000)
  craft_corrupt_crc(path, block = 30)
  expect_error(bam_fragment_sizes(path),
               "BAM decompression failed while computing fragment sizes")
})

test_that("a failed call's condition carries the path and the lines that say why", {
  refs <- data.frame(name = "chr1", length = 100000)
  fields <- simulate_alignments(3000, 5, refs)
  malformed <- function(p) {
    records <- encode_bam_records(fields, refs)
    records[[2000]][21:24] <- as.raw(0xff)  # l_seq = -1
    write_bam_file(p, refs, records, block_payload = 4000)
  }
  cases <- list(
    list(make = function(p) {
      write_bam_file(p, refs, fields, block_payload = 4000)
      craft_corrupt_crc(p, block = 30)
    }, error = "BAM decompression failed while computing MAPQ distribution",
    cause = "CRC fail during BAM decompression"),
    list(make = malformed, error = "BAM decompression failed while computing MAPQ distribution",
         cause = "BAM record at compressed offset [0-9]+: sequence length \\(l_seq\\) -1 is negative"),
    list(make = function(p) craft_no_eof_bam(p, refs, fields), error = "Failed to open BAM file",
         cause = "EOF bit corrupt")
  )
  for (case in cases) {
    path <- fixture_path()
    case$make(path)
    err <- tryCatch(bam_mapq(path, threads = 4), error = identity)
    expect_s3_class(err, "nivostra_error")
    expect_true(startsWith(conditionMessage(err), paste0(case$error, ": '", path, "'")))
    expect_match(conditionMessage(err), case$cause)
    expect_identical(err$path, path)
    expect_true(any(grepl(case$cause, err$diagnostics)), info = case$cause)
  }
})

test_that("data that stops inside a record is an error that says where", {
  # The file still ends with its end-of-file block, so the cut record is
  # damage, not a normal end of the data.
  refs <- data.frame(name = "chr1", length = 100000)
  fields <- simulate_alignments(500, 11, refs)
  path <- fixture_path()
  craft_truncated_last_record(path, refs, fields)
  err <- NULL
  err <- tryCatch(bam_mapq(path, threads = 3), nivostra_error = identity)
  expect_s3_class(err, "nivostra_error")
  expect_match(conditionMessage(err), "^BAM decompression failed while computing MAPQ distribution")
  expect_match(conditionMessage(err), "trailing bytes of an incomplete record")
  expect_match(conditionMessage(err), "BAM data stopped at compressed offset [0-9]+ inside a record")
})

test_that("arguments are checked before any native code runs", {
  bam <- system.file("extdata", "example.bam", package = "Nivostra")
  expect_error(bam_mapq("no/such/file.bam"), "no/such/file.bam")
  expect_error(bam_mapq(character()), "`file`")
  expect_error(bam_mapq(3), "`file`")
  expect_error(bam_mapq(NA_character_), "`file`")
  expect_error(bam_mapq(tempdir()), "is a directory")
  expect_error(bam_mapq(bam, threads = 0), "`threads`")
  expect_error(bam_mapq(bam, threads = "4"), "`threads`")
  expect_error(bam_mapq(bam, filter = list(min_mapq = 3)), "bam_filter")
  expect_error(bam_filter(min_mapq = -1), "`min_mapq`")
  expect_error(bam_filter(duplicate = "no"), "`duplicate`")
  expect_error(bam_fragment_sizes(bam, both_mapped = NA), "`both_mapped`")
  expect_error(bam_fragment_sizes(bam, dense_max = 0), "`dense_max`")
  expect_error(bam_fragment_sizes(bam, dense_max = 1e8), "`dense_max` must be a single whole number from 1 to 100000", fixed = TRUE)
  not_bam <- fixture_path()
  writeLines(strrep("not a BAM file ", 10), not_bam)
  expect_error(bam_mapq(not_bam), "Failed to open BAM file")
})

test_that("bam_filter turns flag arguments into masks", {
  f <- bam_filter(min_mapq = 10, paired = TRUE, proper_pair = TRUE, secondary = FALSE,
                  duplicate = FALSE, supplementary = FALSE)
  expect_equal(unclass(f), list(min_mapq = 10L, required_flags = 3L, excluded_flags = 0xD00L))
  expect_output(print(f), "required: paired, proper_pair")
})

test_that("the OpenMP routines report the runtime's limits", {
  info <- .Call(`_Nivostra_openmp_fork_info_cpp`)
  expect_identical(names(info), c("release", "thread_limit"))
  expect_identical(info[["release"]], 1L)
  limits <- bam_threads()
  expect_true(limits$max_threads >= 1L)
  expect_error(.Call("_Nivostra_openmp_max_threads_cpp_missing"))
  expect_error(.Call(`_Nivostra_mapq_dist_cpp`, "x.bam"))
})
