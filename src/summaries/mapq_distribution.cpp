// The number of mapped records per mapping quality.
#include <array>
#include <vector>

#include "regions/region_selection.h"
#include "summaries/summaries.h"

namespace {
// MAPQ is an 8-bit field, so any value indexes a table of this size without a range check.
constexpr int mapq_values = 256;
using mapq_table = std::array<uint64_t, mapq_values>;
}  // namespace

mapq_histogram mapq_distribution(const scan_request& request, call_status& status,
                                 const region_request& regions) {
  mapq_histogram histogram;
  region_selection selection;
  if (!selection.build(regions, status)) return histogram;
  bam_scan scan(request, status);
  // The fixed fields only, and the CIGAR for the overlap test of regions.
  scan.set_fields(selection.active() ? record_fields::cigar : 0);
  if (!scan.open() || !selection.attach(scan.ref_names(), status)) return histogram;
  const bool selective = selection.active();
  // A copy, because the flag added below is for this count alone. A record must have none of the
  // excluded flags.
  record_filter filter = scan.filter();
  filter.excluded_flags |= flag_unmapped;

  // One zeroed table per slot lets slots count without locks; the tables are summed after the run.
  std::vector<mapq_table> tables(scan.threads(), mapq_table{});
  bool finished = scan.run(
      "BAM decompression failed while computing MAPQ distribution",
      [&](unsigned slot, bam_record& view) {
        if (!filter.passes(*view.core) || (selective && !selection.keeps(view))) return;
        ++tables[slot][view.core->mapq];
      },
      [] {});
  // The tables may hold partial counts here, so they are dropped unmerged.
  if (!finished) return histogram;

  mapq_table merged{};
  for (const mapq_table& table : tables)
    for (int q = 0; q < mapq_values; ++q) merged[q] += table[q];
  // Walking by value gives ascending order, and unseen qualities are left out.
  for (int q = 0; q < mapq_values; ++q) {
    if (merged[q] == 0) continue;
    histogram.mapq.push_back(q);
    histogram.count.push_back(merged[q]);
  }
  return histogram;
}
