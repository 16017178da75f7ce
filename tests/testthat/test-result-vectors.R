# Read names and string tags come back as character vectors whose R strings
# are made on first access; other columns stay in library memory. They must
# behave exactly like ordinary vectors.

pending <- function(x) .Call(`_Nivostra_is_lazy_pending_cpp`, x)

lazy_fixture <- function() {
  path <- simulated_bam(300, seed = 7)
  fields <- attr(path, "fields")
  list(path = path, names = fields$qname[bitwAnd(fields$flag, 4L) == 0L])
}

test_that("read names are made only when asked for, and equal the stored ones", {
  fixture <- lazy_fixture()
  x <- bam_read(fixture$path, fields = "qname", threads = 3)$qname
  expect_true(pending(x))
  expect_identical(length(x), length(fixture$names))
  expect_identical(x[c(3, 1, 3)], fixture$names[c(3, 1, 3)])
  expect_true(pending(x))
  plain <- fixture$names
  # Each operation reads the vector its own way: by element, through the
  # whole data pointer, or as a copy.
  cases <- list(
    identical = function(v) identical(v, plain),
    unique = function(v) unique(v),
    match = function(v) match(rev(plain), v),
    sort = function(v) sort(v),
    table = function(v) as.vector(table(v)),
    nchar = function(v) nchar(v),
    paste = function(v) paste0(v, "/1"),
    any_na = function(v) anyNA(v),
    serialised = function(v) unserialize(serialize(v, NULL)),
    assigned = function(v) { v[2] <- "changed"; v[is.na(v)] <- "x"; v },
    copy_then_grow = function(v) c(v, "last")
  )
  for (name in names(cases)) {
    fresh <- bam_read(fixture$path, fields = "qname", threads = 3)$qname
    expect_identical(cases[[name]](fresh), cases[[name]](plain), info = name)
  }
  expect_identical(x, plain)
  expect_false(pending(x))
})

test_that("assignment and copies leave the other vectors alone", {
  fixture <- lazy_fixture()
  x <- bam_read(fixture$path, fields = "qname", threads = 2)$qname
  y <- x
  y[1] <- NA
  expect_true(is.na(y[1]))
  expect_identical(x[1], fixture$names[1])
  expect_identical(y[-1], fixture$names[-1])
  expect_true(anyNA(y))
  expect_identical(x, fixture$names)
})

test_that("lazy vectors survive garbage collections between accesses", {
  fixture <- lazy_fixture()
  x <- bam_read(fixture$path, fields = "qname", threads = 2)$qname
  gctorture(TRUE)
  first <- c(x[1], x[2], x[length(x)])
  x[3] <- "set"
  gctorture(FALSE)
  expect_identical(first, fixture$names[c(1, 2, length(fixture$names))])
  expect_identical(x[-3], fixture$names[-3])
  expect_identical(x[3], "set")
})

test_that("missing string tags become NA without making the other strings", {
  path <- fixture_bam(list(
    encode_bam_record(qname = "a", refID = 0, pos = 1, cigar = "4M", seq = "ACGT",
                      tags = list("ZZ:Z" = "one")),
    encode_bam_record(qname = "b", refID = 0, pos = 2, cigar = "4M", seq = "ACGT"),
    encode_bam_record(qname = "c", refID = 0, pos = 3, cigar = "4M", seq = "ACGT",
                      tags = list("ZZ:Z" = ""))))
  got <- bam_read(path, fields = "qname", tags = "ZZ", threads = 2)
  expect_true(pending(got$ZZ))
  expect_identical(got$ZZ, c("one", NA, ""))
  expect_identical(got$qname, c("a", "b", "c"))
  # A plain vector gets the same treatment.
  sentinel <- "\001"
  expect_identical(.Call(`_Nivostra_na_where_equal_cpp`, c("a", sentinel, NA), sentinel),
                   c("a", NA, NA))
})

test_that("GAlignments names stay lazy and equal readGAlignments' names", {
  skip_if_not_installed("GenomicAlignments")
  fixture <- lazy_fixture()
  ours <- suppressWarnings(bam_galignments(fixture$path, use_names = TRUE, threads = 3))
  expect_true(pending(names(ours)))
  theirs <- suppressWarnings(GenomicAlignments::readGAlignments(fixture$path,
                                                                use.names = TRUE))
  expect_identical(names(ours), names(theirs))
  expect_identical(ours, theirs)
})

# Integer columns, sequences and qualities stay in the library's memory and
# CIGARs are codes into a dictionary; R code must see ordinary vectors.
test_that("columns held in library memory read, change and serialise as plain ones", {
  fixture <- lazy_fixture()
  table <- bam_read(fixture$path, fields = c("pos", "mapq", "cigar", "seq", "qual"),
                    threads = 3)
  plain <- lapply(as.list(table), function(column) {
    if (is(column, "XStringSet")) as.character(column) else column[seq_along(column)]
  })
  saved <- tempfile(fileext = ".rds")
  saveRDS(table, saved)
  again <- readRDS(saved)
  for (name in c("pos", "mapq", "cigar")) {
    column <- table[[name]]
    expect_identical(unserialize(serialize(column, NULL)), plain[[name]], info = name)
    expect_identical(again[[name]], plain[[name]], info = name)
    changed <- column
    changed[2] <- changed[1]
    expect_identical(changed[-2], plain[[name]][-2], info = name)
    expect_identical(changed[2], plain[[name]][1], info = name)
    expect_identical(column, plain[[name]], info = name)
  }
  expect_identical(as.character(again$seq), plain$seq)
  expect_identical(as.character(again$qual), plain$qual)
  long <- nchar(plain$seq) >= 4
  expect_gt(sum(long), 100)
  expect_identical(as.character(Biostrings::subseq(table$seq[long], 2, 4)),
                   substr(plain$seq[long], 2, 4))
  expect_identical(as.vector(table(table$cigar)), as.vector(table(plain$cigar)))
  expect_identical(sum(table$pos), sum(plain$pos))
  gctorture(TRUE)
  first <- table$cigar[1:3]
  gctorture(FALSE)
  expect_identical(first, plain$cigar[1:3])
})
