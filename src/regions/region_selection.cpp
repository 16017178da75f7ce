/*
 * Turns a request into lookups by refID in two steps, names first and header second, and flattens
 * one reference's regions into merged intervals.
 */
#include "regions/region_selection.h"

#include <algorithm>

bool region_selection::build(const region_request& request, call_status& status) {
  active_ = !request.empty();
  request_ = request;
  // Only the copy loses its strands; the caller's request is untouched.
  request_.strands.clear();
  if (!active_) return true;
  if (!build_which_regions(request_, map_, status)) return false;
  return true;
}

bool region_selection::attach(const std::vector<std::string>& header_names,
                              call_status& status) {
  if (!active_) return true;
  if (!check_which_seqlevels(request_, header_names, status)) return false;
  // These are pointers into map_, so map_ must not change afterwards.
  by_reference_ = regions_by_reference(map_, header_names);
  return true;
}

std::vector<std::pair<int64_t, int64_t>> region_selection::covered(size_t ref,
                                                                   int64_t length) const {
  std::vector<std::pair<int64_t, int64_t>> spans;
  // With no regions given, this returns no spans, although every record passes then.
  if (ref >= by_reference_.size() || !by_reference_[ref]) return spans;
  for (const which_region& region : by_reference_[ref]->regions) {
    // Closed 11-20 becomes [10, 20), or [10, 15) when length is 15; a region starting past the end
    // is dropped.
    const int64_t begin = int64_t(region.start) - 1;
    const int64_t end = std::min<int64_t>(region.end, length);
    if (begin < end) spans.emplace_back(begin, end);
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<int64_t, int64_t>> merged;
  for (const auto& span : spans) {
    // Touching spans join too: [0, 10) and [10, 20) give [0, 20). The max keeps [0, 50) whole when
    // [10, 20) follows.
    if (!merged.empty() && span.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, span.second);
    } else {
      merged.push_back(span);
    }
  }
  return merged;
}
