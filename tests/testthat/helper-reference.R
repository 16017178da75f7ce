# The reference FASTA of simulated alignments, for CRAM fixtures.

# The genome simulate_alignments() samples its reads from (the same draws,
# made first after the same seed), written as FASTA with its .fai index.
simulation_fasta <- function(seed = 1, refs = simulation_refs(),
                             path = fixture_path(".fa")) {
  refs <- as_refs(refs)
  set.seed(seed, kind = "Mersenne-Twister", normal.kind = "Inversion",
           sample.kind = "Rejection")
  genome <- lapply(refs$length, function(len) {
    sample(c("A", "C", "G", "T"), len, replace = TRUE)
  })
  write_fasta(path, refs$name, vapply(genome, paste, "", collapse = ""))
}

# Writes sequences as FASTA (60 bases a line) and indexes the file with
# samtools faidx.
write_fasta <- function(path, names, sequences) {
  lines <- unlist(Map(function(name, text) {
    starts <- seq(1L, nchar(text), by = 60L)
    c(paste0(">", name), substring(text, starts, pmin(starts + 59L, nchar(text))))
  }, names, sequences), use.names = FALSE)
  writeLines(lines, path)
  samtools("faidx", path)
  path
}

# The records of `fields` that end within their reference (htslib cannot
# decode a CRAM record whose CIGAR reaches beyond the reference), unmapped
# ones included.
within_references <- function(fields, refs = simulation_refs()) {
  refs <- as_refs(refs)
  span <- vapply(regmatches(fields$cigar, gregexpr("[0-9]+[MDN=X]", fields$cigar)),
                 function(ops) sum(as.numeric(sub("[MDN=X]$", "", ops))), 0)
  placed <- fields$refID >= 0
  end <- fields$pos + span
  keep <- !placed | end <= refs$length[pmax(fields$refID, 0) + 1]
  fields[keep, , drop = FALSE]
}
