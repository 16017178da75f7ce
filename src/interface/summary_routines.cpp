// .Call wrappers of the MAPQ and fragment-size routines.
#include <Rcpp.h>

#include "call/thread_rule.h"
#include "interface/engine_call.h"
#include "interface/region_arguments.h"
#include "interface/routines.h"
#include "reader/sources/hts_record_source.h"
#include "summaries/summaries.h"

namespace {
Rcpp::NumericVector as_doubles(const std::vector<uint64_t>& counts) {
  return Rcpp::NumericVector(counts.begin(), counts.end());
}
}  // namespace

Rcpp::DataFrame mapq_dist_cpp(const std::string& bam_path, const std::string& reference,
                              int n_threads, int min_mapq, int required_flags, int excluded_flags,
                              SEXP which_seqnames, SEXP which_starts, SEXP which_ends) {
  scan_request request{bam_path, int(effective_threads(n_threads)), {min_mapq, required_flags, excluded_flags},
                       interrupt_hook(bam_path)};
  const region_request regions =
      region_request_from_r(which_seqnames, which_starts, which_ends, R_NilValue);
  request.decoded_source = record_source_for(reference, regions);
  call_status status;
  plan_index_reading(request, regions, which_seqnames, status);
  mapq_histogram histogram = mapq_distribution(request, status, regions);
  finish_call(status, bam_path);
  return Rcpp::DataFrame::create(Rcpp::Named("mapq") = histogram.mapq,
                                 Rcpp::Named("count") = as_doubles(histogram.count),
                                 Rcpp::Named("stringsAsFactors") = false);
}

Rcpp::DataFrame fragment_sizes_cpp(const std::string& bam_path, const std::string& reference,
                                   int n_threads, int min_mapq, int required_flags,
                                   int excluded_flags, int dense_max, int require_both_mapped,
                                   SEXP which_seqnames, SEXP which_starts, SEXP which_ends) {
  scan_request request{bam_path, int(effective_threads(n_threads)), {min_mapq, required_flags, excluded_flags},
                       interrupt_hook(bam_path)};
  fragment_size_options options{dense_max, require_both_mapped != 0};
  options.regions = region_request_from_r(which_seqnames, which_starts, which_ends, R_NilValue);
  request.decoded_source = record_source_for(reference, options.regions);
  call_status status;
  plan_index_reading(request, options.regions, which_seqnames, status);
  fragment_size_histogram histogram = fragment_size_distribution(request, options, status);
  finish_call(status, bam_path);
  return Rcpp::DataFrame::create(Rcpp::Named("fragment_size") = histogram.size,
                                 Rcpp::Named("count") = as_doubles(histogram.count),
                                 Rcpp::Named("stringsAsFactors") = false);
}

extern "C" SEXP _Nivostra_mapq_dist_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                        SEXP required_flags, SEXP excluded_flags,
                                        SEXP which_seqnames, SEXP which_starts,
                                        SEXP which_ends) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = mapq_dist_cpp(Rcpp::as<std::string>(bam_path), reference_argument(bam_path),
                                  Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq),
                                  Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags),
                                  which_seqnames, which_starts, which_ends);
  return rcpp_result_gen;
  END_ENGINE_RCPP
}

extern "C" SEXP _Nivostra_fragment_sizes_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                             SEXP required_flags, SEXP excluded_flags,
                                             SEXP dense_max, SEXP require_both_mapped,
                                             SEXP which_seqnames, SEXP which_starts,
                                             SEXP which_ends) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = fragment_sizes_cpp(
      Rcpp::as<std::string>(bam_path), reference_argument(bam_path), Rcpp::as<int>(n_threads),
      Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags),
      Rcpp::as<int>(dense_max), Rcpp::as<int>(require_both_mapped), which_seqnames,
      which_starts, which_ends);
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
