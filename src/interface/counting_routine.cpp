// .Call wrapper of the read counting routine.
#include <Rcpp.h>

#include "counting/read_counts.h"
#include "interface/engine_call.h"
#include "interface/routines.h"

extern "C" SEXP _Nivostra_count_bam_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                        SEXP include_unmapped, SEXP required_flags,
                                        SEXP excluded_flags, SEXP which_seqnames,
                                        SEXP which_starts, SEXP which_ends) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = count_bam_cpp(
      Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq),
      Rcpp::as<bool>(include_unmapped), Rcpp::as<int>(required_flags),
      Rcpp::as<int>(excluded_flags), Rcpp::CharacterVector(which_seqnames),
      Rcpp::IntegerVector(which_starts), Rcpp::IntegerVector(which_ends));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
