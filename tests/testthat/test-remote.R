# Files on a server (http through nginx, S3 through s3rver, faults through
# the fault server): every function must give on the URL exactly what it
# gives on the local file, and every fault must stop the call with its cause.

remote_fixtures <- local({
  made <- NULL
  function() {
    if (!is.null(made)) return(made)
    skip_without_samtools()
    seed <- 39
    refs <- simulation_refs()
    fields <- within_references(simulate_alignments(3000, seed, refs), refs)
    bam <- fixture_bam(fields, refs, header_text = simulation_header_text(refs))
    samtools("index", bam)
    fasta <- simulation_fasta(seed)
    cram <- fixture_path(".cram")
    samtools("view", "-C", "-T", fasta, "-o", cram, bam)
    samtools("index", cram)
    made <<- list(bam = bam, cram = cram, fasta = fasta,
                  files = c(bam, paste0(bam, ".bai"), cram, paste0(cram, ".crai")))
    made
  }
})

without_file_name <- function(result) {
  if (methods::is(result, "DataFrame")) S4Vectors::metadata(result)$bam_file <- NULL
  if (is.matrix(result)) {
    colnames(result) <- NULL
    names(attr(result, "summary")) <- NULL
  }
  result
}

remote_regions <- GenomicRanges::GRanges(c("chr1:2001-9000", "chr2:15001-31000", "chrM:100-200"))
remote_features <- data.frame(GeneID = c("gA", "gB", "gC"), Chr = c("chr1", "chr1", "chr2"),
                              Start = c(1001, 6001, 3001), End = c(5000, 9000, 20000),
                              Strand = c("+", "-", "+"), stringsAsFactors = FALSE)

# Each function on a file, at a thread count, with the reference of a CRAM file.
remote_calls <- list(
  mapq = function(f, t, ref) bam_mapq(f, threads = t, reference = ref),
  fragment_sizes = function(f, t, ref) bam_fragment_sizes(f, threads = t, reference = ref),
  count = function(f, t, ref) bam_count(f, threads = t, reference = ref),
  count_regions = function(f, t, ref) {
    bam_count(f, regions = remote_regions, by = "region", threads = t, reference = ref)
  },
  count_features = function(f, t, ref) {
    bam_count_features(f, remote_features, as_se = FALSE, threads = t, reference = ref)
  },
  coverage = function(f, t, ref) bam_coverage(f, threads = t, reference = ref),
  read_regions = function(f, t, ref) {
    bam_read(f, regions = remote_regions, threads = t, reference = ref)
  },
  galignments_regions = function(f, t, ref) {
    bam_galignments(f, regions = remote_regions, threads = t, reference = ref)
  },
  pairs = function(f, t, ref) bam_galignment_pairs(f, threads = t, reference = ref),
  depth = function(f, t, ref) bam_depth(f, threads = t, reference = ref),
  bigwig = function(f, t, ref) {
    out <- tempfile(fileext = ".bw")
    on.exit(unlink(out))
    bam_coverage_bigwig(f, out, threads = t, reference = ref)
    readBin(out, "raw", file.size(out))
  },
  write = function(f, t, ref) {
    out <- tempfile(fileext = ".bam")
    on.exit(unlink(c(out, paste0(out, ".bai"))))
    bam_write(f, out, regions = remote_regions, threads = t, reference = ref)
    bam_read(out)
  }
)

expect_remote_equals_local <- function(url_of, fx) {
  for (kind in c("bam", "cram")) {
    local <- fx[[kind]]
    url <- url_of(local)
    ref <- if (kind == "cram") fx$fasta else NULL
    for (name in names(remote_calls)) {
      expected <- without_file_name(remote_calls[[name]](local, 1, ref))
      for (threads in c(1, 4)) {
        expect_identical(without_file_name(remote_calls[[name]](url, threads, ref)), expected,
                         info = paste(kind, name, threads, "threads"))
      }
    }
  }
}

test_that("every function gives on an http URL what it gives on the local file", {
  base <- test_server("HTTP")
  cache <- local_index_cache()
  fx <- remote_fixtures()
  folder <- serve_files(fx$files)
  expect_remote_equals_local(function(p) sprintf("%s/%s/%s", base, folder, basename(p)), fx)
  # The BAM index was fetched once into the cache, never the working folder.
  expect_length(list.files(cache, pattern = "\\.bai$"), 1L)
  expect_false(any(grepl("\\.(bai|crai)$", list.files("."))))
})

test_that("every function gives on an S3 location what it gives on the local file", {
  host <- test_server("S3")
  local_s3_settings(host)
  cache <- local_index_cache()
  fx <- remote_fixtures()
  prefix <- upload_s3_files(fx$files)
  before <- list.files(".")
  expect_remote_equals_local(function(p) sprintf("s3+http://nivostra/%s/%s", prefix,
                                                  basename(p)), fx)
  expect_identical(list.files("."), before)
  # The BAM and CRAM indexes were fetched once each into the cache.
  expect_length(list.files(cache, pattern = "\\.(bai|crai)$"), 2L)
})

# The cached index of `url`, the remote copy of the fixture BAM, is used
# again while nothing changed; once `replace(bam)` has put another file and
# its index under the same names, the index is fetched again, never mixed.
expect_index_cache_follows_file <- function(url, fx, cache, replace) {
  count <- function(f) bam_count(f, regions = remote_regions, by = "region", use_index = TRUE)
  expect_identical(count(url), count(fx$bam))
  stamp <- list.files(cache, pattern = "identity$", full.names = TRUE)
  first <- readLines(stamp)
  expect_identical(count(url), count(fx$bam))
  expect_identical(readLines(stamp), first)
  other <- simulated_bam(1200, seed = 7)
  samtools("index", other)
  replace(other)
  expect_identical(count(url), count(other))
  expect_false(identical(readLines(stamp), first))
}

test_that("a remote BAM index is used again only while neither file changed", {
  base <- test_server("HTTP")
  cache <- local_index_cache()
  fx <- remote_fixtures()
  folder <- serve_files(fx$files[1:2])
  url <- sprintf("%s/%s/%s", base, folder, basename(fx$bam))
  served <- file.path(test_server_settings()$NIVOSTRA_TEST_WWW, folder, basename(fx$bam))
  expect_index_cache_follows_file(url, fx, cache, function(other) {
    file.copy(other, served, overwrite = TRUE)
    file.copy(paste0(other, ".bai"), paste0(served, ".bai"), overwrite = TRUE)
    Sys.setFileTime(c(served, paste0(served, ".bai")), Sys.time() + 3600)
  })
})

test_that("an S3 index is used again only while neither file changed", {
  host <- test_server("S3")
  local_s3_settings(host)
  cache <- local_index_cache()
  fx <- remote_fixtures()
  prefix <- upload_s3_files(fx$files[1:2])
  url <- sprintf("s3+http://nivostra/%s/%s", prefix, basename(fx$bam))
  expect_index_cache_follows_file(url, fx, cache, function(other) {
    for (suffix in c("", ".bai")) {
      target <- sprintf("http://%s/nivostra/%s/%s%s", host, prefix, basename(fx$bam), suffix)
      expect_identical(system2("curl", c("-s", "-f", "-o", "/dev/null", "-T",
                                         shQuote(paste0(other, suffix)), target)), 0L)
    }
  })
  # A missing object is named with its status before anything is read.
  expect_error(bam_mapq(paste0(url, ".missing")), "not found \\(HTTP 404\\)")
})

test_that("remote faults stop the call with the location and the cause", {
  base <- test_server("FAULT")
  fx <- remote_fixtures()
  folder <- serve_files(fx$bam)
  name <- basename(fx$bam)
  at <- function(mode) sprintf("%s/%s/%s/%s", base, mode, folder, name)
  withr_options <- options(Nivostra.remote_retries = 1L)
  on.exit(options(withr_options), add = TRUE)
  cases <- list(
    list("status/404", "not found \\(HTTP 404\\)"),
    list("status/403", "no permission to read .* \\(HTTP 403\\)"),
    list("status/503", "the server answered HTTP 503 2 times"),
    list("status/429", "the server answered HTTP 429 2 times"),
    list("noranges", "does not honour byte ranges"),
    list("drop", "connection to remote file .* was dropped after .* \\(after 2 tries\\)"),
    # The second call sees the changed file from its start: a truncated one.
    list("change", "changed while it was read|EOF bit corrupt"))
  for (case in cases) {
    url <- at(case[[1]])
    for (threads in c(1, 4)) {
      message <- tryCatch({
        bam_mapq(url, threads = threads)
        "no error"
      }, error = conditionMessage)
      expect_match(message, case[[2]], info = case[[1]])
      expect_match(message, url, fixed = TRUE, info = case[[1]])
    }
  }
  # A busy server that recovers within the retries gives the whole result.
  expect_identical(bam_mapq(at("flaky/1/503")), bam_mapq(fx$bam))
})

test_that("faults in the middle of a read are retried, time out or stop the call", {
  base <- test_server("FAULT")
  fx <- remote_fixtures()
  folder <- serve_files(fx$bam)
  name <- basename(fx$bam)
  # Byte `middle` is read after the file's start and end, which opening reads.
  middle <- file.size(fx$bam) %/% 2
  at <- function(kind) sprintf("%s/at/%d/%s/%s/%s", base, middle, kind, folder, name)
  old <- options(Nivostra.remote_retries = 2L, Nivostra.remote_timeout = 1)
  on.exit(options(old), add = TRUE)
  expected <- list(mapq = bam_mapq(fx$bam), coverage = bam_coverage(fx$bam))
  for (threads in c(1, 4)) {
    # A busy server or a dropped connection that recovers within the retries
    # gives the whole result.
    for (kind in c("busy1", "drop1")) {
      # A fresh query for each call: the fault server counts requests by
      # path and query.
      url <- paste0(at(kind), "?try=", basename(tempfile("")))
      expect_identical(bam_mapq(url, threads = threads), expected$mapq, info = kind)
    }
    cases <- list(drop = "was dropped after .* \\(after 3 tries\\)",
                  stall = "timeout: remote file .* sent nothing for 1 s",
                  change = "changed while it was read")
    for (kind in names(cases)) {
      for (call in list(bam_mapq, bam_coverage)) {
        message <- tryCatch({
          call(at(kind), threads = threads)
          "no error"
        }, error = conditionMessage)
        expect_match(message, cases[[kind]], info = kind)
        expect_match(message, at(kind), fixed = TRUE, info = kind)
      }
    }
  }
  options(Nivostra.remote_timeout = 0)
  expect_error(bam_mapq(at("busy1")), "Nivostra.remote_timeout must be a number")
  options(Nivostra.remote_timeout = 1, Nivostra.remote_retries = -1)
  expect_error(bam_mapq(at("busy1")), "Nivostra.remote_retries must be a whole number")
})

test_that("a remote file that changes between the start and the end of a call gives no result", {
  base <- test_server("FAULT")
  fx <- remote_fixtures()
  folder <- serve_files(fx$bam)
  url <- sprintf("%s/ok/%s/%s", base, folder, basename(fx$bam))
  checked <- Nivostra:::check_remote_file(url)
  attr(checked, "remote_identity")[["etag"]] <- "\"an older version\""
  expect_error(Nivostra:::stop_if_remote_changed(checked), "changed while it was read")
  expect_silent(Nivostra:::stop_if_remote_changed(Nivostra:::check_remote_file(url)))
})

test_that("credentials in a location never reach a message or a condition", {
  base <- test_server("FAULT")
  url <- sub("://", "://someone:secret@", paste0(base, "/status/404/x.bam?signature=s3cr3t"))
  condition <- tryCatch(bam_mapq(url), error = identity)
  expect_false(grepl("secret|s3cr3t", conditionMessage(condition)))
  expect_match(conditionMessage(condition), "***@127.0.0.1", fixed = TRUE)
  expect_identical(Nivostra:::redact_location("s3://bucket/key.bam"), "s3://bucket/key.bam")
  expect_identical(Nivostra:::redact_location("/data/a@b.bam"), "/data/a@b.bam")
})
