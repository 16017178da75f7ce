// .Call routines of the bigWig export: the request routine of
// bam_coverage_bigwig() and the positional one with the registered argument
// list, onto one body.
#include <Rcpp.h>

#include "coverage/bigwig_export.h"
#include "interface/call_arguments.h"
#include "interface/engine_call.h"
#include "interface/routines.h"

namespace {
// Returns the paths written; with a normalisation they carry the attributes
// "normalize_factor" and "normalize_count", and with verbose the call's
// other lines and the stage timings as the attribute "diagnostics", for the
// R side to say as messages (nothing is printed while the call runs).
Rcpp::CharacterVector bigwig_files_of(call_request& request, const track_arguments& track,
                                      bigwig_export_options options) {
  // The warnings are raised before any file is put in place: a handler that
  // turns one into an error (warn = 2) then leaves every old file as it was.
  options.before_commit = [](call_status& finished) {
    for (const std::string& warning : finished.warnings()) raise_warning(warning);
    finished.log.clear(log_level::warning);
  };
  bigwig_export_result result;
  const call_status status = run_call(
      request,
      [&](call_status& status) { export_coverage_bigwig(request.scan, options, status, &result); },
      decoder_reads::whole_file);
  std::vector<std::string> paths{options.out_path};
  paths.insert(paths.end(), options.more_out_paths.begin(), options.more_out_paths.end());
  Rcpp::CharacterVector written(paths.begin(), paths.end());
  if (options.verbose) {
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
}  // namespace

// Plain read coverage of both strands into `out_path`, replacing a file
// there.
Rcpp::CharacterVector bam_coverage_bigwig_cpp(const std::string& bam_path,
                                              const std::string& out_path, int n_threads,
                                              int min_mapq, int required_flags,
                                              int excluded_flags, int zoom_levels,
                                              int compress_level, int parallel_compress,
                                              int verbose) {
  call_request request =
      positional_request(bam_path, n_threads, {min_mapq, required_flags, excluded_flags});
  request.verbose = verbose != 0;
  const track_arguments track;
  bigwig_export_options options{out_path, zoom_levels, compress_level, parallel_compress != 0,
                                request.verbose};
  options.coverage = track.coverage;
  options.overwrite = true;
  return bigwig_files_of(request, track, options);
}

extern "C" SEXP _Nivostra_coverage_bigwig_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) {
    const track_arguments track = track_arguments_of(request);
    return bigwig_files_of(request, track, bigwig_options_of(request, track));
  });
}

extern "C" SEXP _Nivostra_bam_coverage_bigwig_cpp(SEXP bam_path, SEXP out_path, SEXP n_threads,
                                                  SEXP min_mapq, SEXP required_flags,
                                                  SEXP excluded_flags, SEXP zoom_levels,
                                                  SEXP compress_level, SEXP parallel_compress,
                                                  SEXP verbose) {
  return call_routine([&] {
    return bam_coverage_bigwig_cpp(
        Rcpp::as<std::string>(bam_path), Rcpp::as<std::string>(out_path),
        Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags),
        Rcpp::as<int>(excluded_flags), Rcpp::as<int>(zoom_levels),
        Rcpp::as<int>(compress_level), Rcpp::as<int>(parallel_compress),
        Rcpp::as<int>(verbose));
  });
}
