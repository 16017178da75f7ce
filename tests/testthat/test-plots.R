# Plots of the distributions and of coverage draw without error, for one
# sample and several, into a PNG file that is not empty.

plot_fixture <- local({
  path <- NULL
  function() {
    if (is.null(path)) path <<- simulated_bam(3000, seed = 21)
    path
  }
})

# Draws `expr` into a temporary PNG; returns the file's size.
drawn_size <- function(expr) {
  png_file <- tempfile(fileext = ".png")
  on.exit(unlink(png_file))
  grDevices::png(png_file, width = 480, height = 360)
  device <- grDevices::dev.cur()
  tryCatch(force(expr), finally = grDevices::dev.off(device))
  file.size(png_file)
}

# The long table of several samples, as the multi-file call makes it.
with_samples <- function(tables, class) {
  rows <- do.call(rbind, lapply(names(tables), function(name) {
    cbind(data.frame(sample = name), as.data.frame(tables[[name]]))
  }))
  rows$sample <- factor(rows$sample, levels = names(tables))
  class(rows) <- c(class, "data.frame")
  rows
}

test_that("the distribution tables keep a data frame's behaviour and get a class", {
  bam <- plot_fixture()
  mapq <- bam_mapq(bam, threads = 2)
  sizes <- bam_fragment_sizes(bam, threads = 2)
  expect_s3_class(mapq, c("nivostra_mapq", "data.frame"), exact = TRUE)
  expect_s3_class(sizes, c("nivostra_fragment_sizes", "data.frame"), exact = TRUE)
  expect_identical(names(mapq), c("mapq", "count"))
  expect_s3_class(mapq[mapq$count > 0, ], "nivostra_mapq")
  expect_identical(class(as.data.frame(sizes)), "data.frame")
})

test_that("MAPQ and fragment sizes plot for one sample and for several", {
  bam <- plot_fixture()
  mapq <- bam_mapq(bam, threads = 2)
  sizes <- bam_fragment_sizes(bam, threads = 2, filter = bam_filter(first = TRUE))
  low <- bam_mapq(bam, threads = 2, filter = bam_filter(secondary = TRUE))
  several_mapq <- with_samples(list(all = mapq, secondary = low), "nivostra_mapq")
  several_sizes <- with_samples(
    list(first = sizes, second = bam_fragment_sizes(bam, threads = 2,
                                                    filter = bam_filter(second = TRUE))),
    "nivostra_fragment_sizes")
  for (draw in list(function() plot(mapq), function() plot(mapq, log = TRUE),
                    function() plot(sizes), function() plot(sizes, max_size = 300, log = TRUE),
                    function() plot(several_mapq, log = TRUE),
                    function() plot(several_sizes),
                    function() plot(mapq[0, ]))) {
    expect_gt(drawn_size(expect_invisible(draw())), 1000)
  }
  expect_error(plot(sizes, max_size = 0), "`max_size`")
  expect_error(plot(mapq, log = "y"), "`log`")
})

test_that("autoplot() gives a ggplot for one sample and several", {
  skip_if_not_installed("ggplot2")
  bam <- plot_fixture()
  mapq <- bam_mapq(bam, threads = 2)
  sizes <- bam_fragment_sizes(bam, threads = 2)
  several <- with_samples(list(a = sizes, b = sizes), "nivostra_fragment_sizes")
  for (object in list(mapq, sizes, several)) {
    for (facet in c(FALSE, TRUE)) {
      p <- ggplot2::autoplot(object, log = TRUE, facet = facet)
      expect_s3_class(p, "ggplot")
      expect_gt(drawn_size(print(p)), 1000)
    }
  }
  expect_s3_class(ggplot2::autoplot(mapq[0, ], facet = TRUE), "ggplot")
})

test_that("coverage over a region draws in one call", {
  bam <- plot_fixture()
  cov <- bam_coverage(bam, threads = 2)
  first <- names(cov)[1]
  region <- sprintf("%s:1-2,000", first)
  depth <- NULL
  expect_gt(drawn_size(depth <- plot_coverage(cov, region, bins = 2000)), 1000)
  expect_identical(dim(depth), c(2000L, 1L))
  expect_equal(depth[, 1], as.numeric(cov[[first]][1:2000]))
  expect_identical(attr(depth, "start"), 1:2000)
  several <- list(all = cov, mapq30 = bam_coverage(bam, threads = 2,
                                                   filter = bam_filter(min_mapq = 30)))
  expect_gt(drawn_size(depth <- plot_coverage(several, region, log = TRUE)), 1000)
  expect_identical(colnames(depth), c("all", "mapq30"))
  expect_gt(drawn_size(plot_coverage(cov, first)), 1000)  # the whole sequence
  skip_if_not_installed("GenomicRanges")
  ranges <- GenomicRanges::GRanges(first, IRanges::IRanges(100, 300))
  expect_gt(drawn_size(depth <- plot_coverage(cov, ranges)), 1000)
  expect_identical(nrow(depth), 201L)
})

test_that("a region wider than the bins is drawn as the mean or largest depth per bin", {
  cov <- bam_coverage(plot_fixture(), threads = 2)
  first <- names(cov)[1]
  bases <- as.numeric(cov[[first]][1001:3000])
  for (bins in c(7L, 480L, 1999L)) {
    bin <- findInterval(1001:3000, attr(plot_coverage(cov, sprintf("%s:1001-3000", first),
                                                      bins = bins), "start"))
    for (summary in c("mean", "max")) {
      drawn_size(depth <- plot_coverage(cov, sprintf("%s:1001-3000", first), bins = bins,
                                        summary = summary))
      expect_identical(nrow(depth), bins)
      expect_equal(depth[, 1], as.vector(tapply(bases, bin, summary)),
                   info = paste(bins, summary))
    }
  }
  # the figure's width in pixels by default
  drawn_size(depth <- plot_coverage(cov, first))
  expect_identical(nrow(depth), 480L)
  expect_error(plot_coverage(cov, first, summary = "median"), "`summary` must be")
  expect_error(plot_coverage(cov, first, bins = 0), "`bins`")
})

test_that("a whole 250 Mb chromosome plots from its runs in little memory", {
  refs <- data.frame(name = "chr1", length = 250e6)
  # one record at each end (positions are 0-based here)
  ends <- data.frame(qname = c("left", "right"), flag = 0L, rname = "chr1",
                     pos = c(0, 250e6 - 100), mapq = 60L, cigar = "100M",
                     seq = strrep("A", 100), qual = strrep("I", 100))
  cov <- bam_coverage(fixture_bam(ends, refs), threads = 2)
  gc(reset = TRUE)
  before <- sum(gc()[, 2L])
  drawn_size(depth <- plot_coverage(cov, "chr1", summary = "max"))
  # A vector of every base would take 2 GB.
  expect_lt(sum(gc()[, 6L]) - before, 50)
  expect_identical(depth[c(1L, 240L, 480L), 1], c(1, 0, 1))
})

test_that("coverage plots name a bad region or coverage", {
  cov <- bam_coverage(plot_fixture(), threads = 2)
  first <- names(cov)[1]
  expect_error(plot_coverage(cov, "nowhere:1-10"), "no sequence 'nowhere'")
  expect_error(plot_coverage(cov, sprintf("%s:1-%d", first, length(cov[[first]]) + 1)),
               "past the end")
  expect_error(plot_coverage(cov, sprintf("%s:20-10", first)), "end comes before the start")
  expect_error(plot_coverage(list(1, 2), "x"), "`coverage` must be")
  expect_error(plot_coverage(cov, c("a", "b")), "`region` must be")
})

test_that("results of several files keep the class and plot one line per sample", {
  bam <- plot_fixture()
  both <- bam_mapq(c(a = bam, b = bam), threads = 2)
  sizes <- bam_fragment_sizes(c(a = bam, b = bam), threads = 2)
  expect_s3_class(both, "nivostra_mapq")
  expect_s3_class(sizes, "nivostra_fragment_sizes")
  expect_identical(levels(both$sample), c("a", "b"))
  expect_gt(drawn_size(plot(both)), 1000)
  expect_gt(drawn_size(plot(sizes, log = TRUE)), 1000)
  covs <- bam_coverage(c(a = bam, b = bam), threads = 2)
  expect_identical(colnames(plot_coverage(covs, sprintf("%s:1-500", names(covs$a)[1]))),
                   c("a", "b"))
})

test_that("the MAPQ axis ends at the largest MAPQ, or 60, and leaves 255 off it", {
  mapq_table <- function(mapq, count = rep(10, length(mapq))) {
    new_mapq_table(data.frame(mapq = as.integer(mapq), count = count))
  }
  axis_end <- function(x) {
    png_file <- tempfile(fileext = ".png")
    on.exit(unlink(png_file))
    grDevices::png(png_file)
    on.exit(grDevices::dev.off(), add = TRUE, after = FALSE)
    plot(x)
    # matplot widens the range by 4 % on each side
    usr <- graphics::par("usr")[1:2]
    usr[2] - diff(usr) * 0.04 / 1.08
  }
  cases <- list(list(mapq = c(0, 3, 42), end = 60), list(mapq = c(0, 60, 255), end = 60),
                list(mapq = c(1, 70), end = 70), list(mapq = c(5, 70, 255), end = 70))
  for (case in cases) {
    expect_equal(axis_end(mapq_table(case$mapq)), case$end, tolerance = 1e-6,
                 info = paste(case$mapq, collapse = " "))
  }
  expect_identical(mapq_in_view(mapq_table(c(0, 255), c(3, 7)), FALSE)$note,
                   "MAPQ 255 (not available): 7 records")
  skip_if_not_installed("ggplot2")
  p <- ggplot2::autoplot(mapq_table(c(0, 3, 255)))
  expect_equal(ggplot2::ggplot_build(p)$layout$panel_params[[1]]$x.range, c(-3, 63))
})

test_that("proportions compare samples of different depth; labels say what was counted", {
  bam <- plot_fixture()
  deep <- bam_fragment_sizes(bam, threads = 2)
  one_mate <- bam_fragment_sizes(bam, threads = 2, filter = bam_filter(first = TRUE))
  expect_s3_class(deep, c("nivostra_fragment_sizes", "data.frame"), exact = TRUE)
  expect_s3_class(one_mate, c("nivostra_fragment_sizes", "nivostra_per_fragment",
                              "data.frame"), exact = TRUE)
  several <- bam_fragment_sizes(c(a = bam, b = bam), threads = 2,
                                filter = bam_filter(second = TRUE))
  expect_s3_class(several[several$sample == "b", ], "nivostra_per_fragment")
  both <- with_samples(list(deep = deep, shallow = transform(deep, count = count / 100)),
                       "nivostra_fragment_sizes")
  shares <- as_proportions(both, TRUE)
  expect_equal(shares$count[shares$sample == "deep"], deep$count / sum(deep$count))
  expect_equal(shares$count[shares$sample == "shallow"], shares$count[shares$sample == "deep"])
  for (draw in list(function() plot(both, proportion = TRUE),
                    function() plot(bam_mapq(c(a = bam, b = bam), threads = 2),
                                    proportion = TRUE, log = TRUE))) {
    expect_gt(drawn_size(draw()), 1000)
  }
  expect_error(plot(deep, proportion = NA), "`proportion`")
  skip_if_not_installed("ggplot2")
  expect_identical(ggplot2::autoplot(one_mate)$labels$y, "fragments")
  expect_identical(ggplot2::autoplot(deep, proportion = TRUE)$labels$y,
                   "proportion of records")
  expect_identical(ggplot2::autoplot(bam_mapq(bam, threads = 2))$labels$y, "records")
})
