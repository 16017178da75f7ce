// Alignment records per reference sequence, optionally within regions.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "extract/which_regions.h"
#include "reader/bam_scan.h"

struct count_options {
  bool include_unmapped = false;  // count unmapped records (not with regions)
  region_request regions;         // empty: every record
};

// Per header reference, the mapped records that pass the filter (and, with
// regions, overlap one); then the unmapped ones.
struct read_counts {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  std::vector<uint64_t> counts;
  uint64_t unmapped = 0;
};

bool count_reads(const scan_request& request, const count_options& options,
                 call_status& status, read_counts& out);
