# Makes inst/extdata/example.bam, the small BAM file shipped with the package,
# from simulated alignments written by the tests' BAM writer. Sources the
# writer directly, so the package need not be installed.
#
#   Rscript tools/make_example_bam.R

script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
root <- if (length(script)) dirname(dirname(normalizePath(script))) else "."
source(file.path(root, "tests", "testthat", "helper-bam-writer.R"))
source(file.path(root, "tests", "testthat", "helper-simulate.R"))

refs <- simulation_refs()
# Every read within its reference, so that no function warns on the example.
fields <- simulate_alignments(n = 4000, seed = 2024, refs = refs, sort = TRUE,
                              overhang = FALSE)
out <- file.path(root, "inst", "extdata", "example.bam")
layout <- write_bam_file(out, refs, fields,
                         header_text = simulation_header_text(refs))
cat(sprintf("wrote %s: %d records, %d BGZF blocks, %.0f bytes\n", out,
            nrow(fields), nrow(layout$blocks) + 1L, file.size(out)))
