// The number of records per absolute template length. Common sizes go to a
// dense table; the rare long ones to a hash map, so the table stays small.
#include <algorithm>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "interface/bam_session.h"
#include "interface/thread_rule.h"
#include "reader/record_scan.h"
#include "reader/record_filter.h"
#include "summaries/summaries.h"

namespace {
struct size_counts {
  std::vector<uint64_t> dense;
  std::unordered_map<int32_t, uint64_t> sparse;
};
// No 32-bit magnitude exists for this length, and BAM does not allow it.
constexpr int32_t unrepresentable_tlen = INT32_MIN;
}  // namespace

Rcpp::DataFrame fragment_sizes_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                                   int required_flags, int excluded_flags, int dense_max,
                                   int require_both_mapped) {
  const unsigned threads = effective_threads(n_threads);
  const record_filter filter(min_mapq, required_flags, excluded_flags);
  if (dense_max < 1) dense_max = 1;
  const uint16_t both_mapped_bits = require_both_mapped ? flag_unmapped | flag_mate_unmapped : 0;

  pbam_in reader;
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  open_bam_or_stop(reader, bam_path, threads, names, lengths);

  std::vector<size_counts> counts(threads);
  for (size_counts& c : counts) c.dense.assign(size_t(dense_max) + 1, 0);

  scan_result result = scan_records(reader, [&](unsigned slot, pbam1_t& view) {
    const bam_core& core = *view.core;
    if (!filter.passes(core) || (core.flag & both_mapped_bits)) return;
    if (core.tlen == unrepresentable_tlen) return;
    int32_t size = std::abs(core.tlen);
    if (size <= dense_max)
      ++counts[slot].dense[size];
    else
      ++counts[slot].sparse[size];
  });
  reader.clear_buffers();
  if (result == scan_result::fill_failed)
    Rcpp::stop("BAM decompression failed while computing fragment sizes");

  std::vector<uint64_t> dense(size_t(dense_max) + 1, 0);
  std::unordered_map<int32_t, uint64_t> sparse;
  for (const size_counts& c : counts) {
    for (size_t i = 0; i < dense.size(); ++i) dense[i] += c.dense[i];
    for (const auto& entry : c.sparse) sparse[entry.first] += entry.second;
  }
  std::vector<int32_t> long_sizes;
  long_sizes.reserve(sparse.size());
  for (const auto& entry : sparse) long_sizes.push_back(entry.first);
  std::sort(long_sizes.begin(), long_sizes.end());

  std::vector<int> fragment_size;
  std::vector<double> count;
  for (size_t i = 0; i < dense.size(); ++i) {
    if (dense[i] == 0) continue;
    fragment_size.push_back(int(i));
    count.push_back(double(dense[i]));
  }
  for (int32_t size : long_sizes) {
    fragment_size.push_back(size);
    count.push_back(double(sparse[size]));
  }
  return Rcpp::DataFrame::create(Rcpp::Named("fragment_size") = fragment_size,
                                 Rcpp::Named("count") = count,
                                 Rcpp::Named("stringsAsFactors") = false);
}
