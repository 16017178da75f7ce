# Pileup speed and memory: bam_pileup() against Rsamtools' pileup() (its
# depth cap raised so that it caps nothing), samtools mpileup (output to
# /dev/null) and bam_coverage() of the same regions, on a paired-end file:
# 1,000 gene-like regions of 30 kb (30 Mb in all) and one whole chromosome.
#
#   R_LIBS=<library with Nivostra> Rscript bench/bench_pileup.R [threads...]
#       [--bam=path] [--chromosome=chr5] [--peers=TRUE]
#
# Every measurement runs in a fresh process under /usr/bin/time, so its peak
# RSS is its own; "above R" subtracts the RSS of R with the packages loaded.
# bam_pileup() counts overlapping mates once (its default) and twice (as
# Rsamtools); samtools mpileup detects overlaps as it does by default.

script_dir <- local({
  file_arg <- grep("^--file=", commandArgs(), value = TRUE)
  if (length(file_arg)) dirname(normalizePath(sub("^--file=", "", file_arg[1]))) else "bench"
})
source(file.path(script_dir, "bench_common.R"))
thread_counts <- bench_thread_counts(c(1L, 8L))
bam <- bench_bam(script_dir)
chromosome <- bench_option("chromosome", "chr5")
peers <- as.logical(bench_option("peers", "TRUE"))
stopifnot(nzchar(Sys.which("samtools")))

work <- tempfile("bench-pileup-")
dir.create(work)
on.exit(unlink(work, recursive = TRUE))

# 1,000 regions of 30 kb, evenly spread over the references of 1 Mb or more.
sq <- grep("^@SQ", system2("samtools", c("view", "-H", shQuote(bam)), stdout = TRUE),
           value = TRUE)
refs <- data.frame(name = sub(".*\tSN:([^\t]*).*", "\\1", sq),
                   length = as.numeric(sub(".*\tLN:([0-9]*).*", "\\1", sq)))
refs <- refs[refs$length >= 1e6, ]
offsets <- c(0, cumsum(refs$length))
at <- round(seq(0, sum(refs$length) - 30000, length.out = 1000))
which_ref <- findInterval(at, offsets)
start <- pmin(at - offsets[which_ref] + 1, refs$length[which_ref] - 29999)
regions <- data.frame(seqnames = refs$name[which_ref], start = start, end = start + 29999)
regions_file <- file.path(work, "regions.rds")
saveRDS(regions, regions_file)
bed <- file.path(work, "regions.bed")
write.table(data.frame(regions$seqnames, as.integer(regions$start - 1), as.integer(regions$end)),
            bed, sep = "\t",
            quote = FALSE, row.names = FALSE, col.names = FALSE)
chromosome_length <- refs$length[refs$name == chromosome]

# One R process: loads the packages, records the RSS, runs `call`, prints
# the wall and CPU seconds of the call, the RSS before it (MB) and the rows.
r_run <- function(call) {
  script <- file.path(work, "run.R")
  writeLines(c(
    "suppressMessages({library(Nivostra); library(Rsamtools); library(GenomicRanges)})",
    sprintf("bam <- '%s'; regions <- readRDS('%s')", bam, regions_file),
    sprintf("chromosome <- '%s'; chromosome_length <- %.0f", chromosome, chromosome_length),
    "gr <- GRanges(regions$seqnames, IRanges(regions$start, regions$end))",
    "status <- readLines('/proc/self/status')",
    "rss0 <- as.numeric(gsub('[^0-9]', '', grep('^VmRSS', status, value = TRUE))) / 1024",
    "t0 <- proc.time()",
    sprintf("res <- %s", call),
    "t <- proc.time() - t0",
    "rows <- if (is.data.frame(res) || methods::is(res, 'DataFrame')) nrow(res) else NA",
    "size <- as.numeric(utils::object.size(res)) / 2^20",
    "cat(t[['elapsed']], t[['user.self']] + t[['sys.self']] + t[['user.child']] + t[['sys.child']], rss0, rows, size, '\\n')"),
    script)
  run <- bench_timed("Rscript", script)
  v <- as.numeric(strsplit(trimws(run$out), " +")[[1]])
  list(wall = v[1], cpu = v[2], rss = run$rss, above_r = run$rss - v[3], rows = v[4],
       result_mb = v[5])
}

tool_run <- function(command, args) {
  run <- bench_timed("sh", c("-c", paste(command, paste(shQuote(args), collapse = " "),
                                         "> /dev/null")))
  list(wall = run$wall, cpu = run$cpu, rss = run$rss, above_r = NA, rows = NA, result_mb = NA)
}

cases <- list(
  regions = list(where = "regions = gr", which = "ScanBamParam(which = gr)",
                 samtools = c("-l", bed)),
  chromosome = list(where = "regions = chromosome",
                    which = "ScanBamParam(which = GRanges(chromosome, IRanges(1, chromosome_length)))",
                    samtools = c("-r", chromosome)))

rows <- list()
add <- function(case, tool, threads, run) {
  rows[[length(rows) + 1L]] <<- data.frame(case = case, tool = tool, threads = threads,
                                           wall = run$wall, cpu = run$cpu,
                                           rss_mb = round(run$rss), above_r_mb = round(run$above_r),
                                           result_mb = round(run$result_mb), rows = run$rows)
  print(rows[[length(rows)]])
}
for (name in names(cases)) {
  case <- cases[[name]]
  for (threads in thread_counts) {
    add(name, "bam_pileup once", threads,
        r_run(sprintf("bam_pileup(bam, %s, threads = %d)", case$where, threads)))
    add(name, "bam_pileup twice", threads,
        r_run(sprintf("bam_pileup(bam, %s, overlapping_mates = 'twice', threads = %d)",
                      case$where, threads)))
    add(name, "bam_coverage", threads,
        r_run(sprintf("bam_coverage(bam, %s, threads = %d)", case$where, threads)))
  }
  if (peers) {
    add(name, "samtools mpileup", 1L,
        tool_run("samtools", c("mpileup", "-B", "-Q", "13", "-q", "0", "-d", "0", "-A",
                               case$samtools, bam)))
    add(name, "Rsamtools pileup", 1L,
        r_run(sprintf("pileup(bam, scanBamParam = %s, pileupParam = PileupParam(max_depth = 1e6))",
                      case$which)))
  }
}
table <- do.call(rbind, rows)
cat("\nLoad:", system("uptime", intern = TRUE), "\n\n")
print(table, row.names = FALSE)
