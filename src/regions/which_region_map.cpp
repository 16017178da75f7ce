// Region lists per sequence and the piece-and-minimum-tree lookup that finds
// the first overlapping region in argument order.
#include "regions/which_region_map.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <queue>
#include <unordered_set>
#include <utility>

namespace {

constexpr int32_t no_owner = std::numeric_limits<int32_t>::max();
// Up to this many pieces a query reads the owners directly; past it the tree.
constexpr size_t direct_read_pieces = 8;

// Every position where the set of covering regions can change.
std::vector<int64_t> sorted_breakpoints(const std::vector<which_region>& regions) {
  std::vector<int64_t> points;
  points.reserve(2 * regions.size());
  for (const which_region& r : regions) {
    points.push_back(r.start);
    points.push_back(int64_t(r.end) + 1);
  }
  std::sort(points.begin(), points.end());
  points.erase(std::unique(points.begin(), points.end()), points.end());
  return points;
}

}  // namespace

int first_overlap_by_scan(const std::vector<which_region>& regions, int64_t record_start,
                          int64_t record_end) {
  for (size_t i = 0; i < regions.size(); ++i) {
    if (regions[i].end >= record_start && regions[i].start <= record_end) return int(i);
  }
  return -1;
}

std::vector<int> all_overlaps_by_scan(const std::vector<which_region>& regions,
                                      int64_t record_start, int64_t record_end) {
  std::vector<int> found;
  for (size_t i = 0; i < regions.size(); ++i) {
    if (regions[i].end >= record_start && regions[i].start <= record_end) found.push_back(int(i));
  }
  return found;
}

// Sweeps the elementary intervals between breakpoints from left to right,
// keeping the regions that have begun in a heap ordered by argument index.
// A region whose end lies left of the interval is dropped once it reaches
// the top, so the top is always the lowest-numbered region covering it.
region_lookup::region_lookup(const std::vector<which_region>& regions) {
  const std::vector<int64_t> points = sorted_breakpoints(regions);
  std::vector<int32_t> by_start(regions.size());
  for (size_t i = 0; i < regions.size(); ++i) by_start[i] = int32_t(i);
  std::stable_sort(by_start.begin(), by_start.end(), [&](int32_t a, int32_t b) {
    return regions[a].start < regions[b].start;
  });

  std::priority_queue<int32_t, std::vector<int32_t>, std::greater<int32_t>> open;
  std::vector<int32_t> owners;
  size_t next = 0;
  for (size_t k = 0; k + 1 < points.size(); ++k) {
    const int64_t from = points[k];
    const int64_t to = points[k + 1] - 1;
    while (next < by_start.size() && regions[by_start[next]].start <= from)
      open.push(by_start[next++]);
    while (!open.empty() && regions[open.top()].end < from) open.pop();
    if (open.empty()) continue;
    const int32_t owner = open.top();
    if (!owners.empty() && owners.back() == owner && piece_end_.back() + 1 == from) {
      piece_end_.back() = to;
      continue;
    }
    piece_start_.push_back(from);
    piece_end_.push_back(to);
    owners.push_back(owner);
  }

  leaf_base_ = 1;
  while (leaf_base_ < owners.size()) leaf_base_ *= 2;
  min_tree_.assign(2 * leaf_base_, no_owner);
  std::copy(owners.begin(), owners.end(), min_tree_.begin() + leaf_base_);
  for (size_t node = leaf_base_ - 1; node >= 1; --node)
    min_tree_[node] = std::min(min_tree_[2 * node], min_tree_[2 * node + 1]);
  build_overlap_tree(regions);
}

void region_lookup::build_overlap_tree(const std::vector<which_region>& regions) {
  std::vector<int32_t> order(regions.size());
  for (size_t i = 0; i < regions.size(); ++i) order[i] = int32_t(i);
  std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) {
    return regions[a].start < regions[b].start;
  });
  tree_.resize(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const which_region& r = regions[order[i]];
    tree_[i] = tree_node{r.start, r.end, r.end, order[i]};
  }
  fill_subtree_max_end(0, uint32_t(order.size()));
}

// Recursion depth is the tree's height, about log2 of the region count.
int32_t region_lookup::fill_subtree_max_end(uint32_t lo, uint32_t hi) {
  if (lo >= hi) return std::numeric_limits<int32_t>::min();
  const uint32_t root = lo + (hi - lo) / 2;
  const int32_t largest = std::max({tree_[root].end, fill_subtree_max_end(lo, root),
                                    fill_subtree_max_end(root + 1, hi)});
  tree_[root].subtree_max_end = largest;
  return largest;
}

int region_lookup::lowest_owner(size_t first, size_t last) const {
  if (last - first < direct_read_pieces) {
    const int32_t* leaf = min_tree_.data() + leaf_base_;
    int32_t lowest = no_owner;
    for (size_t i = first; i <= last; ++i) lowest = std::min(lowest, leaf[i]);
    return lowest;
  }
  int32_t lowest = no_owner;
  size_t lo = first + leaf_base_;
  size_t hi = last + leaf_base_ + 1;
  while (lo < hi) {
    if (lo & 1) lowest = std::min(lowest, min_tree_[lo++]);
    if (hi & 1) lowest = std::min(lowest, min_tree_[--hi]);
    lo /= 2;
    hi /= 2;
  }
  return lowest;
}

// The pieces touched by the record are those ending at or after its start
// and beginning at or before its end: one contiguous run, since the pieces
// are disjoint and sorted. Expects record_start <= record_end.
int region_lookup::first_overlap(int64_t record_start, int64_t record_end) const {
  const size_t first = size_t(
      std::lower_bound(piece_end_.begin(), piece_end_.end(), record_start) - piece_end_.begin());
  const size_t past_last = size_t(
      std::upper_bound(piece_start_.begin(), piece_start_.end(), record_end) -
      piece_start_.begin());
  if (first >= past_last) return -1;
  return lowest_owner(first, past_last - 1);
}

bool add_which_region(which_region_map& map, const std::string& seqname, int32_t start,
                      int32_t end, const std::string* label, int32_t argument_index) {
  const int32_t clamped_start = start < 1 ? 1 : start;
  if (end < clamped_start) return false;
  std::string text = label ? *label
                           : seqname + ":" + std::to_string(clamped_start) + "-" +
                                 std::to_string(end);
  map[seqname].regions.push_back(
      which_region{clamped_start, end, std::move(text), argument_index});
  return true;
}

void index_which_regions(which_region_map& map) {
  for (auto& entry : map) {
    which_sequence& sequence = entry.second;
    sequence.lookup = region_lookup(sequence.regions);
    sequence.argument_index.clear();
    for (const which_region& region : sequence.regions)
      sequence.argument_index.push_back(region.argument_index);
  }
}

bool find_which_region(const which_region_map& map, const std::string& seqname,
                       int64_t record_start, int64_t record_end, std::string& label_out) {
  auto found = map.find(seqname);
  if (found == map.end()) return false;
  const int index = found->second.first_overlap(record_start, record_end);
  if (index < 0) return false;
  label_out = found->second.regions[size_t(index)].label;
  return true;
}

namespace {
// Header names a mistaken region list is shown, so that a long header of
// scaffolds does not bury the message.
constexpr size_t header_names_shown = 10;

std::string quoted_list(const std::vector<std::string>& names, size_t at_most) {
  std::string text;
  for (size_t i = 0; i < names.size() && i < at_most; ++i)
    text += (i ? ", '" : "'") + names[i] + "'";
  if (names.size() > at_most) text += ", ...";
  return text;
}

// The name with a "chr" prefix added, or removed when it has one.
std::string other_chr_style(const std::string& name) {
  if (name.compare(0, 3, "chr") == 0) return name.substr(3);
  return "chr" + name;
}
}  // namespace

std::string missing_seqlevels_message(const std::vector<std::string>& seqnames,
                                      const std::vector<std::string>& header_names) {
  const std::unordered_set<std::string> known(header_names.begin(), header_names.end());
  std::unordered_set<std::string> reported;
  std::vector<std::string> missing;
  for (const std::string& name : seqnames) {
    if (known.count(name) || !reported.insert(name).second) continue;
    missing.push_back(name);
  }
  if (missing.empty()) return std::string();
  std::string message = "seqlevels in `regions` not in BAM header: " +
                        quoted_list(missing, missing.size()) + "; the header has " +
                        std::to_string(header_names.size()) +
                        (header_names.size() == 1 ? " sequence: " : " sequences: ") +
                        quoted_list(header_names, header_names_shown);
  // Names of one style ("chr1") given to a file of the other ("1") is the
  // usual mistake; say so only when the other style matches every name.
  bool other_style_matches = true;
  for (const std::string& name : missing)
    other_style_matches = other_style_matches && known.count(other_chr_style(name));
  if (other_style_matches) {
    message += missing[0].compare(0, 3, "chr") == 0
                   ? "; removing the \"chr\" prefix would match"
                   : "; adding a \"chr\" prefix would match";
  }
  return message;
}

regions_per_reference regions_by_reference(const which_region_map& map,
                                           const std::vector<std::string>& names) {
  regions_per_reference by_ref(names.size(), nullptr);
  for (size_t r = 0; r < names.size(); ++r) {
    auto found = map.find(names[r]);
    if (found != map.end()) by_ref[r] = &found->second;
  }
  return by_ref;
}
