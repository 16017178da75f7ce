// The regions of an engine that takes them only as a filter (summaries,
// coverage): a record passes when it is mapped and overlaps one of them,
// by the overlap rule of the record reader and the counter (closed 1-based
// intervals over the record's reference span), whatever its strand. With
// no regions given every record passes.
//
// Contract: build() then attach() on the calling thread (each false with
// the status failed); keeps() after that from any thread.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "regions/which_regions.h"
#include "reader/records/record_view.h"
#include "reader/records/sam_flags.h"

class region_selection {
 public:
  // Builds the lookup; false, with the status failed, as build_which_regions.
  bool build(const region_request& request, call_status& status);
  // Checks the region names against the header and ties the regions to the
  // references; call after opening, before the first record.
  bool attach(const std::vector<std::string>& header_names, call_status& status);

  bool active() const { return active_; }

  // For active selections: whether the record overlaps a region.
  bool keeps(bam_record& view) const {
    const bam_core& core = *view.core;
    if (core.refID < 0 || (core.flag & flag_unmapped)) return false;
    if (size_t(core.refID) >= by_reference_.size()) return false;
    const which_sequence* regions = by_reference_[size_t(core.refID)];
    if (!regions) return false;
    const int64_t record_start = int64_t(core.pos) + 1;
    return regions->first_overlap(record_start, record_start + view.reference_span() - 1) >= 0;
  }

  // The bases the regions cover on reference `ref` of `length` bases, as
  // sorted disjoint 0-based half-open intervals.
  std::vector<std::pair<int64_t, int64_t>> covered(size_t ref, int64_t length) const;

 private:
  bool active_ = false;
  region_request request_;
  which_region_map map_;
  regions_per_reference by_reference_;
};
