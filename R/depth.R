#' Depth summaries of a BAM file, as mosdepth reports them
#'
#' Computes in one parallel pass what mosdepth writes as text files: the
#' depth summary of every reference, the mean (or median) depth of windows
#' or regions, the bases of each region at or above depth thresholds, the
#' cumulative distribution of depth over the genome and over the regions, and
#' the runs of bases whose depth falls into quantized bands (callable
#' regions). The depth is built window by window on a coordinate-sorted file
#' and summed as it is finished, so memory holds the result and one window of
#' the genome, never a per-base vector of a whole reference.
#'
#' @section Depth:
#' By default the depth is mosdepth's: a record adds 1 to the bases its
#' CIGAR operations M, = and X cover; deletions (D) and reference skips (N)
#' add nothing, nor do insertions and clips. Where both mates of a proper
#' pair (FLAG 0x1 and 0x2) cover a base it counts once
#' (\code{overlapping_mates = "once"}); with \code{"twice"} each record counts
#' on its own. \code{fast = TRUE} is mosdepth's \code{-x}: a record covers its
#' whole reference span (from its first to its last aligned base, deletions
#' and skips included, clips left out) and mates are not looked at.
#' \code{fragments = TRUE} takes the fragments of \code{\link{bam_coverage}}:
#' a proper pair with positive TLEN covers POS to POS + TLEN once, its mate
#' nothing, and every other record its reference span.
#'
#' The default \code{filter}, \code{bam_filter()}, counts every mapped
#' record. mosdepth's default (\code{-F 1796}, MAPQ 0) leaves out secondary,
#' QC-failed and duplicate records: \code{bam_filter(secondary = FALSE,
#' qc_fail = FALSE, duplicate = FALSE)} gives the same. mosdepth's
#' \code{-Q 20} is \code{bam_filter(min_mapq = 20, ...)}.
#' \code{min_fragment_length} and \code{max_fragment_length} leave out the
#' records whose absolute TLEN is below or above them (records without a
#' TLEN have 0); \code{read_groups} keeps only the records whose RG tag names
#' one of them (mosdepth's \code{-R}).
#'
#' The file must be sorted by coordinate. With \code{regions}, only the
#' records that overlap them count and every base outside them has depth 0
#' (as in \code{\link{bam_coverage}}): the summaries then describe the
#' regions, and when they are few only the parts of the file that a BAM index
#' names for them are read (see \code{use_index}); \code{bam_depth(file, by =
#' panel, regions = panel)} summarises a panel of targets without reading
#' the rest of the file. Without \code{regions} the whole file is read and no
#' index is needed. References of the header that no mapped record names are left
#' out of the summary and the distributions, as mosdepth leaves them out, but
#' have their windows, regions and quantized runs.
#'
#' @inheritParams bam_mapq
#' @param by \code{NULL}, a window size in bases (a single whole number,
#'   mosdepth's \code{--by 500}), or regions: a \code{GRanges}, a data frame
#'   with columns \code{seqnames} (or \code{chrom}), \code{start} and
#'   \code{end} (1-based, closed), or the path of a BED file (0-based
#'   half-open, an optional fourth column naming the regions).
#' @param thresholds \code{NULL} or whole depths (mosdepth's
#'   \code{--thresholds}): per region, the bases at or above each. Needs
#'   \code{by}.
#' @param quantize \code{NULL} or ascending whole depths, the lower edges of
#'   bands, the last band open: \code{c(0, 1, 5, 150)} is mosdepth's
#'   \code{--quantize 0:1:5:150:}. Depths below the first edge are left out.
#' @param quantize_labels \code{NULL} for mosdepth's labels (\code{"0:1"},
#'   \code{"1:5"}, \ldots, \code{"150:inf"}), or one label per band (what
#'   mosdepth takes from \code{MOSDEPTH_Q0}, \code{MOSDEPTH_Q1}, \ldots).
#' @param stat \code{"mean"} or \code{"median"} (mosdepth's \code{-m}): the
#'   value of each region.
#' @param overlapping_mates \code{"once"} or \code{"twice"} (see Depth).
#' @param fast If \code{TRUE}, each record covers its whole span (see Depth).
#' @param fragments If \code{TRUE}, the depth of fragments (see Depth).
#' @param min_fragment_length,max_fragment_length \code{NULL} or a whole
#'   number: bounds on the absolute TLEN of the records counted.
#' @param read_groups \code{NULL} or the read group IDs whose records count.
#' @param regions \code{NULL}, or the regions the depth is restricted to, in
#'   any form \code{\link{bam_count}} takes (see Depth).
#' @param index,use_index The BAM index for \code{regions} and whether to use
#'   it, as in \code{\link{bam_count}}.
#' @inheritSection bam_mapq Several files
#' @return A list:
#'   \describe{
#'     \item{\code{summary}}{a data frame as mosdepth's \code{summary.txt}:
#'       columns \code{chrom}, \code{length}, \code{bases} (the summed depth),
#'       \code{mean}, \code{min} and \code{max}, one row per reference and
#'       the row \code{"total"}; with \code{by}, a row \code{"<chrom>_region"}
#'       after each reference that has regions and \code{"total_region"},
#'       over the bases of its regions.}
#'     \item{\code{regions}}{with \code{by}: a \code{GRanges} of the windows or
#'       regions with their \code{mean} or \code{median} depth (and a
#'       \code{name} column when the regions have names).}
#'     \item{\code{thresholds}}{with \code{thresholds}: the same ranges with
#'       one column per threshold, named \code{"1X"}, \code{"10X"}, \ldots}
#'     \item{\code{distribution}}{a data frame with the columns \code{scope}
#'       (\code{"global"} or, with \code{by}, \code{"region"}), \code{chrom}
#'       (a reference or \code{"total"}), \code{depth} and \code{proportion},
#'       the share of the bases at or above that depth, from the largest depth
#'       down to 0 as in mosdepth's \code{global.dist.txt} and
#'       \code{region.dist.txt} (which round it to two decimals). As in
#'       mosdepth, with windows the region rows count windows, not bases:
#'       the share of the windows whose mean (or median), rounded to a whole
#'       depth, is at or above each depth. \code{plot()} draws the curves.}
#'     \item{\code{quantized}}{with \code{quantize}: a \code{GRanges} of the
#'       maximal runs of each band with their \code{label}.}
#'   }
#'   For several files, a list of such lists named by sample.
#' @seealso \code{\link{bam_coverage}} for the per-base depth.
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' depth <- bam_depth(bam, by = 500, thresholds = c(1, 10, 20),
#'                    quantize = c(0, 1, 5, 150), threads = 2)
#' depth$summary
#' depth$regions
#' plot(depth$distribution)
#' # mosdepth's default filter, median per window, fast mode
#' bam_depth(bam, by = 1000, stat = "median", fast = TRUE, threads = 2,
#'           filter = bam_filter(secondary = FALSE, qc_fail = FALSE,
#'                               duplicate = FALSE))$regions
#' @export
bam_depth <- function(file, by = NULL, thresholds = NULL, quantize = NULL, stat = "mean",
                      reference = NULL, threads = default_threads(), filter = bam_filter(),
                      overlapping_mates = "once", fast = FALSE, fragments = FALSE,
                      min_fragment_length = NULL, max_fragment_length = NULL,
                      read_groups = NULL, quantize_labels = NULL,
                      regions = NULL, index = NULL, use_index = NA,
                      BPPARAM = SerialParam(), threads_per_worker = NULL,
                      on_error = c("stop", "continue")) {
  args <- bam_arguments(file, reference, threads, filter, regions, index, use_index)
  summed <- depth_regions(by)
  options <- depth_options(summed, thresholds, quantize, stat, overlapping_mates, fast,
                           fragments, min_fragment_length, max_fragment_length, read_groups)
  labels <- quantize_band_labels(options$quantize, quantize_labels)
  if (several_files(args$files)) {
    return(for_each_file(args$files, bam_depth, args$threads, BPPARAM, on_error,
                         threads_per_worker = threads_per_worker,
                         as_named_list, by = by, thresholds = thresholds,
                         quantize = quantize, stat = stat, filter = args$filter,
                         overlapping_mates = overlapping_mates, fast = fast,
                         fragments = fragments, min_fragment_length = min_fragment_length,
                         max_fragment_length = max_fragment_length,
                         read_groups = read_groups, quantize_labels = quantize_labels,
                         regions = regions, use_index = args$use_index,
                         per_file = per_file_arguments(args)))
  }
  request <- do.call(file_request, c(list(args), options))
  raw <- call_on_file(`_Nivostra_depth_summaries_cpp`, request)
  depth_result(raw, summed, options, labels)
}

# ---- Arguments -----------------------------------------------------------

# NULL, a window size, or regions as a list of seqnames, 0-based starts,
# ends and names (NULL when they have none).
depth_regions <- function(by) {
  if (is.null(by)) return(NULL)
  if (is.numeric(by) && length(by) == 1L) {
    return(list(window = check_count(by, "by", 1, .Machine$integer.max)))
  }
  if (is.character(by) && length(by) == 1L && !is.na(by)) return(bed_regions(by))
  if (methods::is(by, "GRanges")) {
    names <- names(by)
    if (is.null(names) && "name" %in% names(S4Vectors::mcols(by))) names <- by$name
    return(list(seqnames = as.character(GenomicRanges::seqnames(by)),
                starts = IRanges::start(by) - 1, ends = as.numeric(IRanges::end(by)),
                names = if (is.null(names)) NULL else as.character(names)))
  }
  if (is.data.frame(by)) {
    column <- intersect(c("seqnames", "seqname", "chrom"), names(by))[1L]
    if (is.na(column) || !all(c("start", "end") %in% names(by))) {
      stop("`by` as a data frame needs the columns seqnames (or chrom), start and end",
           call. = FALSE)
    }
    return(checked_regions(as.character(by[[column]]), by$start - 1, by$end,
                           if ("name" %in% names(by)) as.character(by$name)))
  }
  stop(paste("`by` must be NULL, a window size, a GRanges, a data frame of regions",
             "or the path of a BED file"), call. = FALSE)
}

bed_regions <- function(path) {
  if (!file.exists(path) || dir.exists(path)) {
    stop(sprintf("`by` BED file '%s' does not exist", path), call. = FALSE)
  }
  lines <- readLines(path, warn = FALSE)
  lines <- lines[nzchar(lines) & !grepl("^(#|track|browser)", lines)]
  fields <- strsplit(lines, "\t", fixed = TRUE)
  if (!all(lengths(fields) >= 3L)) {
    stop(sprintf("`by` BED file '%s' has lines with fewer than 3 columns", path),
         call. = FALSE)
  }
  column <- function(k) vapply(fields, `[`, "", k)
  names <- if (all(lengths(fields) >= 4L)) column(4L) else NULL
  checked_regions(column(1L), suppressWarnings(as.numeric(column(2L))),
                  suppressWarnings(as.numeric(column(3L))), names)
}

checked_regions <- function(seqnames, starts, ends, names) {
  bad <- is.na(seqnames) | is.na(starts) | is.na(ends) | starts < 0 | ends < starts |
    starts != round(starts) | ends != round(ends) | ends > .Machine$integer.max
  if (any(bad)) {
    stop(sprintf("`by` region %d is not a valid region", which(bad)[1L]), call. = FALSE)
  }
  list(seqnames = seqnames, starts = as.numeric(starts), ends = as.numeric(ends),
       names = names)
}

whole_depths <- function(values, name) {
  if (!is.numeric(values) || length(values) == 0L || anyNA(values) ||
      any(values < 0) || any(is.finite(values) & values != round(values)) ||
      any(values > .Machine$integer.max & is.finite(values))) {
    stop(sprintf("`%s` must be NULL or whole numbers of at least 0", name), call. = FALSE)
  }
  as.numeric(values)
}

optional_length <- function(value, name) {
  if (is.null(value)) return(0)
  as.numeric(check_count(value, name, 0, .Machine$integer.max))
}

depth_options <- function(regions, thresholds, quantize, stat, overlapping_mates, fast,
                          fragments, min_fragment_length, max_fragment_length,
                          read_groups) {
  stat <- match_choice(stat, c("mean", "median"), "stat")
  overlapping_mates <- match_choice(overlapping_mates, c("once", "twice"),
                                    "overlapping_mates")
  if (!is.null(thresholds)) {
    thresholds <- whole_depths(thresholds, "thresholds")
    if (any(!is.finite(thresholds))) {
      stop("`thresholds` must be finite", call. = FALSE)
    }
    if (is.null(regions)) stop("`thresholds` needs `by`", call. = FALSE)
  }
  if (!is.null(quantize)) {
    quantize <- whole_depths(quantize, "quantize")
    if (is.unsorted(quantize, strictly = TRUE)) {
      stop("`quantize` must be strictly ascending", call. = FALSE)
    }
    if (!is.finite(quantize[length(quantize)])) quantize <- quantize[-length(quantize)]
    if (length(quantize) == 0L || any(!is.finite(quantize))) {
      stop("`quantize` needs at least one finite edge", call. = FALSE)
    }
  }
  if (!is.null(read_groups) && (!is.character(read_groups) || anyNA(read_groups) ||
                                length(read_groups) == 0L)) {
    stop("`read_groups` must be NULL or read group IDs (a character vector)", call. = FALSE)
  }
  min_length <- optional_length(min_fragment_length, "min_fragment_length")
  max_length <- optional_length(max_fragment_length, "max_fragment_length")
  if (max_length > 0 && max_length < min_length) {
    stop("`max_fragment_length` must not be below `min_fragment_length`", call. = FALSE)
  }
  list(overlapping_mates = overlapping_mates, fast = check_flag(fast, "fast"),
       fragments = check_flag(fragments, "fragments"),
       min_fragment_length = min_length, max_fragment_length = max_length,
       read_groups = as.character(read_groups),
       window = if (is.null(regions$window)) 0 else as.numeric(regions$window),
       region_seqnames = as.character(regions$seqnames),
       region_starts = as.numeric(regions$starts), region_ends = as.numeric(regions$ends),
       median = stat == "median", thresholds = as.numeric(thresholds),
       quantize = if (is.null(quantize)) numeric() else c(quantize, Inf))
}

# mosdepth's band labels ("lower:upper", the last "lower:inf"), or the ones
# given, one per band.
quantize_band_labels <- function(edges, labels) {
  n <- length(edges) - 1L
  if (n < 1L) return(character())
  if (!is.null(labels)) {
    if (!is.character(labels) || length(labels) != n || anyNA(labels)) {
      stop(sprintf("`quantize_labels` must be NULL or %d labels, one per band", n),
           call. = FALSE)
    }
    return(labels)
  }
  upper <- ifelse(is.finite(edges[-1L]), format(edges[-1L], scientific = FALSE, trim = TRUE),
                  "inf")
  paste0(format(edges[-length(edges)], scientific = FALSE, trim = TRUE), ":", upper)
}

# ---- Results ---------------------------------------------------------------

depth_result <- function(raw, regions, options, labels) {
  seqinfo <- stats::setNames(raw$seqlengths, raw$seqnames)
  out <- list(summary = depth_summary(raw, !is.null(regions)))
  if (!is.null(regions)) {
    ranges <- depth_ranges(raw$regions, seqinfo, regions$names)
    values <- ranges
    S4Vectors::mcols(values)[[if (options$median) "median" else "mean"]] <- raw$regions$value
    out$regions <- values
    if (length(options$thresholds)) {
      counts <- matrix(raw$regions$thresholds, ncol = length(options$thresholds),
                       byrow = TRUE)
      colnames(counts) <- paste0(format(options$thresholds, scientific = FALSE,
                                        trim = TRUE), "X")
      S4Vectors::mcols(ranges) <- cbind(S4Vectors::mcols(ranges),
                                        S4Vectors::DataFrame(counts, check.names = FALSE))
      out$thresholds <- ranges
    }
  }
  out$distribution <- depth_distribution(raw, !is.null(regions), !is.null(regions$window))
  if (length(labels)) {
    q <- raw$quantized
    runs <- depth_ranges(q, seqinfo, NULL)
    runs$label <- labels[q$band]
    out$quantized <- runs
  }
  out
}

# The factor of 1-based reference numbers, made from the numbers themselves:
# factor() would turn millions of them into strings and match them back.
reference_factor <- function(ref, levels) {
  structure(as.integer(ref), levels = as.character(levels), class = "factor")
}

depth_ranges <- function(where, seqinfo, names) {
  ranges <- GenomicRanges::GRanges(
    reference_factor(where$ref, names(seqinfo)),
    IRanges::IRanges(start = where$start, end = where$end),
    seqlengths = seqinfo)
  if (!is.null(names)) ranges$name <- names
  ranges
}

summary_rows <- function(chrom, tally, keep) {
  data.frame(chrom = chrom[keep], length = tally$length[keep], bases = tally$bases[keep],
             mean = ifelse(tally$length[keep] > 0, tally$bases[keep] / tally$length[keep], 0),
             min = tally$min[keep], max = tally$max[keep], stringsAsFactors = FALSE)
}

total_row <- function(name, rows) {
  data.frame(chrom = name, length = sum(rows$length), bases = sum(rows$bases),
             mean = if (sum(rows$length) > 0) sum(rows$bases) / sum(rows$length) else 0,
             min = if (nrow(rows)) min(rows$min) else 0,
             max = if (nrow(rows)) max(rows$max) else 0, stringsAsFactors = FALSE)
}

# mosdepth's summary: each reference, followed by its regions' row, then
# the totals.
depth_summary <- function(raw, with_regions) {
  keep <- raw$has_records
  genome <- summary_rows(raw$seqnames, raw$genome, keep)
  rows <- genome
  if (with_regions) {
    with_bases <- keep & raw$in_regions$length > 0
    in_regions <- summary_rows(paste0(raw$seqnames, "_region"), raw$in_regions, with_bases)
    key <- c(2 * which(keep), 2 * which(with_bases) + 1)
    rows <- rbind(genome, in_regions)[order(key), ]
    rows <- rbind(rows, total_row("total", genome), total_row("total_region", in_regions))
  } else {
    rows <- rbind(rows, total_row("total", genome))
  }
  rownames(rows) <- NULL
  rows
}

# Share of the bases at or above each depth, from the largest down to 0.
cumulative_rows <- function(scope, chrom, histogram) {
  if (length(histogram) == 0L) return(NULL)
  at_least <- rev(cumsum(rev(histogram)))
  depth <- rev(seq_along(histogram) - 1L)
  data.frame(scope = scope, chrom = chrom, depth = depth,
             proportion = rev(at_least) / at_least[1L], stringsAsFactors = FALSE)
}

distribution_rows <- function(scope, raw, tally, keep) {
  keep <- which(keep & tally$length > 0)
  if (length(keep) == 0L) return(NULL)
  per_ref <- lapply(keep, function(r) cumulative_rows(scope, raw$seqnames[r],
                                                      tally$histogram[[r]]))
  width <- max(lengths(tally$histogram[keep]))
  total <- numeric(width)
  for (r in keep) {
    h <- tally$histogram[[r]]
    total[seq_along(h)] <- total[seq_along(h)] + h
  }
  do.call(rbind, c(per_ref, list(cumulative_rows(scope, "total", total))))
}

# With windows, as mosdepth counts them: the share of the windows whose
# value, rounded to a whole depth, is at or above each depth.
window_tally <- function(raw) {
  value <- ceiling(raw$regions$value - 0.5)  # halves down, as mosdepth rounds them
  per_ref <- split(value, reference_factor(raw$regions$ref, seq_along(raw$seqnames)))
  histogram <- lapply(per_ref, function(v) {
    if (length(v) == 0L) return(numeric())
    tabulate(v + 1L, nbins = max(v) + 1L)
  })
  list(length = lengths(per_ref), histogram = unname(histogram))
}

depth_distribution <- function(raw, with_regions, windows = FALSE) {
  rows <- distribution_rows("global", raw, raw$genome, raw$has_records)
  if (with_regions) {
    tally <- if (windows) window_tally(raw) else raw$in_regions
    rows <- rbind(rows, distribution_rows("region", raw, tally, raw$has_records))
  }
  if (is.null(rows)) {
    rows <- data.frame(scope = character(), chrom = character(), depth = integer(),
                       proportion = numeric(), stringsAsFactors = FALSE)
  }
  rownames(rows) <- NULL
  distribution_class(rows, "nivostra_depth_distribution")
}

#' Plot a depth distribution
#'
#' Draws the cumulative depth distribution of \code{\link{bam_depth}}: the
#' share of bases at or above each depth, one curve per reference (or only
#' the total), over the genome or over the regions.
#'
#' @param x The \code{distribution} element of a \code{bam_depth()} result.
#' @param scope \code{"global"} or \code{"region"}.
#' @param chroms The references to draw, or \code{"total"} (the default
#'   draws every reference and the total).
#' @param max_depth The largest depth on the axis (default: the largest
#'   drawn).
#' @param main,xlab,ylab Title and axis labels.
#' @param ... Passed to \code{plot()}.
#' @return \code{x}, invisibly.
#' @method plot nivostra_depth_distribution
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' plot(bam_depth(bam, threads = 2)$distribution, chroms = "total")
#' @export
plot.nivostra_depth_distribution <- function(x, scope = "global", chroms = NULL,
                                             max_depth = NULL, main = "Depth distribution",
                                             xlab = "Depth",
                                             ylab = "Proportion of bases at or above",
                                             ...) {
  scope <- match_choice(scope, c("global", "region"), "scope")
  rows <- x[x$scope == scope, , drop = FALSE]
  if (!is.null(chroms)) rows <- rows[rows$chrom %in% chroms, , drop = FALSE]
  if (nrow(rows) == 0L) stop("there is no distribution to draw", call. = FALSE)
  if (is.null(max_depth)) max_depth <- max(rows$depth)
  curves <- split(rows, factor(rows$chrom, levels = unique(rows$chrom)))
  colours <- sample_colours(length(curves))
  graphics::plot(NA, xlim = c(0, max(1, max_depth)), ylim = c(0, 1), main = main,
                 xlab = xlab, ylab = ylab, ...)
  for (k in seq_along(curves)) {
    curve <- curves[[k]][order(curves[[k]]$depth), ]
    graphics::lines(curve$depth, curve$proportion, col = colours[k],
                    lwd = if (names(curves)[k] == "total") 2 else 1)
  }
  graphics::legend("topright", legend = names(curves), col = colours, lwd = 1, bty = "n")
  invisible(x)
}
