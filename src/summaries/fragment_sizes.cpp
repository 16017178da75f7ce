// The number of records per absolute template length. Common sizes go to a
// dense table; the rare long ones to a hash map, so the table stays small.
#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "regions/region_selection.h"
#include "summaries/summaries.h"

namespace {
struct size_counts {
  std::vector<uint64_t> dense;
  std::unordered_map<int32_t, uint64_t> sparse;
};
// No 32-bit magnitude exists for this length, and BAM does not allow it.
constexpr int32_t unrepresentable_tlen = INT32_MIN;
// The dense table of each slot never grows past this many sizes, whatever
// dense_max asks for: only speed depends on the split, never the counts.
constexpr int largest_dense_table = 100000;
}  // namespace

fragment_size_histogram fragment_size_distribution(const scan_request& request,
                                                   const fragment_size_options& options,
                                                   call_status& status) {
  fragment_size_histogram histogram;
  const int dense_max = std::clamp(options.dense_max, 1, largest_dense_table);
  const uint16_t both_mapped_bits =
      options.require_both_mapped ? flag_unmapped | flag_mate_unmapped : 0;

  region_selection selection;
  if (!selection.build(options.regions, status)) return histogram;
  bam_scan scan(request, status);
  // The fixed fields only, and the CIGAR for the overlap test of regions.
  scan.set_fields(selection.active() ? record_fields::cigar : 0);
  if (!scan.open() || !selection.attach(scan.ref_names(), status)) return histogram;
  const bool selective = selection.active();
  const record_filter& filter = scan.filter();

  std::vector<size_counts> counts(scan.threads());
  for (size_counts& c : counts) c.dense.assign(size_t(dense_max) + 1, 0);

  bool finished = scan.run(
      "BAM decompression failed while computing fragment sizes",
      [&](unsigned slot, bam_record& view) {
        const bam_core& core = *view.core;
        if (!filter.passes(core) || (core.flag & both_mapped_bits)) return;
        if (core.tlen == unrepresentable_tlen) return;
        if (selective && !selection.keeps(view)) return;
        int32_t size = std::abs(core.tlen);
        if (size <= dense_max)
          ++counts[slot].dense[size];
        else
          ++counts[slot].sparse[size];
      },
      [] {});
  if (!finished) return histogram;

  std::vector<uint64_t> dense(size_t(dense_max) + 1, 0);
  std::unordered_map<int32_t, uint64_t> sparse;
  for (const size_counts& c : counts) {
    for (size_t i = 0; i < dense.size(); ++i) dense[i] += c.dense[i];
    for (const auto& entry : c.sparse) sparse[entry.first] += entry.second;
  }
  std::vector<int32_t> long_sizes;
  long_sizes.reserve(sparse.size());
  for (const auto& entry : sparse) long_sizes.push_back(entry.first);
  std::sort(long_sizes.begin(), long_sizes.end());

  for (size_t i = 0; i < dense.size(); ++i) {
    if (dense[i] == 0) continue;
    histogram.size.push_back(int(i));
    histogram.count.push_back(dense[i]);
  }
  for (int32_t size : long_sizes) {
    histogram.size.push_back(size);
    histogram.count.push_back(sparse[size]);
  }
  return histogram;
}
