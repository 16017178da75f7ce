// Depth summaries of a coordinate-sorted BAM file in one pass, the way
// mosdepth reports them. The depth is built window by window: after each
// batch of records, every base before the start of the batch's last record
// is final (no later record can start there), so its runs go to the
// summaries and are dropped. Memory is bounded by the result and the
// segments of one window, never by the genome.
//
// Contract: compute_depth runs on the calling thread (the scan opens its
// own parallel regions, the summaries are fed by one thread) and fails the
// status, never throwing, with the messages given below.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "depth/depth_summaries.h"
#include "regions/which_regions.h"
#include "reader/bam_scan.h"

enum class mate_overlap {
  // Bases that both mates of a proper pair cover count once, as mosdepth
  // counts them.
  once,
  // Each record counts on its own, as bam_coverage() counts.
  twice
};

struct depth_options {
  mate_overlap overlapping_mates = mate_overlap::once;
  // A record covers its whole reference span, deletions and skips
  // included, and mates are not looked at (mosdepth -x).
  bool fast = false;
  // A proper pair with positive TLEN covers [POS, POS + TLEN) once; its
  // mate nothing; every other record its reference span (bam_coverage's
  // fragment mode).
  bool fragments = false;
  // Records whose |TLEN| is below the first or above the second (when
  // above 0) are left out.
  int64_t min_fragment_length = 0;
  int64_t max_fragment_length = 0;
  // When not empty, only records whose RG tag names one of them.
  std::vector<std::string> read_groups;

  // Windows of this many bases over every reference (0: none) ...
  int64_t window = 0;
  // ... or these regions, by reference name, 0-based half-open.
  std::vector<std::string> region_names;
  std::vector<int64_t> region_starts;
  std::vector<int64_t> region_ends;

  bool median = false;
  std::vector<int64_t> thresholds;
  std::vector<int64_t> quantize;
  // When given, only records overlapping these regions count, and every
  // base outside them has depth 0 (as for bam_coverage's regions); the
  // request may then read only the index ranges that hold them.
  region_request only_regions;
};

struct depth_result {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  // Per reference: whether any mapped record names it (mosdepth leaves the
  // others out of its summary and distributions).
  std::vector<char> has_records;
  // The regions summed: the windows or the given regions, in result order.
  std::vector<reference_interval> regions;
  depth_summaries summaries;
};

// False, with the status failed, on failure: the open failures of
// bam_scan, "BAM decompression failed while computing depth", a region on
// an unknown reference, a file not sorted by coordinate, "std::bad_alloc".
bool compute_depth(const scan_request& request, const depth_options& options,
                   call_status& status, depth_result& out);
