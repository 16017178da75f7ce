// .Call wrappers of the MAPQ and fragment-size routines.
#include <Rcpp.h>

#include "interface/routines.h"
#include "summaries/summaries.h"

extern "C" SEXP _Nivostra_mapq_dist_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                        SEXP required_flags, SEXP excluded_flags) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = mapq_dist_cpp(Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads),
                                  Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags),
                                  Rcpp::as<int>(excluded_flags));
  return rcpp_result_gen;
  END_RCPP
}

extern "C" SEXP _Nivostra_fragment_sizes_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                             SEXP required_flags, SEXP excluded_flags,
                                             SEXP dense_max, SEXP require_both_mapped) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = fragment_sizes_cpp(
      Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq),
      Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags), Rcpp::as<int>(dense_max),
      Rcpp::as<int>(require_both_mapped));
  return rcpp_result_gen;
  END_RCPP
}
