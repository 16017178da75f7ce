// The features of a gene annotation (exons, each in one group: its gene),
// looked up by the reference interval of an aligned block. Built once on
// the calling thread before the scan; then only read, by every thread.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "call/call_status.h"
#include "regions/region_sweep.h"

// The features as given: parallel vectors, 1-based inclusive positions,
// strands '+', '-' or '*' (either), and the 0-based group of each feature.
// Sequence names are given once each (an annotation names a few sequences
// for hundreds of thousands of features).
struct feature_table {
  std::vector<std::string> sequences;
  std::vector<int32_t> sequence_of;  // index into sequences
  std::vector<int64_t> starts, ends;
  std::vector<char> strands;
  std::vector<int32_t> groups;
  size_t n_groups = 0;
};

// One feature as the lookup keeps it.
struct indexed_feature {
  int64_t start, end;  // 1-based, inclusive
  int32_t group;
  char strand;
};

// Features per reference of the BAM header, found by bins of a fixed width:
// each bin lists the features that overlap it, so that a lookup touches only
// the bins its block covers, however long the genes around it are (a long
// gene would make a sorted sweep walk back over everything nested in it).
// A feature that spans several bins is reported once per block, from the
// bin where the overlap begins.
class feature_index {
 public:
  // Features on sequences missing from the header are left out (no record
  // can overlap them); a feature ending before it starts is an error.
  bool build(const feature_table& table, const std::vector<std::string>& ref_names,
             call_status& status, int threads = 1);

  size_t n_groups() const { return n_groups_; }

  // The features of reference `ref` by start, for a region_sweep (ids are
  // those of feature()); null when the reference has none.
  const sorted_regions* by_start(size_t ref) const {
    return ref < sorted_.size() && !sorted_[ref].by_start.empty() ? &sorted_[ref] : nullptr;
  }
  const indexed_feature& feature(int32_t id) const { return features_[size_t(id)]; }

  // for_each_overlap as a sweep's search: visits a sweep_region per feature.
  template <class Visit>
  void search(size_t ref, int64_t start, int64_t end, Visit&& visit) const {
    for_each_overlap(ref, start, end, [&](const indexed_feature& f) {
      visit(sweep_region{f.start, f.end, int32_t(&f - features_.data())});
    });
  }

  // Calls hit(feature) for every feature of reference `ref` that overlaps
  // [start, end] (1-based, inclusive), each once.
  template <class Hit>
  void for_each_overlap(size_t ref, int64_t start, int64_t end, Hit&& hit) const {
    if (ref >= refs_.size() || end < start) return;
    const reference_bins& bins = refs_[ref];
    if (bins.bin_starts.size() < 2) return;
    const int64_t last_bin = int64_t(bins.bin_starts.size()) - 2;
    const int64_t first = std::max<int64_t>(0, start >> bin_shift);
    const int64_t last = std::min<int64_t>(last_bin, end >> bin_shift);
    for (int64_t b = first; b <= last; ++b) {
      const int64_t bin_begin = b << bin_shift;
      for (uint32_t k = bins.bin_starts[b]; k < bins.bin_starts[b + 1]; ++k) {
        const indexed_feature& f = features_[bins.members[k]];
        if (f.start > end || f.end < start) continue;
        const int64_t overlap_start = std::max(f.start, start);
        if (b != first && overlap_start < bin_begin) continue;  // seen in an earlier bin
        hit(f);
      }
    }
  }

 private:
  static constexpr int bin_shift = 12;  // 4 kb bins
  struct reference_bins {
    std::vector<uint32_t> bin_starts;  // offsets into members, one past per bin
    std::vector<uint32_t> members;     // feature indices, by bin
  };
  void build_reference(size_t ref, uint32_t first, uint32_t last);

  std::vector<indexed_feature> features_;
  std::vector<reference_bins> refs_;
  std::vector<sorted_regions> sorted_;
  size_t n_groups_ = 0;
};
