// Region arguments as the caller gives them (region_request, the one type
// of a call's regions as asked), turned into the region map, and their
// sequence names checked against the BAM header. Both run on the calling
// thread before any record is read; the maps they build are then only read,
// by any number of threads. Bad input fails the status (never throws).
//
// A call's regions have one type per role, all in regions/:
// - region_request (here): the regions as asked, in argument order, with
//   their labels, strands and missing marks;
// - which_region_map (which_region_map.h): per sequence name, the regions
//   of that name (which_sequence) and the lookup of those a record
//   overlaps; strand_regions (here) splits it by strand;
// - regions_per_reference (which_region_map.h) and
//   strand_regions_by_reference (here): the same lookups by refID, for the
//   workers;
// - region_selection (region_selection.h): the lookup used as a record
//   filter;
// - reference_interval (reference_interval.h): one interval on a header
//   reference, 0-based half-open, once names are resolved (the index plan,
//   depth, the pileup's reported regions).
// - sorted_regions (region_sweep.h): the intervals of one reference by
//   start, searched or walked along with a slot's records in position
//   order, where counting meets many intervals (per-region counts, genes).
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
// It points into the strand_regions it was made from.
struct strand_regions_by_reference {
  regions_per_reference forward;
  regions_per_reference reverse;

  strand_regions_by_reference(const strand_regions& regions,
                              const std::vector<std::string>& names);
  const regions_per_reference& of_strand(bool is_reverse) const {
    return is_reverse ? reverse : forward;
  }
};

// Fails the status, listing each missing name once, when a sequence name
// (that is not itself NA) is not a header reference name.
bool check_which_seqlevels(const region_request& request,
                           const std::vector<std::string>& header_names, call_status& status);
