# Track settings shared by bam_coverage() and bam_coverage_bigwig(): checked
# here, before any native code runs, and passed on as options of the
# request.

strand_choices <- c("both", "+", "-")
library_strand_choices <- c("none", "forward", "reverse")

check_track_options <- function(strand, library_strand, fragments, fragment_length,
                                normalize, bin_size, several_strands = FALSE) {
  if (!is.character(strand) || length(strand) < 1L || anyNA(strand) ||
      !all(strand %in% strand_choices) || anyDuplicated(strand)) {
    stop("`strand` must be \"both\", \"+\" or \"-\"",
         if (several_strands) " (or several of them, each once)", call. = FALSE)
  }
  if (!several_strands && length(strand) != 1L) {
    stop("`strand` must be a single value: \"both\", \"+\" or \"-\"", call. = FALSE)
  }
  if (!is.character(library_strand) || length(library_strand) != 1L ||
      !library_strand %in% library_strand_choices) {
    stop("`library_strand` must be \"none\", \"forward\" or \"reverse\"", call. = FALSE)
  }
  fragments <- check_flag(fragments, "fragments")
  if (!is.null(fragment_length)) {
    if (!is.numeric(fragment_length) || length(fragment_length) != 1L ||
        is.na(fragment_length) || fragment_length != round(fragment_length) ||
        fragment_length < 1 || fragment_length > .Machine$integer.max) {
      stop("`fragment_length` must be NULL or a single whole number of at least 1",
           call. = FALSE)
    }
    if (!fragments) {
      stop("`fragment_length` applies only with fragments = TRUE", call. = FALSE)
    }
  }
  scaling <- check_normalize(normalize)
  bin_size <- check_count(bin_size, "bin_size", 1, .Machine$integer.max)
  list(strand = strand, library_strand = library_strand, fragments = fragments,
       fragment_length = if (is.null(fragment_length)) 0L else as.integer(fragment_length),
       normalize = scaling$mode, factor = scaling$factor, bin_size = bin_size)
}

check_normalize <- function(normalize) {
  if (is.character(normalize) && length(normalize) == 1L &&
      normalize %in% c("none", "cpm")) {
    return(list(mode = normalize, factor = 1))
  }
  if (is.numeric(normalize) && length(normalize) == 1L && is.finite(normalize) &&
      normalize > 0) {
    return(list(mode = "factor", factor = as.double(normalize)))
  }
  stop("`normalize` must be \"none\", \"cpm\" or a single positive number", call. = FALSE)
}
