// Contract: plan_reading and use_read_plan run on the calling thread before
// the scan opens; a plan that cannot be used either fails the status (the
// index was asked for) or adds a warning and reads the whole file. The plan
// never changes the call's thread count: it only caps the scan's
// (scan_request::max_scan_threads).
//
// Whether a call with regions reads the whole file or only the stretches
// its BAM index names, and which stretches. An index is trusted only after
// it has passed every check that costs little: it is not older than the
// BAM file, it parses, it has as many references as the header, and the
// ranges about to be read start on BGZF blocks inside the file. An index
// that fails one is never used for part of a result: the call fails (the
// index was required) or reads the whole file with a warning.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "reader/blocks/remote_file.h"
#include "regions/which_regions.h"
#include "reader/bam_scan.h"
#include "call/call_status.h"
#include "reader/blocks/virtual_range.h"

enum class index_use {
  never,         // the whole file, as without an index
  when_cheaper,  // the index when it reads less than index_pays_below of the file
  always,        // the index, or a failure when there is none that works
};

struct index_settings {
  std::string path;  // empty when no index was found
  index_use use = index_use::never;
  unsigned threads = 1;  // for finding the ranges of many regions
  remote_settings remote;  // how a remote BAM file is examined
};

// Reading ranges costs more per byte than one sequential pass (seeks, a
// block source restarted per range, blocks shared by neighbours), so the
// index is chosen on its own only when the bytes it names are well below
// the file's size. Measured with bench/bench_index.R.
constexpr double index_pays_below = 0.5;

struct read_plan {
  bool by_index = false;
  std::vector<virtual_range> ranges;  // when by_index
  uint64_t index_bytes = 0;           // compressed bytes the ranges would read
  uint64_t file_size = 0;
  // Where the records without a reference begin (they follow every other
  // record): past the end of every chunk of the index.
  uint64_t unplaced_begin = 0;
  // One line saying what was chosen and why, for profiles and verbose output.
  std::string summary;
};

// Decides how the call reads `bam_path` for `regions` (with its header's
// reference names `header_names`). False, with the status failed, only
// when the index is required and cannot be used; with use = when_cheaper a
// bad index becomes a warning and the whole file is read.
bool plan_reading(const std::string& bam_path, const std::vector<std::string>& header_names,
                  const index_settings& settings, const region_request& regions,
                  read_plan& plan, call_status& status);

// The same, reading the header names from the file itself. A file whose
// header cannot be read is left to the engine, which fails on it.
bool plan_reading(const std::string& bam_path, const index_settings& settings,
                  const region_request& regions, read_plan& plan, call_status& status);

// Gives the request the plan's ranges when the plan reads by the index.
// Regions where the index has no records leave no range; an empty range
// then stands for them, since a request without ranges reads everything.
//
// A few blocks are no work for a team: starting and joining threads would
// cost more than inflating them, most of all on a busy machine. So the
// call takes one thread per index_bytes_per_thread of what it reads (the
// results never depend on the thread count).
constexpr uint64_t index_bytes_per_thread = uint64_t(256) << 10;

inline void use_read_plan(scan_request& request, const read_plan& plan) {
  if (!plan.by_index) return;
  request.ranges = plan.ranges;
  if (request.ranges.empty()) request.ranges.push_back(virtual_range{});
  const uint64_t useful = std::max<uint64_t>(1, plan.index_bytes / index_bytes_per_thread);
  if (uint64_t(request.n_threads) > useful) request.max_scan_threads = unsigned(useful);
}
