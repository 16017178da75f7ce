# Damage is never a normal result: each kind of damaged file gets an error
# (or, for header oddities that leave every record readable, a warning) and
# never a quietly shortened count.

damage_refs <- data.frame(name = c("chr1", "chr2"), length = c(100000, 60000))
damage_fields <- simulate_alignments(3000, 21, damage_refs)

# The encoded records with the block_size of record `which` changed by
# `delta` (modulo 2^32).
records_with_block_size <- function(which, delta) {
  records <- encode_bam_records(damage_fields, damage_refs)
  k <- switch(which, first = 1L, middle = length(records) %/% 2L, last = length(records))
  size <- le_value(records[[k]], 1, 4L)
  records[[k]][1:4] <- le_bytes((size + delta) %% 2^32, 4L)
  records
}

# A file of small blocks (so that block boundaries fall inside records),
# then rewritten with `edit` applied to its list of whole blocks (the final
# end-of-file block left out of the list and put back after).
with_blocks <- function(path, edit) {
  write_bam_file(path, damage_refs, damage_fields, block_payload = 3000)
  table <- bgzf_block_table(path)
  bytes <- readBin(path, "raw", file.size(path))
  blocks <- lapply(seq_len(nrow(table) - 1L), function(b)
    bytes[table$offset[b] + seq_len(table$size[b])])
  writeBin(c(unlist(edit(blocks)), bgzf_eof), path)
  invisible(path)
}

# The ISIZE field of a middle block set to 0; its deflate data stays.
with_isize_zero <- function(path) {
  write_bam_file(path, damage_refs, damage_fields, block_payload = 3000)
  row <- block_row(path, nrow(bgzf_block_table(path)) %/% 2L)
  patch_file(path, row$offset + row$size - 4 + 0:3, as.raw(c(0, 0, 0, 0)))
}

# A BAM whose header is `refs` and whose records all lie on reference 0 or,
# for `beyond` of them, on a reference id past the header's list.
with_header <- function(path, refs, beyond = 0L) {
  fields <- simulate_alignments(200, 3, damage_refs[1, ])
  records <- encode_bam_records(fields, damage_refs[1, ])
  for (k in seq_len(beyond)) records[[k]][5:8] <- le_bytes(nrow(refs) + 2, 4L)
  write_bam_file(path, refs, records)
}

damaged_files <- list(
  list(name = "ISIZE 0 on a block with deflate data", make = with_isize_zero,
       kind = "error", cause = "inflate\\(\\) fail|CRC fail"),
  list(name = "block_size + 1 at the first record", kind = "error",
       cause = "larger than a whole fill|Invalid read",
       make = function(p) write_bam_file(p, damage_refs, records_with_block_size("first", 1))),
  list(name = "block_size + 1 at a middle record", kind = "error",
       cause = "larger than a whole fill|Invalid read",
       make = function(p) write_bam_file(p, damage_refs, records_with_block_size("middle", 1))),
  list(name = "block_size + 1 at the last record", kind = "error",
       cause = "stopped at compressed offset [0-9]+ inside a record",
       make = function(p) write_bam_file(p, damage_refs, records_with_block_size("last", 1))),
  list(name = "block_size - 1 at a middle record", kind = "error",
       cause = "stopped at compressed offset [0-9]+ inside a record",
       make = function(p) write_bam_file(p, damage_refs, records_with_block_size("middle", -1))),
  list(name = "block_size + 2^31 - 1 at the first record", kind = "error",
       cause = "larger than a whole fill|Invalid read",
       make = function(p) write_bam_file(p, damage_refs,
                                         records_with_block_size("first", 2^31 - 1))),
  list(name = "block_size + 2^31 - 1 at a middle record", kind = "error",
       cause = "larger than a whole fill|Invalid read",
       make = function(p) write_bam_file(p, damage_refs,
                                         records_with_block_size("middle", 2^31 - 1))),
  list(name = "block_size + 2^31 - 1 at the last record", kind = "error",
       cause = "larger than a whole fill|Invalid read",
       make = function(p) write_bam_file(p, damage_refs,
                                         records_with_block_size("last", 2^31 - 1))),
  list(name = "a dropped block", kind = "error",
       cause = "larger than a whole fill|inside a record|Invalid read",
       make = function(p) with_blocks(p, function(b) b[-(length(b) %/% 2L)])),
  list(name = "a doubled block", kind = "error",
       cause = "larger than a whole fill|inside a record|Invalid read",
       make = function(p) with_blocks(p, function(b) {
         k <- length(b) %/% 2L
         c(b[seq_len(k)], b[k], b[-seq_len(k)])
       })),
  list(name = "refIDs beyond the header", kind = "warning",
       pattern = "outside the header", make = function(p) with_header(p, damage_refs, beyond = 7L)),
  list(name = "duplicate reference names", kind = "warning",
       pattern = "names must be unique",
       make = function(p) with_header(p, data.frame(name = c("chr1", "chr2", "chr2"),
                                                    length = c(100000, 500, 600)))),
  list(name = "a reference length of 2^31", kind = "warning",
       pattern = "2\\^31|2147483648",
       make = function(p) with_header(p, data.frame(name = c("chr1", "big"),
                                                    length = c(100000, 2^31))))
)

full_counts <- function() {
  bam_count(fixture_bam(damage_fields, damage_refs), include_unmapped = TRUE)$count
}

# The result of bam_count on the file (or its error), with the warnings.
count_with_warnings <- function(path, threads) {
  warnings <- character()
  capture.output(result <- withCallingHandlers(
    tryCatch(bam_count(path, include_unmapped = TRUE, threads = threads), error = identity),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }))
  list(result = result, warnings = warnings)
}

for (case in damaged_files) {
  test_that(paste("damaged file:", case$name), {
    path <- fixture_path()
    on.exit(unlink(path))
    case$make(path)
    for (threads in c(1L, 4L)) {
      got <- count_with_warnings(path, threads)
      result <- got$result
      info <- sprintf("%s, %d threads", case$name, threads)
      if (case$kind == "error") {
        expect_s3_class(result, "nivostra_error")
        if (!inherits(result, "error")) next
        expect_true(startsWith(conditionMessage(result),
                               "BAM decompression failed while counting alignments"), info = info)
        expect_identical(result$path, path, info = info)
        expect_true(any(grepl(case$cause, result$diagnostics)), info = info)
      } else {
        expect_true(is.data.frame(result), info = info)
        expect_length(got$warnings, 1L)
        expect_match(got$warnings, case$pattern, info = info)
      }
    }
  })
}

test_that("duplicate reference names stop the bigWig export before any file is opened", {
  path <- fixture_path()
  with_header(path, data.frame(name = c("chr1", "chr2", "chr2"), length = c(100000, 500, 600)))
  out <- tempfile(fileext = ".bw")
  result <- tryCatch(suppressWarnings(bam_coverage_bigwig(path, out)), error = identity)
  expect_s3_class(result, "nivostra_error")
  expect_match(conditionMessage(result), "Reference names repeat in the BAM header")
  expect_false(file.exists(out))
  expect_identical(list.files(dirname(out), pattern = basename(out), all.files = TRUE),
                   character())
})
