// Building the binned lookup of the features.
#include "counting/feature_index.h"

#include <algorithm>
#include <unordered_map>

bool feature_index::build(const feature_table& table, const std::vector<std::string>& ref_names,
                          call_status& status) {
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

  std::vector<std::vector<uint32_t>> by_ref(ref_names.size());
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
    by_ref[size_t(ref_of[size_t(sequence)])].push_back(uint32_t(features_.size()));
    features_.push_back({table.starts[i], table.ends[i], table.groups[i], table.strands[i]});
  }
  for (size_t r = 0; r < ref_names.size(); ++r) {
    if (by_ref[r].empty()) continue;
    int64_t max_end = 0;
    for (uint32_t f : by_ref[r]) max_end = std::max(max_end, features_[f].end);
    const size_t n_bins = size_t(max_end >> bin_shift) + 1;
    reference_bins& bins = refs_[r];
    bins.bin_starts.assign(n_bins + 1, 0);
    for (uint32_t f : by_ref[r])
      for (int64_t b = features_[f].start >> bin_shift; b <= (features_[f].end >> bin_shift); ++b)
        ++bins.bin_starts[b + 1];
    for (size_t b = 0; b < n_bins; ++b) bins.bin_starts[b + 1] += bins.bin_starts[b];
    bins.members.resize(bins.bin_starts[n_bins]);
    std::vector<uint32_t> fill(bins.bin_starts.begin(), bins.bin_starts.end() - 1);
    for (uint32_t f : by_ref[r])
      for (int64_t b = features_[f].start >> bin_shift; b <= (features_[f].end >> bin_shift); ++b)
        bins.members[fill[b]++] = f;
  }
  return true;
}
