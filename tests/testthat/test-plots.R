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
  expect_gt(drawn_size(depth <- plot_coverage(cov, region)), 1000)
  expect_identical(dim(depth), c(2000L, 1L))
  expect_equal(depth[, 1], as.numeric(cov[[first]][1:2000]))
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

test_that("coverage plots name a bad region or coverage", {
  cov <- bam_coverage(plot_fixture(), threads = 2)
  first <- names(cov)[1]
  expect_error(plot_coverage(cov, "nowhere:1-10"), "no sequence 'nowhere'")
  expect_error(plot_coverage(cov, sprintf("%s:1-%d", first, length(cov[[first]]) + 1)),
               "past the end")
  expect_error(plot_coverage(cov, sprintf("%s:20-10", first)), "empty")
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
