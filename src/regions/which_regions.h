// Region arguments as the caller gives them (region_request, the one type
// of a call's regions as asked), turned into the region map, and their
// sequence names checked against the BAM header. Both run on the calling
// thread before any record is read; the maps they build are then only read,
// by any number of threads. Bad input fails the status (never throws).
#pragma once
#include <string>
#include <vector>

#include "regions/which_region_map.h"
#include "call/call_status.h"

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
  // '+', '-' or '*' per entry; empty when strands are ignored.
  std::vector<char> strands;

  bool empty() const { return seqnames.empty(); }
  bool by_strand() const { return !strands.empty(); }
};

// Drops missing entries and those ending before their start (starts are
// clamped to 1). Fails the status when starts or ends are shorter than
// seqnames.
// With `strand` '+' or '-', only the entries of that strand or of '*' are
// added (entries without a strand count as '*').
bool build_which_regions(const region_request& request, which_region_map& out,
                         call_status& status, char strand = 0);

// The regions a record is tested against, chosen by its strand: a record on
// the forward strand meets the "+" and "*" regions, one on the reverse
// strand the "-" and "*" regions. When strands are ignored there is one map
// of every region. Each region keeps its argument position, so per-region
// results do not depend on the split.
class strand_regions {
 public:
  // Builds the maps as build_which_regions does.
  bool build(const region_request& request, call_status& status);
  // For a record whose FLAG has (reverse == true) or lacks bit 0x10.
  const which_region_map& of_strand(bool reverse) const {
    return reverse && by_strand_ ? reverse_ : forward_;
  }
  bool by_strand() const { return by_strand_; }

 private:
  which_region_map forward_;
  which_region_map reverse_;
  bool by_strand_ = false;
};

// regions_by_reference for both strands, so that workers index by refID.
struct strand_regions_by_reference {
  std::vector<const which_sequence*> forward;
  std::vector<const which_sequence*> reverse;

  strand_regions_by_reference(const strand_regions& regions,
                              const std::vector<std::string>& names);
  const std::vector<const which_sequence*>& of_strand(bool is_reverse) const {
    return is_reverse ? reverse : forward;
  }
};

// Fails the status, listing each missing name once, when a sequence name
// (that is not itself NA) is not a header reference name.
bool check_which_seqlevels(const region_request& request,
                           const std::vector<std::string>& header_names, call_status& status);
