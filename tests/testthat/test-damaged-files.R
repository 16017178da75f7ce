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

# The encoded records with the middle one encoded from its fields and the
# columns of `changes` (field overrides, tags, trailing bytes).
records_with_middle <- function(...) {
  records <- encode_bam_records(damage_fields, damage_refs)
  k <- length(records) %/% 2L
  fields <- damage_fields[k, ]
  changes <- list(...)
  for (name in names(changes)) {
    value <- changes[[name]]
    fields[[name]] <- if (is.list(value) || length(value) != 1L) list(value) else value
  }
  records[[k]] <- encode_bam_records(fields, damage_refs)[[1]]
  records
}

# A record rule broken by the middle record: an error naming the rule.
record_rule_case <- function(name, rule, ...) {
  records <- records_with_middle(...)
  list(name = name, kind = "error", cause = paste0("^BAM record at compressed offset [0-9]+: ", rule),
       make = function(p) write_bam_file(p, damage_refs, records, block_payload = 3000))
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
       cause = "larger than a whole fill|BAM record at compressed offset [0-9]+: ",
       make = function(p) write_bam_file(p, damage_refs, records_with_block_size("first", 1))),
  list(name = "block_size + 1 at a middle record", kind = "error",
       cause = "larger than a whole fill|BAM record at compressed offset [0-9]+: ",
       make = function(p) write_bam_file(p, damage_refs, records_with_block_size("middle", 1))),
  list(name = "block_size + 1 at the last record", kind = "error",
       cause = "stopped at compressed offset [0-9]+ inside a record",
       make = function(p) write_bam_file(p, damage_refs, records_with_block_size("last", 1))),
  list(name = "block_size - 1 at a middle record", kind = "error",
       cause = "stopped at compressed offset [0-9]+ inside a record|BAM record at compressed offset [0-9]+: ",
       make = function(p) write_bam_file(p, damage_refs, records_with_block_size("middle", -1))),
  list(name = "block_size + 2^31 - 1 at the first record", kind = "error",
       cause = "larger than a whole fill|BAM record at compressed offset [0-9]+: ",
       make = function(p) write_bam_file(p, damage_refs,
                                         records_with_block_size("first", 2^31 - 1))),
  list(name = "block_size + 2^31 - 1 at a middle record", kind = "error",
       cause = "larger than a whole fill|BAM record at compressed offset [0-9]+: ",
       make = function(p) write_bam_file(p, damage_refs,
                                         records_with_block_size("middle", 2^31 - 1))),
  list(name = "block_size + 2^31 - 1 at the last record", kind = "error",
       cause = "larger than a whole fill|BAM record at compressed offset [0-9]+: ",
       make = function(p) write_bam_file(p, damage_refs,
                                         records_with_block_size("last", 2^31 - 1))),
  list(name = "a dropped block", kind = "error",
       cause = "larger than a whole fill|inside a record|BAM record at compressed offset [0-9]+: ",
       make = function(p) with_blocks(p, function(b) b[-(length(b) %/% 2L)])),
  list(name = "a doubled block", kind = "error",
       cause = "larger than a whole fill|inside a record|BAM record at compressed offset [0-9]+: ",
       make = function(p) with_blocks(p, function(b) {
         k <- length(b) %/% 2L
         c(b[seq_len(k)], b[k], b[-seq_len(k)])
       })),
  record_rule_case("l_read_name 0", "read name length \\(l_read_name\\) is 0", l_read_name = 0),
  record_rule_case("a read name without its NUL", "read name is not NUL-terminated",
                   l_read_name = nchar(damage_fields$qname[nrow(damage_fields) %/% 2L])),
  record_rule_case("l_seq 100 made 1", "CIGAR query length 100 differs from the sequence length 1",
                   l_seq = 1),
  record_rule_case("n_cigar_op made 0", "", n_cigar_op = 0),
  record_rule_case("an unknown tag type", "tag 'XY' has the unknown type 'q'",
                   tags = list(c(charToRaw("XYq"), as.raw(1:4)))),
  record_rule_case("a tag cut by the end of the record",
                   "tag 'XY' of type 'i' runs past the end of the record",
                   trailing = c(charToRaw("XYi"), as.raw(1))),
  record_rule_case("an H tag without its NUL", "tag 'XH' of type 'H' runs past the end",
                   trailing = charToRaw("XHH1AE9")),
  record_rule_case("a mate reference id one past the header's",
                   "mate reference index \\(next_refID\\) 2 is outside the header's 2 references",
                   next_refID = 2),
  record_rule_case("a mate reference id of 7 in a file of 2 references",
                   "mate reference index \\(next_refID\\) 7 is outside the header's 2 references",
                   next_refID = 7),
  record_rule_case("a mate reference id below -1",
                   "mate reference index \\(next_refID\\) -2 is outside the header's 2 references",
                   next_refID = -2),
  list(name = "refIDs beyond the header", kind = "warning",
       pattern = "outside the header", make = function(p) with_header(p, damage_refs, beyond = 7L)),
  list(name = "duplicate reference names", kind = "warning",
       pattern = "names must be unique",
       make = function(p) with_header(p, data.frame(name = c("chr1", "chr2", "chr2"),
                                                    length = c(100000, 500, 600)))),
  list(name = "a reference length of 2^31", kind = "warning",
       pattern = "2\\^31|2147483648",
       make = function(p) with_header(p, data.frame(name = c("chr1", "big"),
                                                    length = c(100000, 2^31)))),
  list(name = "a reference length of 0", kind = "warning",
       pattern = "1 reference has a length of 0, which BAM does not allow \\(the first is 'none'\\)",
       make = function(p) with_header(p, data.frame(name = c("chr1", "none"),
                                                    length = c(100000, 0)))),
  list(name = "a reference shorter than its records", kind = "warning",
       pattern = "^[0-9]+ records lie beyond the end of their reference as the BAM header gives",
       make = function(p) with_header(p, data.frame(name = "chr1", length = 100)))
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
    first <- NULL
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
        expect_false(any(grepl("Please debug", result$diagnostics)), info = info)
        # The lines name the damage, not how the threads met it.
        if (is.null(first)) first <- result$diagnostics
        expect_identical(result$diagnostics, first, info = info)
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

test_that("records beyond their reference's end are warned of by every function", {
  path <- fixture_path()
  on.exit(unlink(path))
  short <- data.frame(name = "chr1", length = 2000)
  fields <- simulate_alignments(200, 3, damage_refs[1, ])
  write_bam_file(path, short, encode_bam_records(fields, damage_refs[1, ]))
  beyond <- sum(fields$refID == 0 & fields$pos + 100 > 2000 & fields$pos >= 0)
  expect_gt(beyond, 0L)
  calls <- list(
    mapq = function(t) bam_mapq(path, threads = t),
    fragment_sizes = function(t) bam_fragment_sizes(path, threads = t),
    read = function(t) bam_read(path, threads = t),
    count = function(t) bam_count(path, threads = t),
    coverage = function(t) bam_coverage(path, threads = t))
  for (name in names(calls)) for (threads in c(1L, 4L)) {
    expect_warning(calls[[name]](threads),
                   "^[0-9]+ records lie beyond the end of their reference as the BAM header",
                   info = name)
  }
  # Coverage keeps what lies within the reference: the full file's coverage
  # of the first 2000 bases.
  full <- fixture_bam(fields, damage_refs[1, ])
  on.exit(unlink(full), add = TRUE)
  within <- suppressWarnings(bam_coverage(path, threads = 4))$chr1
  expect_identical(length(within), 2000L)
  whole <- suppressWarnings(bam_coverage(full))$chr1
  expect_identical(as.integer(within), as.integer(whole[1:2000]))
  expect_gt(sum(as.integer(within)), 0)
})

test_that("a reference of length 0 stops the bigWig export", {
  path <- fixture_path()
  with_header(path, data.frame(name = c("chr1", "none"), length = c(100000, 0)))
  out <- tempfile(fileext = ".bw")
  result <- tryCatch(bam_coverage_bigwig(path, out), error = identity)
  expect_s3_class(result, "nivostra_error")
  expect_match(conditionMessage(result),
               "Reference 'none' has a length of 0 in the BAM header; a bigWig file cannot",
               fixed = TRUE)
  expect_false(file.exists(out))
})

test_that("a mate reference id out of range fails every function, as samtools fails on it", {
  path <- fixture_path()
  on.exit(unlink(path))
  records <- records_with_middle(next_refID = 7)
  write_bam_file(path, damage_refs, records, block_payload = 3000)
  if (nzchar(Sys.which("samtools"))) {
    status <- suppressWarnings(system2("samtools", c("view", "-c", path), stdout = FALSE,
                                       stderr = FALSE))
    expect_false(identical(status, 0L))
  }
  calls <- list(
    mapq = function(t) bam_mapq(path, threads = t),
    read = function(t) bam_read(path, threads = t),
    galignment_pairs = function(t) bam_galignment_pairs(path, threads = t),
    coverage = function(t) bam_coverage(path, threads = t))
  for (name in names(calls)) for (threads in c(1L, 4L)) {
    err <- tryCatch(calls[[name]](threads), error = identity)
    info <- sprintf("%s, %d threads", name, threads)
    expect_s3_class(err, "nivostra_error")
    expect_true(any(grepl(paste0("^BAM record at compressed offset [0-9]+: mate reference ",
                                 "index \\(next_refID\\) 7"), err$diagnostics)), info = info)
  }
})

test_that("every warning of the bigWig export comes before the file is put in place", {
  refs_bam <- function(refs, beyond = 0L) function(p) with_header(p, refs, beyond)
  plain <- function(p) write_bam_file(p, damage_refs, damage_fields, block_payload = 3000)
  with_bad_index <- function(p) {
    plain(p)
    writeBin(as.raw(rep(7, 200)), paste0(p, ".bai"))
    Sys.setFileTime(paste0(p, ".bai"), file.mtime(p) + 60)
  }
  cases <- list(
    list(name = "records beyond their reference", make = refs_bam(data.frame(name = "chr1",
                                                                             length = 100)),
         pattern = "records lie beyond the end of their reference"),
    list(name = "refIDs outside the header", make = refs_bam(damage_refs, beyond = 7L),
         pattern = "outside the header"),
    list(name = "a reference length of 2^31", pattern = "2\\^31",
         make = refs_bam(data.frame(name = c("chr1", "big"), length = c(100000, 2^31)))),
    list(name = "counts per million of nothing", make = plain,
         args = list(normalize = "cpm", filter = bam_filter(first = TRUE, second = TRUE)),
         pattern = "no record passes the filter"),
    list(name = "an index that cannot be used", make = with_bad_index,
         args = list(regions = c("chr1:1-50000", "chr2:1-100")),
         pattern = "BAM index '.*' not used"))
  old <- charToRaw("the old file")
  for (case in cases) {
    path <- fixture_path()
    case$make(path)
    dir <- tempfile("export-")
    dir.create(dir)
    out <- file.path(dir, "out.bw")
    export <- function(threads) do.call(bam_coverage_bigwig, c(list(path, out, overwrite = TRUE,
                                                                     threads = threads),
                                                                case$args))
    for (threads in c(1L, 4L)) {
      info <- sprintf("%s, %d threads", case$name, threads)
      # Turned into an error by warn = 2 or by a handler: the old file stays
      # and the temporary goes.
      writeBin(old, out)
      err <- local({
        op <- options(warn = 2)
        on.exit(options(op))
        tryCatch(export(threads), error = identity)
      })
      expect_true(inherits(err, "error"), info = info)
      if (!inherits(err, "error")) next
      expect_match(conditionMessage(err), "(converted from warning)", fixed = TRUE, info = info)
      expect_match(conditionMessage(err), case$pattern, info = info)
      expect_identical(readBin(out, "raw", 100), old, info = info)
      expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "out.bw", info = info)
      err <- tryCatch(withCallingHandlers(export(threads), warning = function(w) stop("refused")),
                      error = identity)
      expect_identical(conditionMessage(err), "refused", info = info)
      expect_identical(readBin(out, "raw", 100), old, info = info)
      expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), "out.bw", info = info)
      # Left a warning, the file is replaced.
      expect_warning(export(threads), case$pattern, info = info)
      expect_false(identical(readBin(out, "raw", 100), old), info = info)
    }
    unlink(c(dir, path, paste0(path, ".bai")), recursive = TRUE)
  }
})

test_that("a reference length beyond R's integers is warned of in the package's words only", {
  path <- fixture_path()
  on.exit(unlink(path))
  with_header(path, data.frame(name = c("chr1", "huge"), length = c(100000, 2^32 - 5)))
  calls <- list(read = function(t) bam_read(path, threads = t),
                galignments = function(t) bam_galignments(path, threads = t),
                pairs = function(t) bam_galignment_pairs(path, threads = t),
                count = function(t) bam_count(path, threads = t))
  for (name in names(calls)) for (threads in c(1L, 4L)) {
    said <- character()
    result <- withCallingHandlers(calls[[name]](threads), warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    info <- sprintf("%s, %d threads", name, threads)
    expect_identical(said, paste("BAM header: 1 reference has a length of 2^31 or more, which",
                                 "BAM does not allow (the first is 'huge', of length 4294967291)"),
                     info = info)
  }
  expect_identical(unname(GenomeInfoDb::seqlengths(bam_galignments(path)))[2],
                   NA_integer_) |> suppressWarnings()
})
