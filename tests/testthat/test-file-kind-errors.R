# Failures name what the file is (BAM, CRAM or SAM) and give their cause
# once, without system text that has nothing to do with the failure.

kind_fixtures <- local({
  made <- NULL
  function() {
    if (!is.null(made)) return(made)
    refs <- simulation_refs()
    fields <- within_references(simulate_alignments(400, 5, refs), refs)
    bam <- fixture_bam(fields, refs, header_text = simulation_header_text(refs))
    fasta <- simulation_fasta(5)
    cram <- fixture_path(".cram")
    samtools("view", "-C", "-T", fasta, "-o", cram, bam)
    set.seed(8)
    wrong <- write_fasta(fixture_path(".fa"), refs$name, vapply(refs$length, function(n) {
      paste(sample(c("A", "C", "G", "T"), n, replace = TRUE), collapse = "")
    }, ""))
    made <<- list(bam = bam, cram = cram, fasta = fasta, wrong = wrong)
    made
  }
})

failure_of <- function(expr) {
  err <- tryCatch(suppressWarnings(expr), error = identity)
  expect_s3_class(err, "nivostra_error")
  err
}

test_that("CRAM and SAM failures say CRAM or SAM, and their cause once", {
  skip_without_samtools()
  f <- kind_fixtures()
  bytes <- readBin(f$cram, "raw", file.size(f$cram))
  # The file definition of a CRAM file, then bytes that are none of it.
  starts_like_cram <- fixture_path(".cram")
  set.seed(2)
  writeBin(c(bytes[1:26], as.raw(sample(0:255, 400, replace = TRUE))), starts_like_cram)
  only_magic <- fixture_path(".cram")
  writeBin(charToRaw("CRAM"), only_magic)
  bad_sam <- fixture_path(".sam")
  writeLines(c("@SQ\tSN:c1\tLN:100", "r1\t0\tc1\t1\t30\t4M\t*\t0\t0\tACGT\tIIII",
               "r2\tnot-a-flag\tc1"), bad_sam)
  cases <- list(
    list("wrong reference", function(t) bam_read(f$cram, reference = f$wrong, threads = t),
         f$cram, "CRAM decoding failed while reading alignments",
         "does not match the file's @SQ M5"),
    list("starts like CRAM", function(t) bam_count(starts_like_cram, threads = t),
         starts_like_cram, "Failed to open CRAM file", "starts as a CRAM file does"),
    list("only the magic", function(t) bam_mapq(only_magic, threads = t),
         only_magic, "Failed to open CRAM file", "starts as a CRAM file does"),
    list("damaged SAM", function(t) bam_count(bad_sam, threads = t),
         bad_sam, "SAM decoding failed while counting alignments", "cannot parse the SAM text")
  )
  for (case in cases) {
    for (threads in c(1, 4)) {
      info <- paste(case[[1]], threads, "threads")
      err <- failure_of(case[[2]](threads))
      message <- conditionMessage(err)
      expect_identical(err$path, case[[3]], info = info)
      expect_true(startsWith(message, sprintf("%s: '%s'", case[[4]], case[[3]])), info = info)
      expect_length(grep(case[[5]], err$diagnostics, fixed = TRUE), 1L)
      # Nothing of BAM, of a generic decompression line, or of errno.
      expect_false(grepl("BAM|decompression", message), info = info)
      expect_false(grepl("\\((Success|Invalid argument)\\)", message), info = info)
    }
  }
})

test_that("BAM files keep their fixed messages", {
  skip_without_samtools()
  f <- kind_fixtures()
  bytes <- readBin(f$bam, "raw", file.size(f$bam))
  truncated <- fixture_path()
  writeBin(bytes[seq_len(length(bytes) %/% 2)], truncated)
  err <- failure_of(bam_count(truncated))
  expect_true(startsWith(conditionMessage(err), sprintf("Failed to open BAM file: '%s'", truncated)))
})
