// The number of mapped records per mapping quality.
#include <array>
#include <vector>

#include "summaries/summaries.h"

namespace {
// Counts records by MAPQ in one 256-entry table per slot, so the scan callback increments without
// a lock, then sums the tables and emits the non-zero entries in ascending order. A scan that
// fails to open or to finish leaves the histogram empty.
constexpr int mapq_values = 256;
using mapq_table = std::array<uint64_t, mapq_values>;
}  // namespace

mapq_histogram mapq_distribution(const scan_request& request, call_status& status) {
  mapq_histogram histogram;
  bam_scan scan(request, status);
  scan.set_fields(0);  // the fixed fields only
  if (!scan.open()) return histogram;
  record_filter filter = scan.filter();
  // Set on a copy of the scan's filter, so unmapped records are left out even when the request
  // does not exclude them.
  filter.excluded_flags |= flag_unmapped;

  std::vector<mapq_table> tables(scan.threads(), mapq_table{});
  bool finished = scan.run(
      "BAM decompression failed while computing MAPQ distribution",
      [&](unsigned slot, bam_record& view) {
        if (filter.passes(*view.core)) ++tables[slot][view.core->mapq];
      },
      [] {});
  if (!finished) return histogram;

  mapq_table merged{};
  for (const mapq_table& table : tables)
    for (int q = 0; q < mapq_values; ++q) merged[q] += table[q];
  for (int q = 0; q < mapq_values; ++q) {
    if (merged[q] == 0) continue;
    histogram.mapq.push_back(q);
    histogram.count.push_back(merged[q]);
  }
  return histogram;
}
