// The depth summarizer: tallies, regions (overlapping, unordered, past the
// reference end), thresholds, medians and quantized bands from runs.
#include "depth/depth_summaries.h"

#include <gtest/gtest.h>

namespace {

// Feeds per-base depths of each reference as runs of one base each; the
// result must not depend on how the runs are cut, so a second pass feeds
// maximal runs and is compared.
depth_summaries summarize(const depth_settings& settings,
                          const std::vector<std::vector<int32_t>>& depths, bool maximal) {
  std::vector<uint32_t> lengths;
  for (const auto& d : depths) lengths.push_back(uint32_t(d.size()));
  depth_summarizer sink(settings, lengths);
  for (size_t r = 0; r < depths.size(); ++r) {
    const std::vector<int32_t>& d = depths[r];
    for (size_t i = 0; i < d.size();) {
      size_t j = i + 1;
      while (maximal && j < d.size() && d[j] == d[i]) ++j;
      sink.add(int32_t(r), int64_t(i), int64_t(j - i), d[i]);
      i = j;
    }
  }
  sink.finish();
  return sink.result();
}

TEST(DepthSummaries, TalliesRegionsAndThresholds) {
  depth_settings settings;
  settings.regions = {{0, 2, 6}, {1, 0, 3}, {0, 0, 10}, {0, 4, 5}, {0, 8, 20}};
  settings.thresholds = {1, 3};
  const std::vector<std::vector<int32_t>> depths = {{0, 1, 3, 3, 2, 0, 0, 5, 5, 1},
                                                    {4, 4, 0}};
  for (bool maximal : {false, true}) {
    const depth_summaries s = summarize(settings, depths, maximal);
    EXPECT_EQ(s.genome[0].length, 10u);
    EXPECT_EQ(s.genome[0].bases, 20u);
    EXPECT_EQ(s.genome[0].min, 0);
    EXPECT_EQ(s.genome[0].max, 5);
    EXPECT_EQ(s.genome[0].histogram, (std::vector<uint64_t>{3, 2, 1, 2, 0, 2}));
    const std::vector<double> means = {8.0 / 4, 8.0 / 3, 20.0 / 10, 2.0, 6.0 / 2};
    for (size_t i = 0; i < means.size(); ++i) EXPECT_DOUBLE_EQ(s.region_values[i], means[i]);
    // bases >= 1 and >= 3 per region; region 4 ends past the reference end
    EXPECT_EQ(s.region_thresholds, (std::vector<uint64_t>{3, 2, 2, 2, 7, 4, 1, 0, 2, 1}));
    // each region's bases count in the region tally, overlaps included
    EXPECT_EQ(s.in_regions[0].length, 4u + 10u + 1u + 2u);
    EXPECT_EQ(s.in_regions[1].bases, 8u);
  }
}

TEST(DepthSummaries, MediansTakeTheLowerMiddle) {
  std::vector<std::pair<int32_t, uint64_t>> runs = {{3, 2}, {1, 2}};
  EXPECT_EQ(median_depth(runs), 1);
  runs = {{3, 3}, {1, 2}};
  EXPECT_EQ(median_depth(runs), 3);
  runs.clear();
  EXPECT_EQ(median_depth(runs), 0);
  depth_settings settings;
  settings.median = true;
  settings.regions = {{0, 0, 4}, {0, 1, 4}};
  const depth_summaries s = summarize(settings, {{7, 2, 9, 9}}, true);
  EXPECT_EQ(s.region_values, (std::vector<double>{7, 9}));
}

TEST(DepthSummaries, QuantizedRunsMergeWithinBandsAndReferences) {
  depth_settings settings;
  settings.quantize = {1, 3, open_band_edge};
  const std::vector<std::vector<int32_t>> depths = {{0, 1, 2, 3, 9, 0, 2}, {2, 2}};
  for (bool maximal : {false, true}) {
    const quantized_runs q = summarize(settings, depths, maximal).quantized;
    EXPECT_EQ(q.ref, (std::vector<int32_t>{0, 0, 0, 1}));
    EXPECT_EQ(q.start, (std::vector<int64_t>{1, 3, 6, 0}));
    EXPECT_EQ(q.end, (std::vector<int64_t>{3, 5, 7, 2}));
    EXPECT_EQ(q.band, (std::vector<int32_t>{0, 1, 0, 0}));
  }
}

}  // namespace
