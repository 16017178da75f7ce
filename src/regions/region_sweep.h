// Finding the regions that each record of a slot overlaps by walking along
// the regions as the records come, instead of searching for each record.
// In a sorted file a slot's records come in position order, so each one
// only drops the regions that ended before it and takes in those that begin
// by its end: a few steps where a tree search takes a few dozen, most of
// them cache misses once the regions outgrow the cache.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

// The regions of one reference (of one strand), by start; `id` is what the
// counting is given for a region.
struct sweep_region {
  int64_t start, end;  // 1-based, inclusive
  int32_t id;
};

// The regions by start, also read as an implicit balanced tree (the root
// of positions [lo, hi) is their middle) whose nodes hold the largest end
// below them, so that a search skips every subtree that ends before the
// record or starts after it: about log n steps plus the overlaps.
struct sorted_regions {
  std::vector<sweep_region> by_start;
  std::vector<int64_t> max_end;  // per node: the largest end in its subtree

  explicit sorted_regions(std::vector<sweep_region> regions) : by_start(std::move(regions)) {
    auto by_start_of = [](const sweep_region& a, const sweep_region& b) { return a.start < b.start; };
    if (!std::is_sorted(by_start.begin(), by_start.end(), by_start_of))
      std::stable_sort(by_start.begin(), by_start.end(), by_start_of);
    max_end.resize(by_start.size());
    fill_max_end(0, by_start.size());
  }

  // Calls visit(region) for every region overlapping [start, end].
  template <class Visit>
  void search(int64_t start, int64_t end, Visit&& visit) const {
    struct span {
      size_t lo, hi;
    };
    // A step pops a subtree and pushes at most its two halves: the stack
    // holds at most one entry per level and one more.
    span pending[130];
    int top = 0;
    pending[top++] = span{0, by_start.size()};
    while (top > 0) {
      const span s = pending[--top];
      if (s.lo >= s.hi) continue;
      const size_t root = s.lo + (s.hi - s.lo) / 2;
      if (max_end[root] < start) continue;
      pending[top++] = span{s.lo, root};
      const sweep_region& r = by_start[root];
      if (r.start > end) continue;  // and so does everything right of it
      if (r.end >= start) visit(r);
      pending[top++] = span{root + 1, s.hi};
    }
  }

 private:
  // Recursion as deep as the tree, about log2 of the region count.
  int64_t fill_max_end(size_t lo, size_t hi) {
    if (lo >= hi) return INT64_MIN;
    const size_t root = lo + (hi - lo) / 2;
    max_end[root] = std::max({by_start[root].end, fill_max_end(lo, root), fill_max_end(root + 1, hi)});
    return max_end[root];
  }
};

// One slot's place in the regions: the regions that began by the furthest
// record end seen and did not end before the last record's start, and the
// next region to take in. A record that starts before the
// last one, or on another reference, starts the walk anew from a search
// (`search(start, end, visit)` visits every sweep_region overlapping the
// record),
// so any order of records gives the same overlaps; a slot whose records
// keep going back (an unsorted file) stops walking and only searches.
class region_sweep {
 public:
  template <class Search, class Visit>
  void for_each_overlap(const sorted_regions& regions, int64_t start, int64_t end,
                        Search&& search, Visit&& visit) {
    ++records_;
    if (searching_only_) {
      search(start, end, [&](const sweep_region& r) { visit(r.id); });
      return;
    }
    if (&regions != regions_ || start < last_start_) {
      restart(regions, start, end, search, visit);
      return;
    }
    last_start_ = start;
    size_t kept = 0;
    for (const sweep_region& r : active_) {
      if (r.end < start) continue;  // ended: no later record reaches it
      active_[kept++] = r;
      if (r.start <= end) visit(r.id);
    }
    active_.resize(kept);
    const std::vector<sweep_region>& all = regions.by_start;
    for (; next_ < all.size() && all[next_].start <= end; ++next_) {
      const sweep_region& r = all[next_];
      if (r.end < start) continue;
      active_.push_back(r);
      visit(r.id);
    }
  }

 private:
  template <class Search, class Visit>
  void restart(const sorted_regions& regions, int64_t start, int64_t end, Search&& search,
               Visit&& visit) {
    // Walking pays only while restarts are rare.
    if (++restarts_ > 1024 && restarts_ * 4 > records_) {
      searching_only_ = true;
      search(start, end, [&](const sweep_region& r) { visit(r.id); });
      return;
    }
    regions_ = &regions;
    last_start_ = start;
    active_.clear();
    search(start, end, [&](const sweep_region& r) {
      active_.push_back(r);
      visit(r.id);
    });
    const std::vector<sweep_region>& all = regions.by_start;
    next_ = size_t(std::upper_bound(all.begin(), all.end(), end,
                                    [](int64_t at, const sweep_region& r) { return at < r.start; }) -
                   all.begin());
  }

  const sorted_regions* regions_ = nullptr;
  std::vector<sweep_region> active_;
  size_t next_ = 0;
  int64_t last_start_ = 0;
  uint64_t records_ = 0, restarts_ = 0;
  bool searching_only_ = false;
};
