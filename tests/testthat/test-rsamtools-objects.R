# Every part of a ScanBamParam (as `filter`) and of a BamFile (as `file`) is
# honoured by each function or refused with a message that names it.

skip_if_not_installed("Rsamtools")
bam <- system.file("extdata", "example.bam", package = "Nivostra")

saf <- data.frame(GeneID = c("g1", "g2"), Chr = c("chr1", "chr2"),
                  Start = c(1000, 2000), End = c(9000, 12000), Strand = "*")

# Each function as (file, filter, columns) -> result; `columns` are the
# argument values that `what` and `tag` stand for, where the function has them.
functions <- list(
  bam_mapq = function(file, filter, ...) bam_mapq(file, threads = 2, filter = filter),
  bam_fragment_sizes = function(file, filter, ...)
    bam_fragment_sizes(file, threads = 2, filter = filter),
  bam_count = function(file, filter, ...) bam_count(file, threads = 2, filter = filter),
  bam_count_features = function(file, filter, ...)
    bam_count_features(file, saf, as_se = FALSE, threads = 2, filter = filter),
  bam_coverage = function(file, filter, ...)
    bam_coverage(file, threads = 2, filter = filter),
  bam_coverage_bigwig = function(file, filter, ...) {
    out <- tempfile(fileext = ".bw")
    on.exit(unlink(out))
    bam_coverage_bigwig(file, out, threads = 2, filter = filter)
    readBin(out, "raw", file.size(out))
  },
  bam_read = function(file, filter, ...) bam_read(file, threads = 2, filter = filter, ...),
  bam_galignments = function(file, filter, ...)
    bam_galignments(file, threads = 2, filter = filter, ...),
  bam_galignment_pairs = function(file, filter, ...)
    bam_galignment_pairs(file, threads = 2, filter = filter, ...)
)
column_functions <- c("bam_read", "bam_galignments", "bam_galignment_pairs")
column_argument <- c(bam_read = "fields", bam_galignments = "mcols",
                     bam_galignment_pairs = "mcols")

same_result <- function(got, want, info) {
  if (is(got, "GAlignmentPairs") || is(got, "GAlignments")) {
    expect_identical(as.data.frame(got), as.data.frame(want), info = info)
  } else if (is(got, "DataFrame")) {
    expect_identical(as.data.frame(got), as.data.frame(want), info = info)
  } else {
    expect_identical(got, want, info = info)
  }
}

test_that("each part of a ScanBamParam is honoured or refused by name, by every function", {
  param <- Rsamtools::ScanBamParam
  flags <- Rsamtools::scanBamFlag
  # slot, the param, and per function either the filter and columns it stands
  # for ("honoured") or the words of its refusal
  cases <- list(
    list(slot = "flag", param = param(flag = flags(isDuplicate = FALSE)),
         same = list(filter = bam_filter(duplicate = FALSE))),
    list(slot = "mapqFilter", param = param(mapqFilter = 20),
         same = list(filter = bam_filter(min_mapq = 20))),
    list(slot = "what", param = param(what = c("flag", "mapq")),
         same = list(columns = c("flag", "mapq")), refused = "`what` (flag, mapq)",
         where = column_functions),
    list(slot = "tag", param = param(tag = c("NM", "AS")),
         same = list(tags = c("NM", "AS")), refused = "`tag` (NM, AS)",
         where = column_functions),
    list(slot = "which", param = param(which = GenomicRanges::GRanges("chr1:1-100")),
         refused = "`which` ranges", where = character()),
    list(slot = "tagFilter", param = param(tagFilter = list(NM = 0L)),
         refused = "tag filter", where = character()),
    list(slot = "simpleCigar", param = param(simpleCigar = TRUE),
         refused = "simpleCigar = TRUE", where = character()),
    list(slot = "reverseComplement", param = param(reverseComplement = TRUE),
         same = list(), refused = "reverseComplement = TRUE",
         where = setdiff(names(functions), column_functions))
  )
  for (case in cases) {
    for (name in names(functions)) {
      info <- paste(case$slot, name)
      f <- functions[[name]]
      honoured <- is.null(case$where) || name %in% case$where
      if (!honoured) {
        expect_error(f(bam, case$param), case$refused, fixed = TRUE, info = info)
        next
      }
      want_filter <- if (is.null(case$same$filter)) bam_filter() else case$same$filter
      columns <- list()
      if (name %in% column_functions) {
        if (!is.null(case$same$columns))
          columns[[column_argument[[name]]]] <- case$same$columns
        if (!is.null(case$same$tags)) columns$tags <- case$same$tags
      }
      want <- suppressWarnings(do.call(f, c(list(bam, want_filter), columns)))
      got <- suppressWarnings(f(bam, case$param))
      same_result(got, want, info)
    }
  }
})

test_that("`what` or `tag` given beside the argument they stand for is refused", {
  param <- Rsamtools::ScanBamParam(what = "mapq", tag = "NM")
  expect_error(bam_read(bam, fields = "qname", filter = param),
               "`what` and `fields` both choose columns", fixed = TRUE)
  expect_error(bam_galignments(bam, tags = "AS", filter = param),
               "`tag` and `tags` both choose columns", fixed = TRUE)
  # as_bam_filter() is asked for the record selection only
  expect_identical(as_bam_filter(param), bam_filter())
})

test_that("each part of a BamFile is honoured or refused by name, by every function", {
  bam_file <- Rsamtools::BamFile
  cases <- list(
    list(part = "yieldSize", file = bam_file(bam, yieldSize = 100),
         refused = "yieldSize = 100", where = setdiff(names(functions), column_functions)),
    list(part = "asMates", file = bam_file(bam, asMates = TRUE),
         refused = "asMates = TRUE", where = "bam_galignment_pairs"),
    list(part = "obeyQname", file = bam_file(bam, obeyQname = TRUE),
         refused = "obeyQname = TRUE", where = character()),
    list(part = "qnamePrefixEnd",
         file = bam_file(bam, asMates = TRUE, qnamePrefixEnd = "/"),
         refused = "qnamePrefixEnd = '/'", where = character()),
    list(part = "qnameSuffixStart",
         file = bam_file(bam, asMates = TRUE, qnameSuffixStart = "."),
         refused = "qnameSuffixStart = '.'", where = character())
  )
  for (case in cases) {
    for (name in names(functions)) {
      info <- paste(case$part, name)
      f <- functions[[name]]
      if (!name %in% case$where) {
        expect_error(f(case$file, bam_filter()), case$refused, fixed = TRUE, info = info)
        expect_error(f(Rsamtools::BamFileList(case$file), bam_filter()), case$refused,
                     fixed = TRUE, info = info)
        next
      }
      same_result(suppressWarnings(f(case$file, bam_filter())),
                  suppressWarnings(f(bam, bam_filter())), info)
    }
  }
})
