# The fixture writer is checked against samtools and zlib, so that failures in
# the reader's tests point at the reader.

test_that("CRC-32 agrees with the check value and with zlib's gzip trailer", {
  expect_equal(crc32_raw(charToRaw("123456789")), 0xCBF43926)
  expect_equal(crc32_raw(raw(0)), 0)
  set.seed(5)
  chunks <- lapply(c(0, 1, 7, 65280, 300), function(n) {
    as.raw(sample(0:255, n, replace = TRUE))
  })
  gzip_crc <- vapply(chunks, function(x) {
    path <- tempfile(fileext = ".gz")
    con <- gzfile(path, "wb")
    writeBin(x, con)
    close(con)
    bytes <- readBin(path, "raw", file.size(path))
    le_value(bytes, length(bytes) - 7L, 4L)
  }, numeric(1))
  expect_equal(crc32_chunks(chunks), gzip_crc)
})

test_that("samtools reads back the header, fields and tags written", {
  skip_without_samtools()
  refs <- simulation_refs()
  fields <- simulate_alignments(1500, seed = 11)
  text <- simulation_header_text(refs)
  expected <- format_sam_records(fields, refs)
  # The SAM text is itself what samtools makes of these records.
  from_sam <- sam_to_bam(format_sam(fields, refs, text))
  expect_identical(samtools("view", from_sam), expected)
  for (level in c(6, 0)) {
    # Small blocks, so that many records cross a block boundary.
    path <- fixture_bam(fields, refs, header_text = text,
                        block_payload = 5000, level = level)
    expect_equal(attr(samtools("quickcheck", path, check = FALSE), "status"), 0L)
    expect_identical(samtools("view", "-H", "--no-PG", path),
                     strsplit(text, "\n")[[1]])
    expect_identical(samtools("view", path), expected)
  }
})

test_that("records cut by block boundaries and empty blocks read whole", {
  skip_without_samtools()
  refs <- simulation_refs()
  fields <- simulate_alignments(40, seed = 2)
  records <- encode_bam_records(fields, refs)
  whole <- samtools("view", fixture_bam(records, refs))
  start <- write_bam_file(tempfile(), refs, records)$record_offsets[5]
  # Cuts inside block_size, inside the core and inside the name, and an
  # empty block (the repeated offset) just before record 5.
  path <- fixture_bam(records, refs, split_at = c(start, start, start + 2,
                                                  start + 17, start + 38))
  blocks <- bgzf_block_table(path)
  expect_true(all(c(start + 2, start + 17, start + 38) %in% blocks$data_start))
  expect_equal(sum(blocks$isize == 0), 2)
  expect_identical(samtools("view", path), whole)
  tiny <- fixture_bam(records, refs, block_payload = 50)
  expect_gt(nrow(bgzf_block_table(tiny)), length(records))
  expect_identical(samtools("view", tiny), whole)
})

test_that("a CIGAR of more than 65535 operations is stored in a CG tag", {
  skip_without_samtools()
  refs <- simulation_refs()
  cigar <- strrep("1M1I", 35000)
  seq <- strrep("AC", 35000)
  record <- encode_bam_record("long", 0, 0, 100, 60, cigar, seq = seq,
                              tags = list(NM = 35000))
  expect_equal(le_value(record, 17L, 2L), 2)
  fields <- strsplit(samtools("view", fixture_bam(list(record), refs)), "\t")[[1]]
  expect_identical(fields[6], cigar)
  expect_identical(fields[10], seq)
  expect_identical(fields[-(1:11)], "NM:i:35000")
})

test_that("crafted damage is damage to samtools as well", {
  skip_without_samtools()
  refs <- simulation_refs()
  records <- encode_bam_records(simulate_alignments(200, seed = 3), refs)
  many_blocks <- function() fixture_bam(records, refs, block_payload = 3000)
  cases <- list(
    no_eof = function(p) craft_no_eof_bam(p, refs, records),
    short = function(p) craft_short_file(p),
    crc = function(p) craft_corrupt_crc(many_blocks(), 2),
    deflate = function(p) craft_corrupt_deflate(many_blocks(), 2),
    bsize = function(p) craft_small_bsize(many_blocks(), 2),
    truncated = function(p) craft_truncated_last_record(p, refs, records)
  )
  for (name in names(cases)) {
    path <- fixture_path()
    made <- cases[[name]](path)
    if (is.list(made)) made <- made$path
    check <- attr(samtools("quickcheck", made, check = FALSE), "status")
    view <- attr(samtools("view", made, check = FALSE), "status")
    expect_true(check != 0L || view != 0L, label = name)
  }
  empty <- craft_empty_bam(fixture_path(), refs)$path
  expect_length(samtools("view", empty), 0)
  no_refs <- craft_no_refs_bam(fixture_path())$path
  expect_identical(samtools("view", "-H", "--no-PG", no_refs),
                   "@HD\tVN:1.6\tSO:unknown")
})

test_that("overridden record lengths make records samtools rejects", {
  skip_without_samtools()
  refs <- simulation_refs()
  good <- encode_bam_records(simulate_alignments(10, seed = 4), refs)
  base <- list(qname = "bad", refID = 0, pos = 10, mapq = 60, cigar = "10M",
               seq = "ACGTACGTAC", qual = "IIIIIIIIII")
  overrides <- list(
    list(block_size = 20), list(l_seq = -1), list(l_seq = 1000),
    list(n_cigar_op = 500), list(l_read_name = 200),
    list(trailing = c(charToRaw("CGBI"), le_bytes(c(100000, 160, 161), 4L)))
  )
  for (override in overrides) {
    bad <- do.call(encode_bam_record, c(base, override))
    out <- samtools("view", fixture_bam(c(good[1:5], list(bad), good[6:10]),
                                        refs), check = FALSE)
    expect_true(attr(out, "status") != 0L, label = names(override))
    expect_length(out, 5)
  }
})
