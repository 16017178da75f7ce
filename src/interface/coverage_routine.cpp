// .Call wrapper of the coverage routine: the engine's runs copied into R
// integer vectors.
#include <Rcpp.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include "coverage/coverage_engine.h"
#include "interface/engine_call.h"
#include "interface/routines.h"

namespace {
// Large lists are copied in pieces of this many runs, so that the copying of
// one large reference is shared out too.
constexpr size_t copy_piece = size_t(1) << 20;

struct copy_job {
  const int32_t* from;
  size_t count;
  int* to;
};

// One R integer vector per list. The vectors are made here, on R's thread;
// only the copying into them, most of the cost for large results, is shared
// among the threads. The lists are released once copied.
Rcpp::List integer_vectors(std::vector<std::vector<int32_t>>& lists, unsigned threads) {
  Rcpp::List out(lists.size());
  std::vector<copy_job> jobs;
  for (size_t i = 0; i < lists.size(); ++i) {
    SEXP vector = Rf_allocVector(INTSXP, R_xlen_t(lists[i].size()));
    out[i] = vector;  // protected from here on
    int* to = INTEGER(vector);
    for (size_t at = 0; at < lists[i].size(); at += copy_piece)
      jobs.push_back({lists[i].data() + at, std::min(copy_piece, lists[i].size() - at), to + at});
  }
  const int64_t n_jobs = int64_t(jobs.size());
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int64_t k = 0; k < n_jobs; ++k)
    std::copy(jobs[k].from, jobs[k].from + jobs[k].count, jobs[k].to);
  std::vector<std::vector<int32_t>>().swap(lists);
  return out;
}
}  // namespace

Rcpp::List bam_coverage_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                            int required_flags, int excluded_flags) {
  scan_request request{bam_path, n_threads, {min_mapq, required_flags, excluded_flags},
                       interrupt_hook(bam_path), interrupt_check()};
  call_status status;
  coverage_runs runs;
  compute_coverage(request, status, runs);
  finish_call(status, bam_path);

  const unsigned threads = effective_threads(n_threads);
  Rcpp::List values = integer_vectors(runs.values, threads);
  Rcpp::List run_length_list = integer_vectors(runs.run_lengths, threads);
  Rcpp::NumericVector seqlengths(runs.lengths.begin(), runs.lengths.end());
  Rcpp::CharacterVector seqnames(runs.names.begin(), runs.names.end());
  return Rcpp::List::create(Rcpp::Named("seqnames") = seqnames,
                            Rcpp::Named("seqlengths") = seqlengths,
                            Rcpp::Named("runValue") = values,
                            Rcpp::Named("runLength") = run_length_list);
}

extern "C" SEXP _Nivostra_bam_coverage_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                           SEXP required_flags, SEXP excluded_flags) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = bam_coverage_cpp(Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads),
                                     Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags),
                                     Rcpp::as<int>(excluded_flags));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
