# CRAM and SAM input: decoded by htslib into the records every engine
# reads, so each function must give what it gives for the BAM file samtools
# made them from.

# No cache or server of the machine may stand in for a missing reference.
local_reference_search <- function(env = parent.frame()) {
  old <- Sys.getenv(c("REF_PATH", "REF_CACHE"), unset = NA)
  Sys.setenv(REF_PATH = file.path(tempdir(), "no-ref-cache", "%s"))
  Sys.unsetenv("REF_CACHE")
  withr_defer <- function() {
    for (name in names(old)) {
      if (is.na(old[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old[name]))
    }
  }
  do.call(on.exit, list(substitute(withr_defer()), add = TRUE), envir = env)
}

make_cram <- function(bam, fasta, ...) {
  path <- fixture_path(".cram")
  samtools("view", "-C", "-T", fasta, ..., "-o", path, bam)
  path
}

cram_fixtures <- local({
  made <- NULL
  function() {
    if (!is.null(made)) return(made)
    seed <- 11
    refs <- simulation_refs()
    fields <- within_references(simulate_alignments(1500, seed, refs), refs)
    bam <- fixture_bam(fields, refs, header_text = simulation_header_text(refs))
    fasta <- simulation_fasta(seed)
    sam <- fixture_path(".sam")
    samtools("view", "-h", "-o", sam, bam)
    bgzipped_sam <- fixture_path(".sam.gz")
    samtools("view", "-h", "--output-fmt", "sam,level=6", "-o", bgzipped_sam, bam)
    # A CRAM file keeps the records less their =/X CIGAR operations (they
    # become M) and with MD and NM rebuilt: the BAM file samtools decodes
    # from it holds the same records.
    decoded <- function(cram) {
      path <- fixture_path()
      samtools("view", "-b", "-T", fasta, "-o", path, cram)
      path
    }
    made <<- list(bam = bam, fasta = fasta, decoded = decoded, inputs = list(
      "CRAM 3.0" = list(path = make_cram(bam, fasta, "--output-fmt-option", "version=3.0"),
                        reference = fasta),
      "CRAM 3.1" = list(path = make_cram(bam, fasta, "--output-fmt-option", "version=3.1"),
                        reference = fasta),
      "CRAM with the reference embedded" = list(
        path = make_cram(bam, fasta, "--output-fmt-option", "embed_ref=1"), reference = NULL),
      "SAM" = list(path = sam, reference = NULL),
      "bgzipped SAM" = list(path = bgzipped_sam, reference = NULL)))
    made
  }
})

# A record table without the file's path.
without_path <- function(table) {
  S4Vectors::metadata(table)$bam_file <- NULL
  table
}

# Feature counts without the sample name, which is the file's.
unname_sample <- function(counts) {
  colnames(counts) <- NULL
  names(attr(counts, "summary")) <- NULL
  counts
}

# The value of `expr` and the texts of its warnings.
with_warnings <- function(expr) {
  said <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    said <<- c(said, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = said)
}

# What each function gives (with its warnings), the input's path left out.
every_function <- function(path, reference, threads) {
  with_warnings(results_of_every_function(path, reference, threads))
}

results_of_every_function <- function(path, reference, threads) {
  regions <- c("chr1:1-20000", "chr2:5001-9000", "chrM:1-16569")
  features <- data.frame(GeneID = c("g1", "g1", "g2", "g3"),
                         Chr = c("chr1", "chr1", "chr2", "chrM"),
                         Start = c(1001, 9001, 2001, 1), End = c(5000, 15000, 12000, 8000),
                         Strand = c("+", "+", "-", "."), stringsAsFactors = FALSE)
  records <- without_path(bam_read(path, tags = c("NM", "AS", "XS", "XT", "RG"),
                                   include_unmapped = TRUE, reference = reference,
                                   threads = threads))
  bigwig <- tempfile(fileext = ".bw")
  on.exit(unlink(bigwig))
  bam_coverage_bigwig(path, bigwig, reference = reference, threads = threads)
  list(
    mapq = bam_mapq(path, reference = reference, threads = threads),
    sizes = bam_fragment_sizes(path, reference = reference, threads = threads),
    count = bam_count(path, reference = reference, threads = threads),
    per_region = bam_count(path, regions = regions, by = "region", reference = reference,
                           threads = threads),
    features = unname_sample(bam_count_features(path, features, as_se = FALSE,
                                                paired = TRUE, reference = reference,
                                                threads = threads)),
    records = records,
    compact = without_path(bam_read(path, compact = TRUE, regions = regions,
                                    reference = reference, threads = threads)),
    coverage = bam_coverage(path, reference = reference, threads = threads),
    fragments = bam_coverage(path, fragments = TRUE, strand = "+", reference = reference,
                             threads = threads),
    bigwig = readBin(bigwig, "raw", file.size(bigwig)),
    galignments = bam_galignments(path, use_names = TRUE, mcols = c("flag", "mapq", "isize"),
                                  tags = c("NM", "AS"), reference = reference,
                                  threads = threads),
    pairs = bam_galignment_pairs(path, regions = regions, reference = reference,
                                 threads = threads)
  )
}

test_that("CRAM 3.0, 3.1 and SAM give every function's BAM result at any thread count", {
  skip_without_samtools()
  local_reference_search()
  fixtures <- cram_fixtures()
  from_bam <- every_function(fixtures$bam, NULL, 1)
  for (kind in names(fixtures$inputs)) {
    input <- fixtures$inputs[[kind]]
    expected <- if (endsWith(input$path, ".cram")) {
      every_function(fixtures$decoded(input$path), NULL, 1)
    } else {
      from_bam
    }
    for (threads in c(1, 4)) {
      got <- every_function(input$path, input$reference, threads)
      where <- sprintf("%s, %d threads", kind, threads)
      expect_identical(got$warnings, expected$warnings, info = where)
      for (part in names(expected$value)) {
        expect_identical(got$value[[part]], expected$value[[part]],
                         info = paste0(where, ", ", part))
      }
    }
  }
})

test_that("several CRAM files take one reference for all or one each", {
  skip_without_samtools()
  local_reference_search()
  fixtures <- cram_fixtures()
  cram <- fixtures$inputs[["CRAM 3.1"]]$path
  count <- function(...) suppressWarnings(bam_count(...))
  expected <- count(c(a = fixtures$bam, b = fixtures$bam), threads = 2)
  expect_identical(count(c(a = cram, b = cram), reference = fixtures$fasta, threads = 4),
                   expected)
  expect_identical(count(c(a = cram, b = fixtures$bam),
                         reference = c(fixtures$fasta, fixtures$fasta), threads = 4),
                   expected)
  expect_error(bam_count(c(a = cram, b = cram, c = cram), reference = rep(fixtures$fasta, 2)),
               "`reference` must be NULL or the path of a FASTA file", class = "error")
  expect_error(bam_mapq(cram, reference = tempfile(fileext = ".fa")),
               "`reference` file '.*' does not exist")
  expect_error(bam_mapq(cram, reference = NA_character_), "`reference` must be NULL")
})

test_that("a missing, wrong or unindexed reference and a damaged CRAM name the file and the cause", {
  skip_without_samtools()
  local_reference_search()
  fixtures <- cram_fixtures()
  # Made with a copy of the reference that is then removed, so that the @SQ
  # UR fields lead nowhere.
  gone <- file.path(tempfile("gone-"), "ref.fa")
  dir.create(dirname(gone))
  file.copy(c(fixtures$fasta, paste0(fixtures$fasta, ".fai")), c(gone, paste0(gone, ".fai")))
  cram <- make_cram(fixtures$bam, gone)
  unlink(dirname(gone), recursive = TRUE)
  # Another sequence under the name chr1.
  set.seed(3)
  refs <- simulation_refs()
  genome <- readLines(fixtures$fasta)
  wrong <- write_fasta(fixture_path(".fa"), refs$name, c(
    paste(sample(c("A", "C", "G", "T"), refs$length[1], replace = TRUE), collapse = ""),
    vapply(refs$name[-1], function(name) {
      start <- which(genome == paste0(">", name))
      end <- c(which(startsWith(genome, ">")), length(genome) + 1L)
      end <- min(end[end > start]) - 1L
      paste(genome[(start + 1L):end], collapse = "")
    }, "")))
  unindexed <- fixture_path(".fa")
  file.copy(fixtures$fasta, unindexed)
  bytes <- readBin(cram, "raw", file.size(cram))
  truncated <- fixture_path(".cram")
  writeBin(bytes[seq_len((length(bytes) * 2) %/% 3)], truncated)
  damaged <- fixture_path(".cram")
  middle <- length(bytes) %/% 2
  bytes[middle] <- xor(bytes[middle], as.raw(0x5a))
  writeBin(bytes, damaged)

  cases <- list(
    list("no reference", cram, NULL, c("'chr1'", "reference = \"ref.fa\"")),
    list("another chr1", cram, wrong,
         c("Sequence 'chr1'", "does not match the file's @SQ M5", "reference = \"ref.fa\"")),
    list("no .fai", cram, unindexed, c("has no .fai index", "samtools faidx")),
    list("truncated", truncated, fixtures$fasta, "it is truncated"),
    list("damaged container", damaged, fixtures$fasta, "cannot decode the CRAM file")
  )
  for (case in cases) {
    for (threads in c(1, 4)) {
      err <- expect_error(suppressWarnings(
        bam_read(case[[2]], reference = case[[3]], threads = threads)),
        class = "nivostra_error", info = case[[1]])
      expect_identical(err$path, case[[2]], info = case[[1]])
      expect_match(conditionMessage(err), case[[2]], fixed = TRUE, info = case[[1]])
      for (part in case[[4]]) {
        expect_match(conditionMessage(err), part, fixed = TRUE, info = case[[1]])
      }
    }
  }
})

test_that("regions with a .crai index give what the whole decode gives", {
  skip_without_samtools()
  local_reference_search()
  fixtures <- cram_fixtures()
  whole <- fixtures$inputs[["CRAM 3.1"]]$path
  indexed <- fixture_path(".cram")
  file.copy(whole, indexed)
  samtools("index", indexed)
  expect_true(file.exists(paste0(indexed, ".crai")))
  regions <- c(a = "chr1:1-3000", b = "chr1:2500-9000", c = "chr1:30000-30100",
               d = "chr2:20000-31000", e = "chrM:100-200", f = "chr2:1-1")
  runs <- list(
    function(p, t) bam_count(p, regions = regions, by = "region", reference = fixtures$fasta,
                             threads = t),
    function(p, t) bam_count(p, regions = regions, reference = fixtures$fasta, threads = t),
    function(p, t) without_path(bam_read(p, regions = regions, region_label = TRUE,
                                         reference = fixtures$fasta, threads = t)),
    function(p, t) bam_galignments(p, regions = regions, reference = fixtures$fasta,
                                   threads = t),
    function(p, t) bam_galignment_pairs(p, regions = regions, reference = fixtures$fasta,
                                        threads = t))
  for (i in seq_along(runs)) {
    expected <- with_warnings(runs[[i]](whole, 1))
    for (threads in c(1, 4)) {
      expect_identical(with_warnings(runs[[i]](indexed, threads)), expected,
                       info = sprintf("run %d, %d threads", i, threads))
    }
  }
})

# The rows of a .crai as a numeric matrix of its six columns, and back.
read_crai_rows <- function(path) {
  con <- gzfile(path)
  on.exit(close(con))
  lines <- readLines(con)
  matrix(as.numeric(unlist(strsplit(lines, "\t"))), ncol = 6, byrow = TRUE)
}

write_crai_rows <- function(rows, path) {
  con <- gzfile(path, "w")
  writeLines(apply(rows, 1, function(r) paste(format(r, scientific = FALSE, trim = TRUE),
                                               collapse = "\t")), con)
  close(con)
}

test_that("a .crai is honoured as index and use_index say, and one that cannot be the file's is refused", {
  skip_without_samtools()
  local_reference_search()
  fixtures <- cram_fixtures()
  fasta <- fixtures$fasta
  cram <- make_cram(fixtures$bam, fasta, "--output-fmt-option", "seqs_per_slice=100")
  samtools("index", cram)
  crai <- paste0(cram, ".crai")
  good <- read_crai_rows(crai)
  other <- make_cram(fixtures$bam, fasta, "--output-fmt-option", "seqs_per_slice=150")
  samtools("index", other)
  region <- c("chr1:100-9000", "chr2:500-15000")
  count <- function(...) bam_count(cram, regions = region, by = "region", reference = fasta, ...)
  expected <- count(use_index = FALSE)
  # The oracle: samtools through the undamaged .crai.
  expect_identical(expected$count, vapply(region, function(r) {
    as.numeric(samtools("view", "-c", "-F", "4", "-T", fasta, cram, r))
  }, 0, USE.NAMES = FALSE))
  expect_identical(count(use_index = TRUE, threads = 4), expected)
  # Given as `index` from elsewhere, it is used; a missing one is named.
  elsewhere <- fixture_path(".crai")
  file.copy(crai, elsewhere)
  expect_identical(count(index = elsewhere, use_index = TRUE), expected)
  expect_error(count(index = paste0(elsewhere, ".none")), "CRAM index not found", fixed = TRUE)
  unlink(crai)
  expect_error(count(use_index = TRUE),
               "no CRAM index \\(\\.crai\\) found for .*\\.cram\\.crai'\\); make one with `samtools index`")
  write_crai_rows(good, crai)
  with_rows <- function(edit) function() write_crai_rows(edit(good), crai)
  damage <- list(
    first_reference_only = list(make = with_rows(function(r) r[r[, 1] == 0, , drop = FALSE]),
                                why = "has no row \\(rows left out"),
    offsets_far_out = list(make = with_rows(function(r) { r[, 4] <- r[, 4] + 900000; r }),
                           why = "where no container of records begins"),
    offsets_shifted = list(make = with_rows(function(r) { r[, 4] <- r[, 4] + 100; r }),
                           why = "where no container of records begins"),
    rows_of_another_cram = list(make = function() file.copy(paste0(other, ".crai"), crai,
                                                            overwrite = TRUE),
                                why = "no container of records begins|has no row|slice"),
    rows_out_of_order = list(make = with_rows(function(r) r[rev(seq_len(nrow(r))), ]),
                             why = "its rows are out of file order"),
    reference_past_the_header = list(make = with_rows(function(r) { r[1, 1] <- 7; r }),
                                     why = "names reference id 7, but the CRAM header has 3"),
    reference_of_another_container = list(make = with_rows(function(r) { r[1, 1] <- 1; r }),
                                          why = "gives reference id 1 to the container"),
    slice_moved = list(make = with_rows(function(r) { r[1, 5] <- r[1, 5] + 1; r }),
                       why = "where no slice begins"),
    slice_resized = list(make = with_rows(function(r) { r[1, 6] <- r[1, 6] + 1; r }),
                         why = "gives its slice"),
    positions_outside = list(make = with_rows(function(r) { r[1, 2] <- r[1, 2] + 1e6; r }),
                             why = "outside its container's"),
    not_a_crai = list(make = function() writeBin(as.raw(rep(7, 200)), crai),
                      why = "not a \\.crai row"),
    older = list(make = function() Sys.setFileTime(crai, file.mtime(cram) - 60),
                 why = "older than the CRAM file"))
  for (name in names(damage)) {
    write_crai_rows(good, crai)
    damage[[name]]$make()
    if (name != "older") Sys.setFileTime(crai, file.mtime(cram) + 60)
    for (threads in c(1L, 4L)) {
      info <- sprintf("%s, %d threads", name, threads)
      err <- tryCatch(count(use_index = TRUE, threads = threads), error = identity)
      expect_s3_class(err, "nivostra_error")
      expect_identical(err$path, crai, info = info)
      expect_match(conditionMessage(err), paste0("Unusable CRAM index: '", crai, "'"),
                   fixed = TRUE, info = info)
      expect_match(conditionMessage(err), damage[[name]]$why, info = info)
      expect_warning(result <- count(threads = threads),
                     paste0("CRAM index '", crai, "' not used: .*decoding the whole file instead"),
                     info = info)
      expect_identical(result, expected, info = info)
      # use_index = FALSE never opens it.
      expect_identical(count(use_index = FALSE, threads = threads), expected, info = info)
      # A function whose engine decodes every record judges it alike.
      expect_error(bam_coverage(cram, regions = region, reference = fasta, use_index = TRUE,
                                threads = threads),
                   paste0("Unusable CRAM index: '", crai, "'"), fixed = TRUE, info = info)
    }
  }
})

test_that("a CRAM file splits through its .crai into the one-call results", {
  skip_without_samtools()
  local_reference_search()
  fixtures <- cram_fixtures()
  indexed <- fixture_path(".cram")
  file.copy(fixtures$inputs[["CRAM 3.1"]]$path, indexed)
  samtools("index", indexed)
  genes <- data.frame(GeneID = c("x", "y"), Chr = c("chr1", "chr2"), Start = c(100, 5000),
                      End = c(20000, 25000), Strand = "*")
  calls <- list(
    count = function(...) bam_count(indexed, include_unmapped = TRUE, ...),
    coverage = function(...) bam_coverage(indexed, fragments = TRUE, ...),
    fragments = function(...) bam_count_features(indexed, genes, paired = TRUE, as_se = FALSE, ...)
  )
  for (name in names(calls)) {
    expect_identical(calls[[name]](reference = fixtures$fasta, threads = 2, split = 7000),
                     calls[[name]](reference = fixtures$fasta, threads = 2), info = name)
  }
})
