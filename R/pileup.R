#' Per-position base counts (a pileup) of a BAM, CRAM or SAM file
#'
#' Counts, at every reference position, the reads that show each base, a
#' deletion or an insertion, per strand, as \code{Rsamtools::pileup()} does,
#' in one parallel pass over a coordinate-sorted file. The parameters of
#' \code{Rsamtools::PileupParam()} are taken under their names and, but for
#' \code{max_depth} (no cap here), with its defaults; with
#' \code{overlapping_mates = "twice"} and \code{filter = bam_filter()} the long
#' result is identical to \code{pileup()}'s with the same parameters.
#'
#' A file not sorted by coordinate is read with \code{regions} only (else
#' the call stops with an error): its counts are then kept for the regions'
#' positions until the whole file is read, so memory grows with the regions'
#' total length (64 bytes a position, times the bins when binned), not with the
#' genome.
#' Overlapping mates are matched by name, whichever comes first; a mate
#' whose partner has not come yet waits in memory. \code{max_depth}, which
#' caps reads in coordinate order, needs a sorted file.
#'
#' @section What is counted:
#' Each read shows, at the reference positions of its M, = and X operations,
#' its base there; at the positions of a deletion (D) a \code{"-"}; and, with
#' \code{include_insertions}, a \code{"+"} at the position before an
#' insertion (I), once for consecutive insertions, whatever their bases and
#' qualities, but not for an insertion before the read's first aligned or
#' deleted base. Bases whose quality is below \code{min_base_quality} are
#' left out, and so are deletions whose next base in the read is (a deletion
#' at a read's end passes); \code{ignore_query_Ns} leaves out the read's N
#' bases. Reference skips (N) show nothing. A missing quality string
#' (\code{*}) counts as quality 255.
#'
#' Two documented departures from Rsamtools, which fails on such reads:
#' records stored without a sequence (SEQ \code{*}) add no counts at all, and
#' IUPAC codes other than N in a read (R, Y, ...) count as N.
#'
#' \code{max_depth} caps the reads as Rsamtools' cap does: a read that starts
#' where the read before it (in file order) started is left out when more
#' than \code{max_depth} reads taken so far cover that position (reads below
#' \code{min_mapq} take their place too); the first read at each position is
#' always taken. A capped call reads its records in one thread.
#'
#' \code{min_nucleotide_depth} leaves out, at each position, the bases (and
#' \code{"-"}, \code{"+"}) seen by fewer reads, both strands together;
#' \code{min_minor_allele_depth} above 0 then leaves out the positions whose
#' second most frequent base is seen by fewer reads.
#'
#' \code{left_bins} or \code{query_bins} (at most one) bin each count by the
#' base's place in its read, as \code{cut()} bins, with right-closed bins
#' between the break points: \code{left_bins} count from the read's left
#' end as stored (1 for its first base, soft clips included), \code{query_bins}
#' from its 5' end (the other end for reverse-strand reads). Break points
#' that are all negative (or \code{-Inf}) count from the other end, -1 being
#' the last base. Deletions take the place of the next base; insertions that
#' of the position before them. Counts outside every bin are left out.
#'
#' @section Overlapping mates:
#' With \code{overlapping_mates = "once"} (the default), where the two mates
#' of a pair align a base to the same reference position, that position
#' counts once, as samtools' overlap detection counts it: the same base
#' counts once, from the mate that comes first in the file, with the two
#' base qualities added up (at most 200); different bases count the one of
#' higher quality (the first mate's on a tie), its quality cut to 4/5. Then
#' \code{min_base_quality} applies to that quality. Mates are the two
#' primary records of a name that are properly paired (FLAG 0x1 and 0x2),
#' their mate mapped on the same reference. Deletions and insertions of both
#' mates count. With \code{"twice"} each mate counts on its own, as
#' Rsamtools counts.
#'
#' @inheritParams bam_mapq
#' @param regions \code{NULL} (every position), or regions as
#'   \code{\link{bam_count}} takes them: only positions inside them are
#'   reported, region by region in the order given, with a
#'   \code{which_label} column \code{"seqname:start-end"}.
#' @param max_depth The reads taken per start position (see What is counted);
#'   \code{Inf}: every read.
#' @param min_base_quality Bases of lower quality are left out.
#' @param min_mapq Records of lower MAPQ are left out (with the filter's
#'   own minimum, the larger counts).
#' @param min_nucleotide_depth,min_minor_allele_depth Position filters (see
#'   What is counted).
#' @param distinguish_strands,distinguish_nucleotides If \code{FALSE}, the
#'   counts of both strands, or of all bases, are added up and the
#'   \code{strand} or \code{nucleotide} column is left out.
#' @param ignore_query_Ns If \code{TRUE}, N bases of the reads are not counted.
#' @param include_deletions,include_insertions Whether \code{"-"} and
#'   \code{"+"} are counted.
#' @param left_bins,query_bins \code{NULL}, or the break points of bins of
#'   the bases' places in their reads (at most one of the two).
#' @param param \code{NULL}, or an \code{Rsamtools::PileupParam}, whose
#'   settings then replace the arguments above (its \code{max_depth}
#'   included).
#' @param overlapping_mates \code{"once"} or \code{"twice"} (see Overlapping
#'   mates).
#' @param format \code{"long"}: one row per position, strand, base (and bin),
#'   as \code{Rsamtools::pileup()}; \code{"wide"}: one row per position.
#' @param filter The records counted, as made by \code{\link{bam_filter}}:
#'   by default every mapped record but secondary, QC-failed and duplicate
#'   ones, as samtools mpileup counts (\code{Rsamtools::pileup()} counts every
#'   mapped record: \code{filter = bam_filter()} does the same).
#' @param index,use_index How \code{regions} are read, as in
#'   \code{\link{bam_count}}.
#' @inheritSection bam_mapq Several files
#' @return With \code{format = "long"}, a data frame with the columns
#'   \code{seqnames} (a factor of the header's references), \code{pos}
#'   (integer, 1-based), \code{strand} (factor with levels \code{"+"},
#'   \code{"-"}, \code{"*"}), \code{nucleotide} (factor with levels A, C, G,
#'   T, N, =, -, +), \code{left_bin} or \code{query_bin} (factor) when
#'   binned, \code{count} (integer) and, with regions, \code{which_label}
#'   (factor); rows by region, position, then base in character order
#'   (\code{"+"}, \code{"-"}, \code{"="}, A, C, G, N, T), strand and bin.
#'   With \code{format = "wide"}, a \code{DataFrame} with \code{seqnames},
#'   \code{pos} (and \code{which_label}) and one integer column per base
#'   (\code{A}, \code{C}, \code{G}, \code{T}, \code{N}, \code{=}, \code{-},
#'   \code{+}; \code{=} only when seen, \code{-} and \code{+} only when
#'   counted), per strand when \code{distinguish_strands} (\code{A_+},
#'   \code{A_-}, ...), one row per reported position. For several files, a
#'   list of such results named by sample.
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' head(bam_pileup(bam, regions = "chr1:1000-1010", threads = 2))
#' # allele counts per position, both strands together
#' bam_pileup(bam, regions = "chr1:1000-1010", distinguish_strands = FALSE,
#'            format = "wide", threads = 2)
#' @export
bam_pileup <- function(file, regions = NULL, max_depth = Inf, min_base_quality = 13,
                       min_mapq = 0, min_nucleotide_depth = 1, min_minor_allele_depth = 0,
                       distinguish_strands = TRUE, distinguish_nucleotides = TRUE,
                       ignore_query_Ns = TRUE, include_deletions = TRUE,
                       include_insertions = FALSE, left_bins = NULL, query_bins = NULL,
                       param = NULL, overlapping_mates = c("once", "twice"),
                       format = c("long", "wide"), reference = NULL,
                       threads = default_threads(),
                       filter = bam_filter(secondary = FALSE, qc_fail = FALSE,
                                           duplicate = FALSE),
                       BPPARAM = SerialParam(), threads_per_worker = NULL,
                       on_error = c("stop", "continue"), index = NULL, use_index = NA) {
  settings <- if (is.null(param)) {
    list(max_depth = max_depth, min_base_quality = min_base_quality, min_mapq = min_mapq,
         min_nucleotide_depth = min_nucleotide_depth,
         min_minor_allele_depth = min_minor_allele_depth,
         distinguish_strands = distinguish_strands,
         distinguish_nucleotides = distinguish_nucleotides, ignore_query_Ns = ignore_query_Ns,
         include_deletions = include_deletions, include_insertions = include_insertions,
         left_bins = left_bins, query_bins = query_bins)
  } else {
    pileup_param_settings(param)
  }
  options <- check_pileup_settings(settings)
  options$mates_once <- identical(match.arg(overlapping_mates), "once")
  format <- match.arg(format)
  if (format == "wide" && length(options$breaks) > 0L) {
    stop("`format = \"wide\"` takes no `left_bins` or `query_bins`", call. = FALSE)
  }
  args <- bam_arguments(file, reference, threads, filter, regions, index, use_index)
  args$filter$min_mapq <- max(args$filter$min_mapq, options$min_mapq)
  if (several_files(args$files)) {
    return(for_each_file(args$files, bam_pileup, args$threads, BPPARAM, on_error, as_named_list,
                         threads_per_worker = threads_per_worker, regions = regions, param = NULL,
                         max_depth = options$max_depth,
                         min_base_quality = options$min_base_quality,
                         min_mapq = options$min_mapq,
                         min_nucleotide_depth = options$min_nucleotide_depth,
                         min_minor_allele_depth = options$min_minor_allele_depth,
                         distinguish_strands = options$distinguish_strands,
                         distinguish_nucleotides = options$distinguish_nucleotides,
                         ignore_query_Ns = options$ignore_query_Ns,
                         include_deletions = options$include_deletions,
                         include_insertions = options$include_insertions,
                         left_bins = settings$left_bins, query_bins = settings$query_bins,
                         overlapping_mates = overlapping_mates[1L], format = format,
                         filter = args$filter, use_index = args$use_index,
                         per_file = per_file_arguments(args)))
  }
  request <- file_request(
    args, min_base_quality = options$min_base_quality,
    max_depth = if (is.finite(options$max_depth)) options$max_depth else -1,
    min_nucleotide_depth = options$min_nucleotide_depth,
    min_minor_allele_depth = options$min_minor_allele_depth,
    distinguish_strands = options$distinguish_strands,
    distinguish_nucleotides = options$distinguish_nucleotides,
    ignore_query_Ns = options$ignore_query_Ns, include_deletions = options$include_deletions,
    include_insertions = options$include_insertions, breaks = options$breaks,
    query_bins = options$query_bins, mates_once = options$mates_once)
  rows <- call_on_file(`_Nivostra_pileup_cpp`, request)
  region_list <- args$regions
  labels <- if (length(region_list$seqnames) > 0L) {
    sprintf("%s:%d-%d", region_list$seqnames, as.integer(region_list$starts),
            as.integer(region_list$ends))[rows$region_argument]
  }
  long <- pileup_long_table(rows, options, labels)
  if (format == "long") long else pileup_wide_table(long, options)
}

# The settings of an Rsamtools PileupParam, from its slots (it exports no
# accessors).
pileup_param_settings <- function(param) {
  if (!methods::is(param, "PileupParam")) {
    stop("`param` must be NULL or an Rsamtools PileupParam", call. = FALSE)
  }
  get <- function(name) methods::slot(param, name)
  # It stores infinite break points as the largest integers.
  bins <- function(name) {
    value <- get(name)
    if (length(value) == 0L) return(NULL)
    value[abs(value) == .Machine$integer.max] <- sign(value[abs(value) == .Machine$integer.max]) * Inf
    value
  }
  list(max_depth = get("max_depth"), min_base_quality = get("min_base_quality"),
       min_mapq = get("min_mapq"), min_nucleotide_depth = get("min_nucleotide_depth"),
       min_minor_allele_depth = get("min_minor_allele_depth"),
       distinguish_strands = get("distinguish_strands"),
       distinguish_nucleotides = get("distinguish_nucleotides"),
       ignore_query_Ns = get("ignore_query_Ns"), include_deletions = get("include_deletions"),
       include_insertions = get("include_insertions"), left_bins = bins("left_bins"),
       query_bins = bins("query_bins"))
}

check_pileup_settings <- function(s) {
  if (!is.numeric(s$max_depth) || length(s$max_depth) != 1L || is.na(s$max_depth) ||
      s$max_depth < 1 || (is.finite(s$max_depth) && s$max_depth != round(s$max_depth))) {
    stop("`max_depth` must be a whole number of at least 1, or Inf", call. = FALSE)
  }
  flags <- c("distinguish_strands", "distinguish_nucleotides", "ignore_query_Ns",
             "include_deletions", "include_insertions")
  options <- list(max_depth = as.numeric(s$max_depth),
                  min_base_quality = check_count(s$min_base_quality, "min_base_quality", 0, 255),
                  min_mapq = check_count(s$min_mapq, "min_mapq", 0, 255),
                  min_nucleotide_depth = check_count(s$min_nucleotide_depth,
                                                     "min_nucleotide_depth"),
                  min_minor_allele_depth = check_count(s$min_minor_allele_depth,
                                                       "min_minor_allele_depth"))
  for (name in flags) options[[name]] <- check_flag(s[[name]], name)
  if (!is.null(s$left_bins) && !is.null(s$query_bins)) {
    stop("give at most one of `left_bins` and `query_bins`", call. = FALSE)
  }
  options$query_bins <- !is.null(s$query_bins)
  options$bin_column <- if (options$query_bins) "query_bin" else "left_bin"
  options$breaks <- numeric()
  given <- if (options$query_bins) s$query_bins else s$left_bins
  if (!is.null(given)) {
    name <- paste0("`", options$bin_column, "s`")
    if (!is.numeric(given) || length(given) < 2L || anyNA(given) || anyDuplicated(given)) {
      stop(sprintf("%s must hold at least two distinct break points", name), call. = FALSE)
    }
    # Places in a read are whole numbers: break points are taken as their
    # whole part, as Rsamtools takes them.
    breaks <- as.numeric(given)
    breaks[is.finite(breaks)] <- trunc(breaks[is.finite(breaks)])
    breaks <- sort(unique(breaks))
    if (length(breaks) < 2L) {
      stop(sprintf("%s must hold at least two distinct whole break points", name),
           call. = FALSE)
    }
    finite <- breaks[is.finite(breaks)]
    if (!(all(finite >= 0) || all(finite < 0))) {
      stop(sprintf("%s must be all at least 0 or all negative (Inf and -Inf aside)", name),
           call. = FALSE)
    }
    options$breaks <- breaks
  }
  options
}

# Rsamtools' data frame from the native rows. The factors are made from
# their codes in place: each column is taken out of `rows` first, so that
# setting its attributes copies nothing (a copy of tens of millions of rows
# costs more time and memory than the pileup).
pileup_long_table <- function(rows, options, labels) {
  take <- function(name) {
    value <- rows[[name]]
    rows[[name]] <<- NULL
    value
  }
  codes <- function(values, levels) {
    attr(values, "levels") <- levels
    class(values) <- "factor"
    values
  }
  n <- length(rows$pos)
  columns <- list(seqnames = codes(take("ref"), rows$ref_names), pos = take("pos"))
  if (options$distinguish_strands) columns$strand <- codes(take("strand"), c("+", "-", "*"))
  if (options$distinguish_nucleotides) columns$nucleotide <- codes(take("base"), pileup_levels)
  if (length(options$breaks) > 0L) {
    columns[[options$bin_column]] <- codes(take("bin"), levels(cut(numeric(), options$breaks)))
  }
  columns$count <- take("count")
  if (!is.null(labels)) {
    kept <- unique(labels)
    region <- take("region")
    if (length(kept) < length(labels)) region <- match(labels, kept)[region]
    columns$which_label <- codes(region, kept)
  }
  rm(rows)
  structure(columns, class = "data.frame", row.names = c(NA_integer_, -n))
}

pileup_levels <- c("A", "C", "G", "T", "N", "=", "-", "+")

# One row per position, one count column per base (and strand).
pileup_wide_table <- function(long, options) {
  n <- nrow(long)
  label <- if (is.null(long$which_label)) integer(n) else as.integer(long$which_label)
  new_row <- c(TRUE, long$pos[-1L] != long$pos[-n] | long$seqnames[-1L] != long$seqnames[-n] |
                 label[-1L] != label[-n])
  if (n == 0L) new_row <- logical()
  row <- cumsum(new_row)
  bases <- if (options$distinguish_nucleotides) {
    shown <- c("A", "C", "G", "T", "N")
    if (any(long$nucleotide == "=")) shown <- c(shown, "=")
    if (options$include_deletions) shown <- c(shown, "-")
    if (options$include_insertions) shown <- c(shown, "+")
    shown
  } else {
    "count"
  }
  strands <- if (options$distinguish_strands) c("+", "-") else NULL
  names <- if (is.null(strands)) bases else paste(rep(bases, each = 2L), strands, sep = "_")
  column <- if (options$distinguish_nucleotides) match(as.character(long$nucleotide), bases)
            else rep(1L, n)
  if (!is.null(strands)) column <- 2L * (column - 1L) + as.integer(long$strand)
  counts <- matrix(0L, nrow = sum(new_row), ncol = length(names))
  counts[cbind(row, column)] <- long$count
  out <- S4Vectors::DataFrame(seqnames = long$seqnames[new_row], pos = long$pos[new_row])
  if (!is.null(long$which_label)) out$which_label <- long$which_label[new_row]
  for (j in seq_along(names)) out[[names[j]]] <- counts[, j]
  out
}
