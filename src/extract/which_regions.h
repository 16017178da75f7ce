// Region arguments as the caller gives them, turned into the region map, and
// their sequence names checked against the BAM header. Both run on the
// calling thread before any record is read.
#pragma once
#include <string>
#include <vector>

#include "extract/which_region_map.h"
#include "reader/call_status.h"

// One entry per region, in argument order. An entry marked missing (its
// name, start or end was NA) is dropped; labels are empty or one per entry,
// and an entry whose label is missing gets the default label.
struct region_request {
  std::vector<std::string> seqnames;
  std::vector<int> starts;
  std::vector<int> ends;
  std::vector<std::string> labels;
  std::vector<char> missing;
  std::vector<char> seqname_missing;  // the name itself was NA
  std::vector<char> label_missing;

  bool empty() const { return seqnames.empty(); }
};

// Drops missing entries and those ending before their start (starts are
// clamped to 1). Fails the status when starts or ends are shorter than
// seqnames.
bool build_which_regions(const region_request& request, which_region_map& out,
                         call_status& status);

// Fails the status, listing each missing name once, when a sequence name
// (that is not itself NA) is not a header reference name.
bool check_which_seqlevels(const region_request& request,
                           const std::vector<std::string>& header_names, call_status& status);
