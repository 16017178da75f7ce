// .Call wrapper of the coverage routine.
#include <Rcpp.h>

#include "coverage/coverage_runs.h"
#include "interface/engine_call.h"
#include "interface/routines.h"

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
