// Alignment records per reference sequence, optionally within regions.
//
// Contract: count_reads runs one bam_scan on the calling thread and returns
// false with the status failed (its cause in status.log) on failure.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "regions/which_regions.h"
#include "reader/bam_scan.h"

struct count_options {
  bool include_unmapped = false;  // count unmapped records (not with regions)
  region_request regions;         // empty: every record
  // Count per region instead of per reference: every mapped record that
  // passes the filter once in each region it overlaps.
  bool per_region = false;
};

// Per header reference, the mapped records that pass the filter (and, with
// regions, overlap one); then the unmapped ones. With per_region, counts and
// unmapped stay 0 and region_counts holds one count per entry of the region
// request, in its order (0 for entries that select nothing).
struct read_counts {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  std::vector<uint64_t> counts;
  uint64_t unmapped = 0;
  std::vector<uint64_t> region_counts;
};

bool count_reads(const scan_request& request, const count_options& options,
                 call_status& status, read_counts& out);
