// What a depth report holds, computed from the depth of each reference as
// it is handed over in runs (a stretch of bases of one depth), in position
// order: per-reference totals and depth histograms, the mean or median and
// threshold counts of each region, and the runs merged into quantized bands.
// Nothing here holds a per-base array: memory is the result plus the runs
// of the regions being summed.
//
// Contract: a depth_summarizer is fed by one thread, in position order,
// and finished once; result() after finish(). Nothing here fails: the
// regions were resolved against the header before.
#pragma once
#include <cstdint>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "regions/reference_interval.h"


// The upper edge of the last quantize band when it is open ("inf").
constexpr int64_t open_band_edge = std::numeric_limits<int64_t>::max();

struct depth_settings {
  // In result order; they may overlap and come in any order.
  std::vector<reference_interval> regions;
  bool median = false;          // per region: the median depth, else the mean
  std::vector<int64_t> thresholds;  // per region: bases at or above each
  // Ascending band edges: band k is [quantize[k], quantize[k + 1]); empty for
  // no quantized runs. Depths outside every band are left out.
  std::vector<int64_t> quantize;
  // When not empty, one list per reference of sorted, disjoint, 0-based
  // half-open spans: every base outside them counts as depth 0.
  std::vector<std::vector<std::pair<int64_t, int64_t>>> only_within;
};

// The depths of a set of bases: their number, summed depth, extremes and
// how many bases have each depth.
struct depth_tally {
  uint64_t length = 0;
  uint64_t bases = 0;  // the sum of the depths
  int32_t min = 0;
  int32_t max = 0;
  std::vector<uint64_t> histogram;  // [depth]: bases

  void add(int32_t depth, uint64_t n);
};

struct quantized_runs {
  std::vector<int32_t> ref;
  std::vector<int64_t> start;  // 0-based
  std::vector<int64_t> end;
  std::vector<int32_t> band;   // index of the band's lower edge in quantize
};

struct depth_summaries {
  std::vector<depth_tally> genome;      // per reference
  std::vector<depth_tally> in_regions;  // per reference, its regions' bases
  std::vector<double> region_values;    // per region: mean or median
  // per region, thresholds.size() counts
  std::vector<uint64_t> region_thresholds;
  quantized_runs quantized;
};

// Thread contract: one summarizer is fed by one thread.
class depth_summarizer {
 public:
  depth_summarizer(const depth_settings& settings, const std::vector<uint32_t>& lengths);

  // `bases` bases of reference `ref` from `start` on have depth `depth`.
  // Each reference's runs come in position order from 0 to its length, and
  // the references in ascending order.
  void add(int32_t ref, int64_t start, int64_t bases, int32_t depth);
  // Ends the last reference; call once, after the last add.
  void finish();

  depth_summaries& result() { return out_; }

 private:
  struct region_sum {
    uint64_t bases = 0;
    std::vector<uint64_t> above;  // per threshold
    std::vector<std::pair<int32_t, uint64_t>> runs;  // (depth, bases), for the median
  };
  void add_run(int32_t ref, int64_t start, int64_t end, int32_t depth);
  void add_masked(int32_t ref, int64_t start, int64_t end, int32_t depth);
  void begin_reference(int32_t ref);
  void end_region(size_t region);
  void add_to_regions(int64_t start, int64_t end, int32_t depth);
  void add_quantized(int32_t ref, int64_t start, int64_t end, int32_t depth);
  int32_t band_of(int32_t depth) const;

  const depth_settings& settings_;
  std::vector<int64_t> lengths_;
  depth_summaries out_;
  int32_t current_ = -1;
  // Regions of the current reference by start, the next one to open, and
  // the open ones.
  std::vector<std::vector<size_t>> regions_by_ref_;
  size_t next_region_ = 0;
  std::vector<size_t> open_;
  std::vector<region_sum> sums_;
  bool quantized_open_ = false;
  size_t next_span_ = 0;  // in only_within[current_]
};

// The median of runs of (depth, bases): the depth of the base at 0-based
// rank floor((total - 1) / 2) in depth order, the lower of the two middle
// ones for an even count, as mosdepth takes it; 0 for no bases. Sorts `runs`.
double median_depth(std::vector<std::pair<int32_t, uint64_t>>& runs);
