// .Call wrapper of the bigWig export.
#include <Rcpp.h>

#include "coverage/bigwig_export.h"
#include "call/thread_rule.h"
#include "interface/engine_call.h"
#include "interface/routines.h"
#include "interface/region_arguments.h"
#include "interface/track_arguments.h"
#include "reader/sources/hts_record_source.h"

// `out_paths` holds one path per track of `track_options` (NULL: one path,
// plain read coverage). With `overwrite` 0 no existing file is replaced,
// not even one that appears while the file is written. Returns the paths; with a normalisation they carry
// the attributes "normalize_factor" and "normalize_count".
Rcpp::CharacterVector bam_coverage_bigwig_cpp(const std::string& bam_path,
                                              const std::string& reference,
                                              const Rcpp::CharacterVector& out_paths, int n_threads,
                                              int min_mapq, int required_flags, int excluded_flags,
                                              int zoom_levels, int compress_level,
                                              int parallel_compress, int verbose,
                                              SEXP track_options, int overwrite) {
  const track_arguments track = convert_track_arguments(track_options);
  if (out_paths.size() < 1 || size_t(out_paths.size()) != track.coverage.tracks.size())
    Rcpp::stop("one output path per track is needed");
  scan_request request{bam_path, int(effective_threads(n_threads)), {min_mapq, required_flags, excluded_flags},
                       interrupt_hook(bam_path), interrupt_check()};
  request.decoded_source = record_source_for(reference);
  bigwig_export_options options{Rcpp::as<std::string>(out_paths[0]), zoom_levels,
                                compress_level, parallel_compress != 0, verbose != 0};
  options.coverage = track.coverage;
  options.overwrite = overwrite != 0;
  for (R_xlen_t i = 1; i < out_paths.size(); ++i)
    options.more_out_paths.push_back(Rcpp::as<std::string>(out_paths[i]));
  options.scaling = track.scaling;
  options.bin_size = track.bin_size;
  call_status status;
  plan_index_reading(request, track.coverage.regions, track.region_names, status);
  bigwig_export_result result;
  export_coverage_bigwig(request, options, status, &result);
  finish_call(status, bam_path);
  Rcpp::CharacterVector written = Rcpp::clone(out_paths);
  // Any other lines of the call and the stage timings, for the R side to
  // say as messages; nothing is printed while the call runs.
  if (verbose) {
    std::vector<std::string> lines = status.diagnostics();
    const std::vector<std::string> timing = status.log.texts(log_level::message);
    lines.insert(lines.end(), timing.begin(), timing.end());
    written.attr("diagnostics") = Rcpp::wrap(lines);
  }
  if (track.scaling.mode != track_scaling::kind::none) {
    written.attr("normalize_factor") = factor_for_r(result.factor);
    written.attr("normalize_count") = double(result.counted);
  }
  return written;
}

extern "C" SEXP _Nivostra_bam_coverage_bigwig_cpp(SEXP bam_path, SEXP out_path, SEXP n_threads,
                                                  SEXP min_mapq, SEXP required_flags,
                                                  SEXP excluded_flags, SEXP zoom_levels,
                                                  SEXP compress_level, SEXP parallel_compress,
                                                  SEXP verbose) {
  return _Nivostra_bam_coverage_bigwig_tracks_cpp(bam_path, out_path, n_threads, min_mapq,
                                                  required_flags, excluded_flags, zoom_levels,
                                                  compress_level, parallel_compress, verbose,
                                                  R_NilValue, Rf_ScalarInteger(1));
}

extern "C" SEXP _Nivostra_bam_coverage_bigwig_tracks_cpp(
    SEXP bam_path, SEXP out_path, SEXP n_threads, SEXP min_mapq, SEXP required_flags,
    SEXP excluded_flags, SEXP zoom_levels, SEXP compress_level, SEXP parallel_compress,
    SEXP verbose, SEXP track_options, SEXP overwrite) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = bam_coverage_bigwig_cpp(
      Rcpp::as<std::string>(bam_path), reference_argument(bam_path),
      Rcpp::CharacterVector(out_path), Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq),
      Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags), Rcpp::as<int>(zoom_levels),
      Rcpp::as<int>(compress_level), Rcpp::as<int>(parallel_compress), Rcpp::as<int>(verbose),
      track_options, Rcpp::as<int>(overwrite));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
