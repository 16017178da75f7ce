// The coverage runs of every reference, copied into R vectors.
#include "coverage/coverage_runs.h"

#include <vector>

#include "coverage/coverage_engine.h"
#include "interface/thread_rule.h"

namespace {
// Each list is released as soon as R holds its copy, so the runs are not
// held twice over at any time.
Rcpp::List integer_vectors(std::vector<std::vector<int32_t>>& lists) {
  Rcpp::List out(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    out[i] = Rcpp::IntegerVector(lists[i].begin(), lists[i].end());
    std::vector<int32_t>().swap(lists[i]);
  }
  return out;
}
}  // namespace

Rcpp::List bam_coverage_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                            int required_flags, int excluded_flags) {
  const unsigned threads = effective_threads(n_threads);
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  std::vector<std::vector<int32_t>> run_values;
  std::vector<std::vector<int32_t>> run_lengths;
  compute_coverage(bam_path, threads, min_mapq < 0 ? 0 : min_mapq,
                   required_flags < 0 ? 0 : required_flags,
                   excluded_flags < 0 ? 0 : excluded_flags, names, lengths, run_values,
                   run_lengths);

  Rcpp::List values = integer_vectors(run_values);
  Rcpp::List run_length_list = integer_vectors(run_lengths);
  Rcpp::NumericVector seqlengths(lengths.begin(), lengths.end());
  Rcpp::CharacterVector seqnames(names.begin(), names.end());
  return Rcpp::List::create(Rcpp::Named("seqnames") = seqnames,
                            Rcpp::Named("seqlengths") = seqlengths,
                            Rcpp::Named("runValue") = values,
                            Rcpp::Named("runLength") = run_length_list);
}
