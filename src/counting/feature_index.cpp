// Building the binned lookup of the features.
#include "counting/feature_index.h"

#include <omp.h>

#include <algorithm>
#include <unordered_map>

bool feature_index::build(const feature_table& table, const std::vector<std::string>& ref_names,
                          call_status& status, int threads) {
  features_.clear();
  refs_.assign(ref_names.size(), reference_bins());
  n_groups_ = table.n_groups;
  std::unordered_map<std::string, size_t> header_ref;
  for (size_t r = 0; r < ref_names.size(); ++r) header_ref.emplace(ref_names[r], r);
  // The header reference of each sequence of the table; -1 for none.
  std::vector<int64_t> ref_of(table.sequences.size(), -1);
  for (size_t q = 0; q < table.sequences.size(); ++q) {
    auto found = header_ref.find(table.sequences[q]);
    if (found != header_ref.end()) ref_of[q] = int64_t(found->second);
  }

  // The features of each reference lie together in features_ (in table
  // order within it), so that building its bins walks its features in
  // order instead of striding through those of every reference.
  std::vector<int64_t> header_ref_of(table.starts.size(), -1);
  std::vector<uint32_t> ref_first(ref_names.size() + 1, 0);
  for (size_t i = 0; i < table.starts.size(); ++i) {
    if (table.ends[i] < table.starts[i] || table.starts[i] < 1) {
      status.fail("Feature " + std::to_string(i + 1) + " has an end before its start or a "
                  "start below 1");
      return false;
    }
    if (table.groups[i] < 0 || size_t(table.groups[i]) >= table.n_groups) {
      status.fail("Feature " + std::to_string(i + 1) + " has no valid group");
      return false;
    }
    const int32_t sequence = table.sequence_of[i];
    if (sequence < 0 || size_t(sequence) >= ref_of.size() || ref_of[size_t(sequence)] < 0) continue;
    header_ref_of[i] = ref_of[size_t(sequence)];
    ++ref_first[size_t(header_ref_of[i]) + 1];
  }
  for (size_t r = 0; r < ref_names.size(); ++r) ref_first[r + 1] += ref_first[r];
  features_.resize(ref_first.back());
  std::vector<uint32_t> next(ref_first.begin(), ref_first.end() - 1);
  for (size_t i = 0; i < table.starts.size(); ++i) {
    if (header_ref_of[i] < 0) continue;
    features_[next[size_t(header_ref_of[i])]++] = {table.starts[i], table.ends[i],
                                                   table.groups[i], table.strands[i]};
  }
  // References are independent: each builds its bins and its list by start
  // on a thread of its own (an annotation of half a million features takes
  // a tenth of a second on one).
  sorted_.assign(ref_names.size(), sorted_regions({}));
#pragma omp parallel for num_threads(std::max(1, threads)) schedule(dynamic)
  for (size_t r = 0; r < ref_names.size(); ++r) build_reference(r, ref_first[r], ref_first[r + 1]);
  return true;
}

void feature_index::build_reference(size_t r, uint32_t first, uint32_t last) {
  if (first == last) return;
  int64_t max_end = 0;
  for (uint32_t f = first; f < last; ++f) max_end = std::max(max_end, features_[f].end);
  const size_t n_bins = size_t(max_end >> bin_shift) + 1;
  reference_bins& bins = refs_[r];
  bins.bin_starts.assign(n_bins + 1, 0);
  for (uint32_t f = first; f < last; ++f)
    for (int64_t b = features_[f].start >> bin_shift; b <= (features_[f].end >> bin_shift); ++b)
      ++bins.bin_starts[b + 1];
  for (size_t b = 0; b < n_bins; ++b) bins.bin_starts[b + 1] += bins.bin_starts[b];
  bins.members.resize(bins.bin_starts[n_bins]);
  std::vector<uint32_t> fill(bins.bin_starts.begin(), bins.bin_starts.end() - 1);
  for (uint32_t f = first; f < last; ++f)
    for (int64_t b = features_[f].start >> bin_shift; b <= (features_[f].end >> bin_shift); ++b)
      bins.members[fill[b]++] = f;

  // The features by start, taken from the bins where they begin (bins are
  // in order, and few features begin in one), which spares a sort of them
  // all; ties keep the table's order.
  std::vector<sweep_region> by_start;
  by_start.reserve(last - first);
  for (size_t b = 0; b < n_bins; ++b) {
    const size_t from = by_start.size();
    for (uint32_t k = bins.bin_starts[b]; k < bins.bin_starts[b + 1]; ++k) {
      const indexed_feature& f = features_[bins.members[k]];
      if (size_t(f.start >> bin_shift) == b)
        by_start.push_back({f.start, f.end, int32_t(bins.members[k])});
    }
    std::stable_sort(by_start.begin() + from, by_start.end(),
                     [](const sweep_region& x, const sweep_region& y) { return x.start < y.start; });
  }
  sorted_[r] = sorted_regions(std::move(by_start));
}
