// The number of mapped records per mapping quality.
#include <array>
#include <vector>

#include "interface/bam_session.h"
#include "interface/thread_rule.h"
#include "reader/record_scan.h"
#include "reader/record_filter.h"
#include "summaries/summaries.h"

namespace {
constexpr int mapq_values = 256;
using mapq_table = std::array<uint64_t, mapq_values>;
}  // namespace

Rcpp::DataFrame mapq_dist_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                              int required_flags, int excluded_flags) {
  const unsigned threads = effective_threads(n_threads);
  record_filter filter(min_mapq, required_flags, excluded_flags);
  filter.excluded_flags |= flag_unmapped;

  pbam_in reader;
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  open_bam_or_stop(reader, bam_path, threads, names, lengths);

  std::vector<mapq_table> tables(threads, mapq_table{});
  scan_result result = scan_records(reader, [&](unsigned slot, pbam1_t& view) {
    if (filter.passes(*view.core)) ++tables[slot][view.core->mapq];
  });
  reader.clear_buffers();
  if (result == scan_result::fill_failed)
    Rcpp::stop("BAM decompression failed while computing MAPQ distribution");

  mapq_table merged{};
  for (const mapq_table& table : tables)
    for (int q = 0; q < mapq_values; ++q) merged[q] += table[q];

  std::vector<int> mapq;
  std::vector<double> count;
  for (int q = 0; q < mapq_values; ++q) {
    if (merged[q] == 0) continue;
    mapq.push_back(q);
    count.push_back(double(merged[q]));
  }
  return Rcpp::DataFrame::create(Rcpp::Named("mapq") = mapq, Rcpp::Named("count") = count,
                                 Rcpp::Named("stringsAsFactors") = false);
}
