// The "which" regions of a call, grouped by sequence name, and the overlap
// query that selects a record by them. Plain C++ (no R headers) so that the
// unit tests can build it on its own.
//
// The selecting region of a record is always the first region, in argument
// order, whose closed 1-based interval shares at least one base with the
// record's. Scanning a sequence's whole list per record costs too much with
// many regions, so every sequence also gets a region_lookup, built once
// before the parallel pass, that answers the same question in logarithmic
// time. first_overlap_by_scan is the plain scan the lookup must agree with.
//
// Contract: add_which_region and index_which_regions run on one thread
// before any record is read; after that the map, its lookups and the
// vectors of regions_by_reference are only read, by any number of
// threads. Nothing here fails (add_which_region only drops an empty entry).
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct which_region {
  int32_t start;  // first base, 1-based, at least 1
  int32_t end;    // last base, 1-based inclusive, at least start
  std::string label;
  int32_t argument_index = -1;  // position among the caller's regions, if known
};

// Index (into `regions`) of the first region overlapping [record_start,
// record_end], or -1, found by walking the list in argument order.
int first_overlap_by_scan(const std::vector<which_region>& regions, int64_t record_start,
                          int64_t record_end);

// Indices of every region overlapping [record_start, record_end], ascending,
// by the same walk.
std::vector<int> all_overlaps_by_scan(const std::vector<which_region>& regions,
                                      int64_t record_start, int64_t record_end);

// The regions of one sequence cut into disjoint pieces, each owned by the
// first region (in argument order) that covers it, with a minimum tree over
// the owners. A record overlaps exactly the regions that cover one of the
// pieces it touches, so the lowest owner among those pieces is the region
// the plain scan would stop at.
//
// For queries that want every overlapping region, the regions are also kept
// sorted by start as the in-order sequence of an implicit balanced tree
// (the root of positions [lo, hi) is (lo + hi) / 2) whose nodes hold the
// largest end in their subtree; a query skips every subtree that ends before
// the record or starts after it, so it costs about log n plus the overlaps.
class region_lookup {
 public:
  region_lookup() = default;
  explicit region_lookup(const std::vector<which_region>& regions);

  // Same result as first_overlap_by_scan on the regions it was built from.
  int first_overlap(int64_t record_start, int64_t record_end) const;

  // Calls visit(index) once for each region overlapping [record_start,
  // record_end], in no particular order; the indices are those of the
  // regions it was built from. Expects record_start <= record_end.
  template <class Visit>
  void for_each_overlap(int64_t record_start, int64_t record_end, Visit&& visit) const;

  size_t piece_count() const { return piece_start_.size(); }

 private:
  std::vector<int64_t> piece_start_;  // sorted; pieces never overlap
  std::vector<int64_t> piece_end_;    // sorted too, since pieces are disjoint
  std::vector<int32_t> min_tree_;     // leaves at [leaf_base_, 2 * leaf_base_)
  size_t leaf_base_ = 0;

  // One node of the overlap tree: a region (sorted by start) and the largest
  // end in the subtree rooted at it, side by side so that a query touches
  // one cache line per node.
  struct tree_node {
    int32_t start;
    int32_t end;
    int32_t subtree_max_end;
    int32_t index;  // in argument order
  };
  std::vector<tree_node> tree_;

  int lowest_owner(size_t first, size_t last) const;
  void build_overlap_tree(const std::vector<which_region>& regions);
  int32_t fill_subtree_max_end(uint32_t lo, uint32_t hi);
};

template <class Visit>
void region_lookup::for_each_overlap(int64_t record_start, int64_t record_end,
                                     Visit&& visit) const {
  struct span {
    uint32_t lo, hi;
  };
  // Each step pops one subtree and pushes at most its two children, so the
  // stack never holds more than one entry per tree level plus one.
  span pending[66];
  int top = 0;
  pending[top++] = span{0, uint32_t(tree_.size())};
  while (top > 0) {
    const span s = pending[--top];
    if (s.lo >= s.hi) continue;
    const uint32_t root = s.lo + (s.hi - s.lo) / 2;
    const tree_node& node = tree_[root];
    if (node.subtree_max_end < record_start) continue;
    pending[top++] = span{s.lo, root};
    // The root and everything right of it start at or after the root's start.
    if (node.start > record_end) continue;
    if (node.end >= record_start) visit(int(node.index));
    pending[top++] = span{root + 1, s.hi};
  }
}

// One sequence's regions in argument order (duplicates kept), their lookup
// and, compact beside it, each region's argument position (for engines that
// count per region: stepping over the labels would cost a cache miss per
// overlap).
struct which_sequence {
  std::vector<which_region> regions;
  region_lookup lookup;
  std::vector<int32_t> argument_index;  // regions[i].argument_index

  int first_overlap(int64_t record_start, int64_t record_end) const {
    return regions.empty() ? -1 : lookup.first_overlap(record_start, record_end);
  }
};

// Sequence name (compared byte for byte) to its regions.
using which_region_map = std::unordered_map<std::string, which_sequence>;

// Appends one region after clamping its start to 1. Returns false, adding
// nothing, when the region ends before its clamped start. A null label gives
// the default label "name:start-end" (with the clamped start).
bool add_which_region(which_region_map& map, const std::string& seqname, int32_t start,
                      int32_t end, const std::string* label, int32_t argument_index = -1);

// Builds every sequence's lookup and argument positions; call once after
// the last add_which_region.
void index_which_regions(which_region_map& map);

// The regions of each header reference, by refID (null when it has none), so
// that workers index by refID instead of hashing the reference name per
// record. It points into the map it was made from.
using regions_per_reference = std::vector<const which_sequence*>;

regions_per_reference regions_by_reference(const which_region_map& map,
                                           const std::vector<std::string>& names);

// Sets label_out to the label of the selecting region and returns true, or
// returns false leaving label_out as it was.
bool find_which_region(const which_region_map& map, const std::string& seqname,
                       int64_t record_start, int64_t record_end, std::string& label_out);

// The error text for region names missing from the header, each listed once
// in order of first occurrence; empty when none is missing.
std::string missing_seqlevels_message(const std::vector<std::string>& seqnames,
                                      const std::vector<std::string>& header_names);
