// The records that one part of a split call owns. A coordinate-sorted file
// split into genome windows is read part by part (each part through the
// index, on any worker), and the parts' results add up to the result of one
// call on the whole file because every record belongs to exactly one part:
// the one whose windows hold its position (RNAME, POS), or, for a record
// without a reference (sorted after all others), the part marked unplaced.
//
// Counting fragments pairs mates, so both mates of a pair must meet in one
// part: the part that holds the leftmost of the two positions a pair's
// records name (their own and RNEXT, PNEXT), which reads the mates that
// start beyond its windows in a second pass, under the mates_beyond rule
// (see counting/part_mates.h).
//
// Contract: built on the calling thread, then only read, by any number of
// threads.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "reader/records/record_view.h"
#include "reader/records/sam_flags.h"
#include "regions/which_regions.h"

// Positions as one sortable key in the file's sort order: the reference in
// the high 32 bits, the 0-based position (a negative one taken as 0) in the
// low; no reference at all sorts last.
using sort_key = uint64_t;
constexpr sort_key unplaced_key = std::numeric_limits<sort_key>::max();

inline sort_key key_of_position(int32_t reference, int32_t position, size_t n_references) {
  if (reference < 0 || size_t(reference) >= n_references) return unplaced_key;
  return (sort_key(uint32_t(reference)) << 32) | uint32_t(std::max(position, 0));
}

// One window: positions [begin, end) of a reference, 0-based; an end of
// 2^31 holds every position the format allows.
struct part_window {
  int32_t reference = 0;
  int64_t begin = 0;
  int64_t end = 0;
};

enum class part_rule {
  by_start,      // a record belongs where it starts
  mates_beyond,  // paired records starting outside the part whose leftmost
                 // named position it holds
};

class record_part {
 public:
  record_part() = default;
  // Windows in any order; they must not overlap.
  record_part(std::vector<part_window> windows, bool unplaced, size_t n_references)
      : windows_(std::move(windows)), unplaced_(unplaced), n_references_(n_references) {
    std::sort(windows_.begin(), windows_.end(), [](const part_window& a, const part_window& b) {
      return a.reference != b.reference ? a.reference < b.reference : a.begin < b.begin;
    });
    for (const part_window& w : windows_) {
      begins_.push_back((sort_key(uint32_t(w.reference)) << 32) + sort_key(w.begin));
      ends_.push_back((sort_key(uint32_t(w.reference)) << 32) + sort_key(w.end));
    }
  }

  part_rule rule = part_rule::by_start;

  const std::vector<part_window>& windows() const { return windows_; }
  bool unplaced() const { return unplaced_; }
  size_t n_references() const { return n_references_; }

  // Whether the part holds a position given as its sort key.
  bool holds(sort_key key) const {
    if (key == unplaced_key) return unplaced_;
    auto after = std::upper_bound(begins_.begin(), begins_.end(), key);
    if (after == begins_.begin()) return false;
    return key < ends_[size_t(after - begins_.begin()) - 1];
  }

  sort_key own_key(const bam_core& core) const {
    return key_of_position(core.refID, core.pos, n_references_);
  }
  sort_key mate_key(const bam_core& core) const {
    return key_of_position(core.next_refID, core.next_pos, n_references_);
  }

  // Whether the record reaches the engine under the part's rule.
  bool owns(const bam_core& core) const {
    const sort_key own = own_key(core);
    if (rule == part_rule::by_start) return holds(own);
    return (core.flag & flag_paired) && !holds(own) && holds(std::min(own, mate_key(core)));
  }

 private:
  std::vector<part_window> windows_;
  std::vector<sort_key> begins_, ends_;
  bool unplaced_ = false;
  size_t n_references_ = 0;
};

// The part of the positions of `keys` (sort keys, any order, repeats
// allowed): a one-base window at each, and the unplaced records when one
// of them is unplaced.
inline record_part part_at_positions(std::vector<sort_key> keys, size_t n_references) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<part_window> windows;
  bool unplaced = false;
  for (sort_key key : keys) {
    if (key == unplaced_key) {
      unplaced = true;
      continue;
    }
    const int64_t position = int64_t(key & 0xffffffffu);
    windows.push_back(part_window{int32_t(key >> 32), position, position + 1});
  }
  return record_part(std::move(windows), unplaced, n_references);
}

// The windows as regions of `names` (the header's references), for the
// index: every record starting in a window overlaps its region.
inline region_request regions_of_part(const record_part& part,
                                      const std::vector<std::string>& names) {
  region_request regions;
  for (const part_window& w : part.windows()) {
    if (w.reference < 0 || size_t(w.reference) >= names.size() || w.end <= w.begin) continue;
    regions.seqnames.push_back(names[size_t(w.reference)]);
    regions.starts.push_back(int(std::min<int64_t>(w.begin + 1, INT32_MAX)));
    regions.ends.push_back(int(std::min<int64_t>(w.end, INT32_MAX)));
    regions.missing.push_back(0);
    regions.seqname_missing.push_back(0);
  }
  return regions;
}
