// .Call wrapper of the BAM writer.
#include <Rcpp.h>

#include "bam_output/bam_write.h"
#include "interface/engine_call.h"
#include "interface/region_arguments.h"
#include "interface/routines.h"
#include "reader/hts_record_source.h"

namespace {

output_index index_kind_from_r(const std::string& kind) {
  if (kind == "bai") return output_index::bai;
  if (kind == "csi") return output_index::csi;
  return output_index::none;
}

// The writer's own settings, from the named list that R builds:
// destination, overwrite, names (NULL or character), mates, index
// ("none", "bai" or "csi"), level, version and command_line.
write_options write_options_from_r(const Rcpp::List& settings) {
  write_options options;
  options.destination = Rcpp::as<std::string>(settings["destination"]);
  options.overwrite = Rcpp::as<bool>(settings["overwrite"]);
  SEXP names = settings["names"];
  options.by_names = !Rf_isNull(names);
  if (options.by_names) options.names = Rcpp::as<std::vector<std::string>>(names);
  options.mates = Rcpp::as<bool>(settings["mates"]);
  options.index = index_kind_from_r(Rcpp::as<std::string>(settings["index"]));
  options.level = Rcpp::as<int>(settings["level"]);
  options.program_version = Rcpp::as<std::string>(settings["version"]);
  options.command_line = Rcpp::as<std::string>(settings["command_line"]);
  return options;
}

}  // namespace

Rcpp::List bam_write_cpp(const std::string& bam_path, const std::string& reference,
                         int n_threads, record_filter filter, SEXP which_seqnames,
                         SEXP which_starts, SEXP which_ends, const Rcpp::List& settings) {
  write_options options = write_options_from_r(settings);
  options.regions = region_request_from_r(which_seqnames, which_starts, which_ends, R_NilValue);
  scan_request request{bam_path, n_threads, filter, interrupt_hook(bam_path), interrupt_check()};
  options.whole_file = request;
  options.whole_file.decoded_source = record_source_for(reference);
  request.decoded_source = record_source_for(reference, decode_regions_of(options.regions));
  call_status status;
  plan_index_reading(request, options.regions, which_seqnames, status);
  write_result result;
  if (status.ok()) write_bam(request, options, status, result);
  finish_call(status, bam_path);
  return Rcpp::List::create(Rcpp::Named("records") = double(result.records),
                            Rcpp::Named("index") = result.index_path);
}

extern "C" SEXP _Nivostra_bam_write_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                        SEXP required_flags, SEXP excluded_flags,
                                        SEXP which_seqnames, SEXP which_starts,
                                        SEXP which_ends, SEXP settings) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = bam_write_cpp(
      Rcpp::as<std::string>(bam_path), reference_argument(bam_path), Rcpp::as<int>(n_threads),
      {Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags)},
      which_seqnames, which_starts, which_ends, Rcpp::List(settings));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
