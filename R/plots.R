# Classes and plots of the distributions (MAPQ, fragment sizes) and a one-call
# plot of coverage over a region. The classes only add a class name in front
# of "data.frame", so every data-frame operation works as before.

new_mapq_table <- function(x) distribution_class(x, "nivostra_mapq")

new_fragment_size_table <- function(x) distribution_class(x, "nivostra_fragment_sizes")

distribution_class <- function(x, name) {
  class(x) <- c(name, setdiff(class(x), name))
  x
}

#' Plot a MAPQ or fragment-size distribution
#'
#' Draws the result of \code{\link{bam_mapq}} or \code{\link{bam_fragment_sizes}}
#' with base graphics: counts against MAPQ or fragment size, one line per
#' sample when the result holds several files (its \code{sample} column).
#' With ggplot2 installed, \code{ggplot2::autoplot(object, log = FALSE,
#' facet = FALSE, proportion = FALSE)} (and \code{max_size = 1000} for
#' fragment sizes) draws the same as a ggplot object, with the samples as
#' colours; \code{facet = TRUE} draws one panel per sample instead
#' (\code{ggplot2::facet_wrap()}). Its other arguments are those of
#' \code{plot()}.
#'
#' The MAPQ axis runs from 0 to the largest MAPQ present, or to 60 when every
#' MAPQ is at most 60. MAPQ 255 means "not available" rather than a quality:
#' its records are not drawn on the axis but counted in a note under it.
#'
#' Fragment sizes are drawn on a linear axis from 1 to \code{max_size}
#' (1,000 by default, or the largest size if smaller), which shows the
#' nucleosome-scale peaks of ATAC-seq and MNase data (about 200, 400 and 600
#' bases); size 0 (unpaired records and mates on different references) is
#' left out. The y axis counts fragments when the filter of
#' \code{bam_fragment_sizes()} kept one mate of each pair (\code{first} or
#' \code{second} required), else records (each pair twice).
#'
#' @param x A result of \code{bam_mapq()} or \code{bam_fragment_sizes()},
#'   for one file or several.
#' @param log If \code{TRUE}, counts on a logarithmic axis (zero counts are
#'   then not drawn).
#' @param proportion If \code{TRUE}, each sample's counts are divided by its
#'   total (of the whole table, before \code{max_size} is applied), so that
#'   samples of very different depth can be compared.
#' @param max_size The largest fragment size drawn.
#' @param main,xlab,ylab Title and axis labels; the y label defaults to what
#'   was counted (\code{"records"} or \code{"fragments"}, or their
#'   proportion).
#' @param ... Further graphical parameters for \code{\link[graphics]{matplot}}.
#' @return \code{plot()} returns \code{x} invisibly; \code{autoplot()} a
#'   ggplot object.
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' plot(bam_mapq(bam, threads = 2), log = TRUE)
#' sizes <- bam_fragment_sizes(bam, threads = 2,
#'                             filter = bam_filter(first = TRUE))
#' plot(sizes)
#' # two samples of different depth, as proportions
#' plot(bam_mapq(c(all = bam, q30 = bam), threads = 2), proportion = TRUE)
#' @name plot_distributions
NULL

#' @rdname plot_distributions
#' @method plot nivostra_mapq
#' @export
plot.nivostra_mapq <- function(x, log = FALSE, proportion = FALSE,
                               main = "MAPQ distribution", xlab = "MAPQ", ylab = NULL, ...) {
  view <- mapq_in_view(x, proportion)
  if (is.null(ylab)) ylab <- count_label(x, proportion)
  # MAPQ values are few and discrete: points on the lines show each one.
  draw_distribution(view$table, "mapq", log, main, xlab, ylab, xlim = view$xlim,
                    type = "o", pch = 20, cex = 0.7, ...)
  if (nzchar(view$note)) graphics::mtext(view$note, side = 1, line = 4, adj = 1, cex = 0.8)
  invisible(x)
}

#' @rdname plot_distributions
#' @method plot nivostra_fragment_sizes
#' @export
plot.nivostra_fragment_sizes <- function(x, log = FALSE, max_size = 1000,
                                         proportion = FALSE, main = "Fragment sizes",
                                         xlab = "fragment size (bases)", ylab = NULL, ...) {
  if (is.null(ylab)) ylab <- count_label(x, proportion)
  view <- fragment_sizes_in_view(as_proportions(x, proportion), max_size)
  draw_distribution(view, "fragment_size", log, main, xlab, ylab, from_zero = TRUE, ...)
  invisible(x)
}

fragment_sizes_in_view <- function(x, max_size) {
  if (!is.numeric(max_size) || length(max_size) != 1L || is.na(max_size) || max_size < 1) {
    stop("`max_size` must be a single number of at least 1", call. = FALSE)
  }
  x[x$fragment_size >= 1 & x$fragment_size <= max_size, , drop = FALSE]
}

# MAPQ 255 ("not available") is left off the axis, which otherwise would
# squeeze the usual 0 to 60 into a quarter of the width; the axis reaches
# the largest other MAPQ, and at least 60.
mapq_unavailable <- 255L
mapq_axis_end <- 60L

mapq_in_view <- function(x, proportion) {
  x <- as_proportions(x, proportion)
  unavailable <- x$mapq == mapq_unavailable
  shown <- x[!unavailable, , drop = FALSE]
  largest <- if (any(shown$count > 0)) max(shown$mapq[shown$count > 0]) else 0L
  note <- ""
  if (any(unavailable & x$count > 0)) {
    amount <- sum(x$count[unavailable])
    note <- sprintf("MAPQ 255 (not available): %s%s", format(amount, big.mark = ",",
                                                             digits = 3),
                    if (proportion) "" else " records")
  }
  list(table = shown, xlim = c(0, max(mapq_axis_end, largest)), note = note)
}

# Each sample's counts divided by its total.
as_proportions <- function(x, proportion) {
  proportion <- check_flag(proportion, "proportion")
  if (!proportion || nrow(x) == 0L) return(x)
  group <- if ("sample" %in% names(x)) as.character(x$sample) else rep("", nrow(x))
  totals <- as.vector(tapply(x$count, group, sum)[group])
  x$count <- ifelse(totals > 0, x$count / totals, 0)
  x
}

# What the counts are of, as a label: records, unless bam_fragment_sizes()
# kept one mate per pair.
count_label <- function(x, proportion) {
  counted <- if (inherits(x, "nivostra_per_fragment")) "fragments" else "records"
  if (isTRUE(proportion)) paste("proportion of", counted) else counted
}

# A wide matrix of counts (values by samples) for matplot: every value from
# the smallest to the largest that occurs, so that lines drop to 0 where a
# sample has no records instead of jumping over the gap.
distribution_matrix <- function(x, column) {
  samples <- sample_levels(x)
  if (nrow(x) == 0L) {
    return(list(values = numeric(), counts = matrix(0, 0L, length(samples),
                                                    dimnames = list(NULL, samples))))
  }
  values <- seq(min(x[[column]]), max(x[[column]]))
  counts <- matrix(0, length(values), length(samples), dimnames = list(NULL, samples))
  sample_of <- if ("sample" %in% names(x)) as.character(x$sample) else rep(samples, nrow(x))
  counts[cbind(x[[column]] - values[1L] + 1L, match(sample_of, samples))] <- x$count
  list(values = values, counts = counts)
}

sample_levels <- function(x) {
  if (!"sample" %in% names(x)) return("counts")
  if (is.factor(x$sample)) levels(x$sample) else unique(as.character(x$sample))
}

draw_distribution <- function(x, column, log, main, xlab, ylab, type = "l",
                              from_zero = FALSE, xlim = NULL, ...) {
  log <- check_flag(log, "log")
  wide <- distribution_matrix(x, column)
  counts <- wide$counts
  if (log) counts[counts <= 0] <- NA
  n_samples <- ncol(counts)
  colours <- sample_colours(n_samples)
  if (length(wide$values) == 0L || all(is.na(counts))) {
    graphics::plot.new()
    graphics::title(main = main, xlab = xlab, ylab = ylab)
    graphics::text(0.5, 0.5, "no records")
    return(invisible(x))
  }
  if (is.null(xlim)) xlim <- range(c(if (from_zero) 0, wide$values))
  graphics::matplot(wide$values, counts, type = type, lty = 1, lwd = 1.5, col = colours,
                    log = if (log) "y" else "", xlim = xlim, main = main, xlab = xlab,
                    ylab = ylab, ...)
  if (n_samples > 1L) {
    graphics::legend("topright", legend = colnames(counts), col = colours, lty = 1,
                     lwd = 1.5, bty = "n", cex = 0.8)
  }
  invisible(x)
}

sample_colours <- function(n) {
  if (n == 1L) return("black")
  grDevices::hcl.colors(n, "Dark 3")
}

# ---- ggplot2 ------------------------------------------------------------

# autoplot() methods, registered with ggplot2 when it is loaded (see .onLoad),
# so that ggplot2 stays optional.
autoplot_mapq <- function(object, log = FALSE, facet = FALSE, proportion = FALSE, ...) {
  view <- mapq_in_view(object, proportion)
  plot <- distribution_ggplot(view$table, "mapq", log, facet, "MAPQ",
                              count_label(object, proportion)) +
    ggplot2::coord_cartesian(xlim = view$xlim)
  if (nzchar(view$note)) plot <- plot + ggplot2::labs(caption = view$note)
  plot
}

autoplot_fragment_sizes <- function(object, log = FALSE, facet = FALSE,
                                    max_size = 1000, proportion = FALSE, ...) {
  view <- fragment_sizes_in_view(as_proportions(object, proportion), max_size)
  distribution_ggplot(view, "fragment_size", log, facet, "fragment size (bases)",
                      count_label(object, proportion)) +
    ggplot2::expand_limits(x = 0)
}

# The long form of distribution_matrix(): every value for every sample, with
# the counts of values that do not occur set to 0.
complete_distribution <- function(x, column) {
  wide <- distribution_matrix(x, column)
  samples <- colnames(wide$counts)
  data.frame(value = rep(wide$values, length(samples)), count = as.vector(wide$counts),
             sample = factor(rep(samples, each = length(wide$values)), levels = samples))
}

distribution_ggplot <- function(x, column, log, facet, xlab, ylab) {
  log <- check_flag(log, "log")
  facet <- check_flag(facet, "facet")
  data <- complete_distribution(x, column)
  if (log) data <- data[data$count > 0, , drop = FALSE]
  aes <- ggplot2::aes(x = .data$value, y = .data$count, colour = .data$sample)
  plot <- ggplot2::ggplot(data, aes) + ggplot2::geom_line() +
    ggplot2::labs(x = xlab, y = ylab, colour = "sample")
  if (log) plot <- plot + ggplot2::scale_y_log10()
  if (facet && nrow(data) > 0L) {
    plot <- plot + ggplot2::facet_wrap(ggplot2::vars(.data$sample))
  }
  if (nlevels(data$sample) == 1L) {
    plot <- plot + ggplot2::guides(colour = "none")
  }
  plot
}

# `.data` is the rlang pronoun ggplot2 evaluates aesthetics with.
utils::globalVariables(".data")

register_autoplot_methods <- function(...) {
  ggplot_namespace <- asNamespace("ggplot2")
  registerS3method("autoplot", "nivostra_mapq", autoplot_mapq, envir = ggplot_namespace)
  registerS3method("autoplot", "nivostra_fragment_sizes", autoplot_fragment_sizes,
                   envir = ggplot_namespace)
}

.onLoad <- function(libname, pkgname) {
  if (isNamespaceLoaded("ggplot2")) register_autoplot_methods()
  setHook(packageEvent("ggplot2", "onLoad"), register_autoplot_methods)
}

# ---- coverage ------------------------------------------------------------

#' Plot coverage over a region
#'
#' Draws the depth of a \code{\link{bam_coverage}} result over one region as
#' a step line, one line per sample when given the coverage of several files
#' (a named list of \code{RleList}s). A region wider than \code{bins} bases
#' (a whole chromosome, say) is cut into \code{bins} bins of equal width, and
#' each bin is drawn at the mean (or the largest) depth of its bases. The
#' bins are computed on the runs of the coverage, never on a vector of every
#' base, so a whole human chromosome draws in about a second in little
#' memory. Positions on the axis are in bases, kb or Mb, by the region's
#' width.
#'
#' @param coverage An \code{RleList} from \code{bam_coverage()}, or a named
#'   list of them (one per sample).
#' @param region The region: a string such as \code{"chr1:1000-2000"} (or a
#'   bare sequence name for all of it), or a \code{GRanges} of length 1.
#' @param log If \code{TRUE}, depth on a logarithmic axis (depth + 1).
#' @param main,xlab,ylab Title and axis labels; the title defaults to the
#'   region, the x label to the sequence and the unit of the positions.
#' @param bins The largest number of points drawn across the region: by
#'   default the width of the current device in pixels (at least 200), so
#'   that no detail is lost that the device could show.
#' @param summary How a bin's depth is summarised: \code{"mean"} or
#'   \code{"max"}.
#' @param ... Further graphical parameters for \code{\link[graphics]{matplot}}.
#' @return The depths drawn, invisibly: a matrix with one row per base of the
#'   region (or per bin, when binned) and one column per sample, with the
#'   first base of each row in its attribute \code{"start"}.
#' @examples
#' bam <- system.file("extdata", "example.bam", package = "Nivostra")
#' cov <- bam_coverage(bam, threads = 2)
#' plot_coverage(cov, "chr1:1-5000")
#' # a whole sequence, binned, showing the largest depth of each bin
#' plot_coverage(cov, "chr1", summary = "max")
#' @export
plot_coverage <- function(coverage, region, log = FALSE, main = NULL,
                          xlab = NULL, ylab = "depth", bins = NULL,
                          summary = c("mean", "max"), ...) {
  samples <- coverage_samples(coverage)
  where <- coverage_region(region)
  log <- check_flag(log, "log")
  summary <- match_choice(summary, c("mean", "max"), "summary")
  bins <- if (is.null(bins)) default_bins() else check_count(bins, "bins", min = 1)
  if (is.na(where$end)) where$end <- whole_sequence_end(samples[[1L]], where$seqname)
  width <- where$end - where$start + 1
  starts <- if (width > bins) bin_starts(where, bins) else seq(where$start, where$end)
  depth <- vapply(samples, function(cov) binned_depth(cov, where, starts, summary),
                  numeric(length(starts)))
  if (!is.matrix(depth)) depth <- matrix(depth, ncol = length(samples))
  colnames(depth) <- names(samples)
  attr(depth, "start") <- starts
  if (is.null(main)) main <- sprintf("%s:%s-%s", where$seqname, format(where$start, big.mark = ","),
                                     format(where$end, big.mark = ","))
  unit <- position_unit(where$end)
  if (is.null(xlab)) {
    xlab <- sprintf("position on %s%s", where$seqname,
                    if (unit$name == "") "" else sprintf(" (%s)", unit$name))
  }
  if (width > bins) ylab <- sprintf("%s (%s per bin of %s bases)", ylab, summary,
                                    format(round(width / length(starts)), big.mark = ","))
  # Each row is drawn from its first base to the next row's: a step line
  # whose last step reaches the region's end.
  positions <- c(starts, where$end + 1)
  shown <- if (log) depth + 1 else depth
  shown <- rbind(shown, shown[nrow(shown), , drop = FALSE])
  colours <- sample_colours(ncol(depth))
  graphics::matplot(positions, shown, type = "s", lty = 1, lwd = 1.2, col = colours,
                    log = if (log) "y" else "", main = main, xlab = xlab,
                    ylab = if (log) paste(ylab, "+ 1") else ylab, xaxt = "n", ...)
  ticks <- pretty(c(where$start, where$end + 1))
  graphics::axis(1, at = ticks, labels = format(ticks / unit$size, trim = TRUE,
                                                scientific = FALSE, drop0trailing = TRUE))
  if (ncol(depth) > 1L) {
    graphics::legend("topright", legend = colnames(depth), col = colours, lty = 1,
                     bty = "n", cex = 0.8)
  }
  invisible(depth)
}

match_choice <- function(value, choices, name) {
  if (identical(value, choices)) return(choices[[1L]])
  if (!is.character(value) || length(value) != 1L || !value %in% choices) {
    stop(sprintf("`%s` must be %s", name, paste0("\"", choices, "\"", collapse = " or ")),
         call. = FALSE)
  }
  value
}

# As many bins as the device is wide in pixels: a finer line could not be
# seen.
default_bins <- function() {
  pixels <- tryCatch(grDevices::dev.size("px")[1L], error = function(e) NA)
  if (is.na(pixels)) pixels <- 1000
  max(200L, as.integer(ceiling(pixels)))
}

# The first bases of `bins` bins of equal width (within one base) across the
# region.
bin_starts <- function(where, bins) {
  width <- where$end - where$start + 1
  unique(where$start + floor(seq(0, bins - 1) * (width / bins)))
}

# The unit of the axis labels: bases, kb or Mb, by the largest position.
position_unit <- function(largest) {
  if (largest >= 1e6) return(list(name = "Mb", size = 1e6))
  if (largest >= 1e4) return(list(name = "kb", size = 1e3))
  list(name = "", size = 1)
}

# The depth of each row starting at `starts` (the next start, or the
# region's end, closing it): the summary of the bases of a bin, or the depth
# of one base. Views over the Rle work run by run.
binned_depth <- function(cov, where, starts, summary) {
  rle <- sequence_depth(cov, where$seqname)
  if (where$end > length(rle)) {
    stop(sprintf("region ends at %d, past the end of '%s' (%d)", where$end,
                 where$seqname, length(rle)), call. = FALSE)
  }
  ends <- c(starts[-1L] - 1, where$end)
  views <- IRanges::Views(rle, IRanges::IRanges(starts, ends))
  as.numeric(if (summary == "max") IRanges::viewMaxs(views) else IRanges::viewMeans(views))
}

coverage_samples <- function(coverage) {
  if (methods::is(coverage, "RleList")) return(list(coverage = coverage))
  ok <- is.list(coverage) && length(coverage) > 0L &&
    all(vapply(coverage, methods::is, logical(1), "RleList"))
  if (!ok) {
    stop("`coverage` must be a result of bam_coverage(): an RleList or a list of them",
         call. = FALSE)
  }
  if (is.null(names(coverage))) names(coverage) <- paste0("sample", seq_along(coverage))
  coverage
}

# One region as seqname, start and end; a bare name is the whole sequence
# (its end filled in from the coverage).
coverage_region <- function(region) {
  if (methods::is(region, "GenomicRanges")) {
    if (length(region) != 1L) stop("`region` must be a single region", call. = FALSE)
    return(list(seqname = as.character(GenomicRanges::seqnames(region)),
                start = IRanges::start(region), end = IRanges::end(region)))
  }
  if (!is.character(region) || length(region) != 1L || is.na(region)) {
    stop("`region` must be a string such as \"chr1:1000-2000\" or a GRanges of length 1",
         call. = FALSE)
  }
  if (!grepl(region_pattern, region, perl = TRUE)) {
    return(list(seqname = region, start = 1L, end = NA_integer_))
  }
  parsed <- parse_region_strings(region)
  if (parsed$ends < parsed$starts || parsed$starts < 1L) {
    stop(sprintf("region '%s' is empty or starts before 1", region), call. = FALSE)
  }
  list(seqname = parsed$seqnames, start = parsed$starts, end = parsed$ends)
}

sequence_depth <- function(cov, seqname) {
  if (!seqname %in% names(cov)) {
    stop(sprintf("the coverage has no sequence '%s'", seqname), call. = FALSE)
  }
  cov[[seqname]]
}

whole_sequence_end <- function(cov, seqname) {
  end <- length(sequence_depth(cov, seqname))
  if (end == 0L) stop(sprintf("sequence '%s' has length 0", seqname), call. = FALSE)
  end
}
