# Named SAM FLAG bits that bam_filter() accepts, in bit order.
flag_bits <- c(
  paired = 0x1L, proper_pair = 0x2L, unmapped = 0x4L, mate_unmapped = 0x8L,
  reverse = 0x10L, mate_reverse = 0x20L, first = 0x40L, second = 0x80L,
  secondary = 0x100L, qc_fail = 0x200L, duplicate = 0x400L,
  supplementary = 0x800L
)

#' Record filter for the BAM functions
#'
#' Builds the filter that every \code{bam_} function takes: a minimum mapping
#' quality plus one argument per SAM FLAG bit. Each flag argument is
#' \code{TRUE} (the bit must be set), \code{FALSE} (the bit must not be set)
#' or \code{NA} (either), so no bit masks are written by hand.
#'
#' @param min_mapq Records with a mapping quality below this are dropped.
#' @param paired,proper_pair,unmapped,mate_unmapped,reverse,mate_reverse,first,second,secondary,qc_fail,duplicate,supplementary
#'   \code{TRUE}, \code{FALSE} or \code{NA} for the FLAG bits 0x1 to 0x800.
#' @return An object of class \code{"nivostra_filter"}: a list with the
#'   integers \code{min_mapq}, \code{required_flags} and \code{excluded_flags}.
#' @examples
#' # primary, non-duplicate alignments with MAPQ of at least 20
#' bam_filter(min_mapq = 20, secondary = FALSE, supplementary = FALSE,
#'            duplicate = FALSE)
#' @export
bam_filter <- function(min_mapq = 0L, paired = NA, proper_pair = NA,
                       unmapped = NA, mate_unmapped = NA, reverse = NA,
                       mate_reverse = NA, first = NA, second = NA,
                       secondary = NA, qc_fail = NA, duplicate = NA,
                       supplementary = NA) {
  if (!is.numeric(min_mapq) || length(min_mapq) != 1L || is.na(min_mapq) ||
      min_mapq < 0 || min_mapq > 255 || min_mapq != round(min_mapq)) {
    stop("`min_mapq` must be a single whole number from 0 to 255", call. = FALSE)
  }
  values <- list(paired = paired, proper_pair = proper_pair,
                 unmapped = unmapped, mate_unmapped = mate_unmapped,
                 reverse = reverse, mate_reverse = mate_reverse,
                 first = first, second = second, secondary = secondary,
                 qc_fail = qc_fail, duplicate = duplicate,
                 supplementary = supplementary)
  required <- 0L
  excluded <- 0L
  for (name in names(values)) {
    value <- values[[name]]
    if (!is.logical(value) || length(value) != 1L) {
      stop(sprintf("`%s` must be TRUE, FALSE or NA", name), call. = FALSE)
    }
    if (isTRUE(value)) required <- bitwOr(required, flag_bits[[name]])
    if (isFALSE(value)) excluded <- bitwOr(excluded, flag_bits[[name]])
  }
  structure(list(min_mapq = as.integer(min_mapq), required_flags = required,
                 excluded_flags = excluded),
            class = "nivostra_filter")
}

#' @export
print.nivostra_filter <- function(x, ...) {
  describe <- function(mask) {
    set <- names(flag_bits)[bitwAnd(mask, flag_bits) != 0L]
    if (length(set) == 0L) "none" else paste(set, collapse = ", ")
  }
  cat("<nivostra_filter>\n")
  cat("  min_mapq: ", x$min_mapq, "\n", sep = "")
  cat("  required: ", describe(x$required_flags), "\n", sep = "")
  cat("  excluded: ", describe(x$excluded_flags), "\n", sep = "")
  invisible(x)
}
