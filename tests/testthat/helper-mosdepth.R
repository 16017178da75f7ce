# mosdepth as the oracle of bam_depth(): runs it on a BAM file (indexing a
# copy when the file has no index) and reads its text outputs back.

mosdepth_path <- function() Sys.which("mosdepth")[[1]]

skip_without_mosdepth <- function() {
  if (!nzchar(mosdepth_path())) skip("mosdepth is not installed (Debian package mosdepth)")
}

# A path to `bam` with a .bai beside it: the file itself, or an indexed copy.
indexed_bam <- function(bam) {
  if (file.exists(paste0(bam, ".bai")) || file.exists(sub("\\.bam$", ".bai", bam))) return(bam)
  copy <- tempfile("nivostra-", fileext = ".bam")
  file.copy(bam, copy)
  samtools("index", copy)
  copy
}

read_tsv <- function(path, header = FALSE, comment = "") {
  if (!file.exists(path) || file.size(path) == 0) return(NULL)
  con <- if (grepl("\\.gz$", path)) gzfile(path) else path
  utils::read.table(con, sep = "\t", header = header, comment.char = comment,
                    quote = "", stringsAsFactors = FALSE, check.names = FALSE)
}

# mosdepth's outputs for `bam` with the given arguments (without -n, which
# is always added); `env` sets environment variables for the run.
run_mosdepth <- function(bam, args = character(), env = character()) {
  prefix <- tempfile("mosdepth-")
  out <- system2(mosdepth_path(), c("-n", args, prefix, indexed_bam(bam)),
                 stdout = TRUE, stderr = TRUE, env = env)
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("mosdepth failed: ", paste(out, collapse = "\n"))
  file <- function(suffix) paste0(prefix, suffix)
  summary <- read_tsv(file(".mosdepth.summary.txt"), header = TRUE)
  dist_names <- c("chrom", "depth", "proportion")
  dist <- function(suffix) {
    rows <- read_tsv(file(suffix))
    if (!is.null(rows)) names(rows) <- dist_names
    rows
  }
  list(summary = summary,
       global = dist(".mosdepth.global.dist.txt"),
       region = dist(".mosdepth.region.dist.txt"),
       regions = read_tsv(file(".regions.bed.gz")),
       thresholds = read_tsv(file(".thresholds.bed.gz"), comment = "#"),
       quantized = read_tsv(file(".quantized.bed.gz")))
}

# mosdepth prints means and proportions with two decimals.
expect_two_decimals <- function(ours, theirs, what) {
  expect_equal(length(ours), length(theirs), info = what)
  expect_true(all(abs(ours - theirs) <= 0.005 + 1e-9), info = what)
}

expect_like_mosdepth <- function(ours, theirs, what) {
  s <- ours$summary
  expect_identical(s$chrom, theirs$summary$chrom, info = what)
  expect_equal(s$length, as.numeric(theirs$summary$length), info = what)
  expect_equal(s$bases, as.numeric(theirs$summary$bases), info = what)
  expect_equal(s$min, as.numeric(theirs$summary$min), info = what)
  expect_equal(s$max, as.numeric(theirs$summary$max), info = what)
  expect_two_decimals(s$mean, theirs$summary$mean, paste(what, "summary means"))
  for (scope in c("global", "region")) {
    expected <- theirs[[scope]]
    got <- ours$distribution[ours$distribution$scope == scope, ]
    if (is.null(expected)) {
      expect_equal(nrow(got), 0L, info = what)
      next
    }
    # mosdepth 0.3.3 sometimes leaves out the top depths of a reference,
    # whose shares print as 0.00: rows it lacks must be such rows.
    key <- paste(got$chrom, got$depth)
    theirs_key <- paste(expected$chrom, expected$depth)
    expect_true(all(theirs_key %in% key), info = paste(what, scope))
    expect_true(all(got$proportion[!key %in% theirs_key] < 0.005), info = paste(what, scope))
    both <- match(theirs_key, key)
    expect_two_decimals(got$proportion[both], expected$proportion, paste(what, scope, "dist"))
  }
  if (!is.null(theirs$regions)) {
    # mosdepth writes the regions of a BED file sorted by position.
    r <- ours$regions
    r <- r[order(as.integer(GenomicRanges::seqnames(r)), IRanges::start(r))]
    expect_identical(as.character(GenomicRanges::seqnames(r)), theirs$regions[[1]], info = what)
    expect_equal(IRanges::start(r) - 1, theirs$regions[[2]], info = what)
    expect_equal(IRanges::end(r), theirs$regions[[3]], info = what)
    value <- S4Vectors::mcols(r)[[ncol(S4Vectors::mcols(r))]]
    expect_two_decimals(value, theirs$regions[[ncol(theirs$regions)]],
                        paste(what, "region values"))
  }
  if (!is.null(theirs$thresholds)) {
    t <- ours$thresholds
    t <- t[order(as.integer(GenomicRanges::seqnames(t)), IRanges::start(t))]
    columns <- as.data.frame(S4Vectors::mcols(t))
    counts <- as.matrix(columns[, grepl("X$", names(columns))])
    expect_equal(unname(counts), unname(as.matrix(theirs$thresholds[, -(1:4)])), info = what)
  }
  if (!is.null(theirs$quantized) || !is.null(ours$quantized)) {
    q <- ours$quantized
    expected <- theirs$quantized
    if (is.null(expected)) expected <- data.frame(character(), numeric(), numeric(), character())
    expect_identical(as.character(GenomicRanges::seqnames(q)), expected[[1]], info = what)
    expect_equal(IRanges::start(q) - 1, as.numeric(expected[[2]]), info = what)
    expect_equal(IRanges::end(q), as.numeric(expected[[3]]), info = what)
    expect_identical(q$label, expected[[4]], info = what)
  }
}

mosdepth_filter <- function() bam_filter(secondary = FALSE, qc_fail = FALSE, duplicate = FALSE)
