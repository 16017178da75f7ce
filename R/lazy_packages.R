# Loading Nivostra loads only what every function needs: Rcpp, cli and R's
# own packages. The Bioconductor packages that only some functions need
# (S4Vectors, IRanges, XVector, Biostrings, GenomeInfoDb, GenomicRanges,
# GenomicAlignments, BiocParallel) are loaded when such a function first
# runs, which registers their classes and methods then: most code reaches
# them through `pkg::`, which loads the namespace, and the functions below
# load those whose classes or C entry points are used by name. A script that
# only counts never pays for them.

# The default of every `BPPARAM`: BiocParallel's SerialParam(), made only
# when several files are read, so that BiocParallel is loaded only then.
SerialParam <- function(...) BiocParallel::SerialParam(...)

# The progress bars of the native side are cli's, reached through its C
# entry points: cli is loaded for the first call that may show one, not with
# the package (a worker or a batch job shows none, and starts sooner).
load_progress_bars <- function() {
  if (progress_wanted() && !isNamespaceLoaded("cli")) {
    load_packages("cli", "the progress bar")
    invisible(cli::cli_progress_bar)
  }
}

# Loads the namespaces of `packages`, or stops saying that `what` needs them.
load_packages <- function(packages, what) {
  for (package in packages) {
    if (!requireNamespace(package, quietly = TRUE)) {
      stop(sprintf("%s needs the %s package", what, package), call. = FALSE)
    }
  }
}

# The packages of the string-set columns (DNAStringSet, PhredQuality), which
# the native code builds through their C entry points.
load_string_set_packages <- function() {
  load_packages(c("IRanges", "XVector", "Biostrings"), "bam_read() with `seq` or `qual`")
  # R code never calls them, the native code builds their objects: naming
  # their constructors here is how R CMD check sees that they are used.
  invisible(list(XVector::subseq, Biostrings::DNAStringSet, Biostrings::PhredQuality))
}
