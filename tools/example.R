# What the package computes from the BAM file it ships.
library(Nivostra)
bam <- system.file("extdata", "example.bam", package = "Nivostra")
cat("File:", bam, "\n")
cat("Threads available:", bam_threads()$max_threads, "\n\n")

cat("MAPQ distribution of primary alignments:\n")
print(bam_mapq(bam, filter = bam_filter(secondary = FALSE, supplementary = FALSE)))

cat("\nFragment sizes of first mates in proper pairs (first rows):\n")
print(head(bam_fragment_sizes(bam, filter = bam_filter(first = TRUE, proper_pair = TRUE))))

cat("\nReads per reference, with the unmapped row:\n")
print(bam_count(bam, include_unmapped = TRUE))

cat("\nReads in two regions:\n")
print(bam_count(bam, regions = c("chr1:1-10000", "chr2:5000-15000")))

cat("\nThe first records with two tags:\n")
print(head(bam_read(bam, tags = c("NM", "AS"))))

cat("\nCompact sequences decoded:\n")
# A packed sequence needs its stored length: that of its qualities.
compact <- bam_read(bam, fields = c("seq", "qual"), compact = TRUE)
print(head(bam_decode_seq(compact$seq, lengths(compact$qual)), 3))

cat("\nCoverage as run-length vectors:\n")
print(bam_coverage(bam))

out <- tempfile(fileext = ".bw")
bam_coverage_bigwig(bam, out)
cat("\nCoverage written to bigWig:", out, "(", file.size(out), "bytes )\n")
