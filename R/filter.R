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
#' @param flag \code{NULL}, or the value of \code{Rsamtools::scanBamFlag()}
#'   (an integer vector \code{c(keep0 = , keep1 = )}), whose conditions are
#'   added to those of the flag arguments, so an existing Rsamtools filter
#'   carries over. A bit that would be both required and excluded is an
#'   error.
#' @return An object of class \code{"nivostra_filter"}: a list with the
#'   integers \code{min_mapq}, \code{required_flags} and \code{excluded_flags}.
#' @examples
#' # primary, non-duplicate alignments with MAPQ of at least 20
#' bam_filter(min_mapq = 20, secondary = FALSE, supplementary = FALSE,
#'            duplicate = FALSE)
#' if (requireNamespace("Rsamtools", quietly = TRUE)) {
#'   # the same, from an Rsamtools flag
#'   bam_filter(min_mapq = 20, flag = Rsamtools::scanBamFlag(
#'     isSecondaryAlignment = FALSE, isSupplementaryAlignment = FALSE,
#'     isDuplicate = FALSE))
#' }
#' @seealso \code{\link{as_bam_filter}} for Rsamtools' \code{ScanBamParam}.
#' @export
bam_filter <- function(min_mapq = 0L, paired = NA, proper_pair = NA,
                       unmapped = NA, mate_unmapped = NA, reverse = NA,
                       mate_reverse = NA, first = NA, second = NA,
                       secondary = NA, qc_fail = NA, duplicate = NA,
                       supplementary = NA, flag = NULL) {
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
  if (!is.null(flag)) {
    masks <- scan_bam_flag_masks(flag)
    required <- bitwOr(required, masks[["required"]])
    excluded <- bitwOr(excluded, masks[["excluded"]])
  }
  contradictory <- names(flag_bits)[bitwAnd(bitwAnd(required, excluded), flag_bits) != 0L]
  if (length(contradictory) > 0L) {
    stop(sprintf("the filter both requires and excludes the FLAG bit(s) %s",
                 paste(contradictory, collapse = ", ")), call. = FALSE)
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

# The bits a scanBamFlag() value requires (absent from keep0: a record with
# the bit unset is not kept) and excludes (absent from keep1).
scan_bam_flag_masks <- function(flag) {
  all_bits <- bitwOr(0L, sum(flag_bits))
  if (!is.numeric(flag) || length(flag) != 2L || anyNA(flag) ||
      !identical(names(flag), c("keep0", "keep1")) || any(flag < 0) ||
      any(flag != round(flag)) || any(flag > all_bits)) {
    stop("`flag` must be a value of Rsamtools::scanBamFlag()", call. = FALSE)
  }
  flag <- as.integer(flag)
  c(required = bitwAnd(bitwNot(flag[[1L]]), all_bits),
    excluded = bitwAnd(bitwNot(flag[[2L]]), all_bits))
}

#' Record filter from an Rsamtools filter
#'
#' Turns the record selection of Rsamtools into a \code{\link{bam_filter}}:
#' the value of \code{scanBamFlag()}, or a \code{ScanBamParam}, whose flag
#' and MAPQ filter (\code{mapqFilter}) are taken. The selection a filter
#' cannot hold is refused rather than dropped: a \code{ScanBamParam} with
#' \code{which} ranges (give them to \code{bam_count()} as \code{regions}),
#' a tag filter or \code{simpleCigar = TRUE}. What a \code{ScanBamParam}
#' asks to return (\code{what}, \code{tag}) does not select records and is
#' left out here. The \code{filter} argument of the \code{bam_} functions
#' takes these objects too and converts them with this function; there
#' \code{what} and \code{tag} choose the columns of \code{bam_read()}
#' (as \code{fields} and \code{tags}), \code{bam_galignments()} and
#' \code{bam_galignment_pairs()} (as \code{mcols} and \code{tags}), and
#' are refused by the functions that return no record columns, as is
#' \code{reverseComplement = TRUE} by those that return sequences. Of a
#' \code{BamFile} given as \code{file}, the path and index are used;
#' \code{asMates = TRUE} only by \code{bam_galignment_pairs()}, which
#' pairs mates anyway; \code{obeyQname = TRUE} is refused, and so are
#' \code{qnamePrefixEnd} and \code{qnameSuffixStart} with \code{asMates}.
#'
#' @param x A \code{scanBamFlag()} value, a \code{ScanBamParam}, or a
#'   filter made by \code{bam_filter()} (returned as it is).
#' @return An object of class \code{"nivostra_filter"}.
#' @seealso \code{\link{bam_filter}}
#' @examples
#' if (requireNamespace("Rsamtools", quietly = TRUE)) {
#'   param <- Rsamtools::ScanBamParam(
#'     flag = Rsamtools::scanBamFlag(isDuplicate = FALSE, isUnmappedQuery = FALSE),
#'     mapqFilter = 20)
#'   as_bam_filter(param)
#'   bam <- system.file("extdata", "example.bam", package = "Nivostra")
#'   bam_mapq(bam, threads = 2, filter = param)
#' }
#' @export
as_bam_filter <- function(x) {
  if (inherits(x, "nivostra_filter")) return(x)
  if (methods::is(x, "ScanBamParam")) return(scan_bam_param_filter(x))
  if (is.numeric(x) && identical(names(x), c("keep0", "keep1"))) {
    return(bam_filter(flag = x))
  }
  stop("`x` must be a scanBamFlag() value, a ScanBamParam or a ",
       "filter made by bam_filter()", call. = FALSE)
}

# The functions that take `regions`.
region_functions <- c("bam_count", "bam_read", "bam_galignments", "bam_galignment_pairs")

# `caller` is the name of the bam_ function whose `filter` this is, if known.
scan_bam_param_filter <- function(param, caller = NULL) {
  if (length(Rsamtools::bamWhich(param)) > 0L) {
    hint <- if (is.null(caller)) {
      sprintf("give them as `regions` to %s() or %s()",
              paste(region_functions[-4L], collapse = "(), "), region_functions[4L])
    } else if (caller %in% region_functions) {
      sprintf("give them to %s() as `regions`", caller)
    } else {
      sprintf("%s() takes no regions", caller)
    }
    stop(sprintf("the ScanBamParam has `which` ranges, which a filter cannot hold; %s",
                 hint), call. = FALSE)
  }
  if (length(Rsamtools::bamTagFilter(param)) > 0L) {
    stop("the ScanBamParam has a tag filter, which a filter cannot hold",
         call. = FALSE)
  }
  if (isTRUE(Rsamtools::bamSimpleCigar(param))) {
    stop("the ScanBamParam has simpleCigar = TRUE, which a filter cannot hold",
         call. = FALSE)
  }
  refuse_param_columns(param, caller)
  mapq <- Rsamtools::bamMapqFilter(param)
  bam_filter(min_mapq = if (is.na(mapq)) 0L else mapq,
             flag = Rsamtools::bamFlag(param, asInteger = TRUE))
}
