// .Call wrapper of the bigWig export.
#include <Rcpp.h>

#include "coverage/bigwig_export.h"
#include "interface/engine_call.h"
#include "interface/routines.h"

std::string bam_coverage_bigwig_cpp(const std::string& bam_path, const std::string& out_path,
                                    int n_threads, int min_mapq, int required_flags,
                                    int excluded_flags, int zoom_levels, int compress_level,
                                    int parallel_compress, int verbose) {
  scan_request request{bam_path, n_threads, {min_mapq, required_flags, excluded_flags},
                       interrupt_hook(bam_path), interrupt_check()};
  bigwig_export_options options{out_path, zoom_levels, compress_level, parallel_compress != 0,
                                verbose != 0};
  call_status status;
  export_coverage_bigwig(request, options, status);
  finish_call(status, bam_path);
  return out_path;
}

extern "C" SEXP _Nivostra_bam_coverage_bigwig_cpp(SEXP bam_path, SEXP out_path, SEXP n_threads,
                                                  SEXP min_mapq, SEXP required_flags,
                                                  SEXP excluded_flags, SEXP zoom_levels,
                                                  SEXP compress_level, SEXP parallel_compress,
                                                  SEXP verbose) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = Rcpp::wrap(bam_coverage_bigwig_cpp(
      Rcpp::as<std::string>(bam_path), Rcpp::as<std::string>(out_path),
      Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags),
      Rcpp::as<int>(excluded_flags), Rcpp::as<int>(zoom_levels), Rcpp::as<int>(compress_level),
      Rcpp::as<int>(parallel_compress), Rcpp::as<int>(verbose)));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
