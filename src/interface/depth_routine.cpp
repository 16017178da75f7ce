// .Call wrapper of the depth summaries: the options list in, the engine's
// tallies, region values and quantized runs out as plain vectors, which
// R/depth.R makes into data frames and GRanges.
#include <Rcpp.h>

#include "depth/depth_engine.h"
#include "interface/engine_call.h"
#include "interface/region_arguments.h"
#include "interface/routines.h"
#include "reader/hts_record_source.h"

namespace {

std::vector<int64_t> whole_numbers(SEXP values) {
  const Rcpp::NumericVector numbers(values);
  return std::vector<int64_t>(numbers.begin(), numbers.end());
}

// The options list as R/depth.R builds it (its values checked there);
// `region_names` gets the regions' sequence names, which carry the index
// settings, or R_NilValue.
depth_options convert_depth_options(SEXP list_sexp, SEXP& region_names) {
  const Rcpp::List list(list_sexp);
  depth_options options;
  const std::string mates = Rcpp::as<std::string>(list["overlapping_mates"]);
  options.overlapping_mates = mates == "twice" ? mate_overlap::twice : mate_overlap::once;
  options.fast = Rcpp::as<bool>(list["fast"]);
  options.fragments = Rcpp::as<bool>(list["fragments"]);
  options.min_fragment_length = int64_t(Rcpp::as<double>(list["min_fragment_length"]));
  options.max_fragment_length = int64_t(Rcpp::as<double>(list["max_fragment_length"]));
  options.read_groups = Rcpp::as<std::vector<std::string>>(list["read_groups"]);
  options.window = int64_t(Rcpp::as<double>(list["window"]));
  options.region_names = Rcpp::as<std::vector<std::string>>(list["region_seqnames"]);
  options.region_starts = whole_numbers(list["region_starts"]);
  options.region_ends = whole_numbers(list["region_ends"]);
  options.median = Rcpp::as<bool>(list["median"]);
  options.thresholds = whole_numbers(list["thresholds"]);
  options.quantize = whole_numbers(list["quantize"]);
  // R gives an open last band as Inf.
  const Rcpp::NumericVector edges(list["quantize"]);
  for (R_xlen_t i = 0; i < edges.size(); ++i)
    if (!R_finite(edges[i])) options.quantize[size_t(i)] = open_band_edge;
  region_names = R_NilValue;
  if (list.containsElementNamed("regions")) {
    const Rcpp::List regions = list["regions"];
    region_names = regions["seqnames"];
    options.only_regions =
        region_request_from_r(region_names, regions["starts"], regions["ends"], R_NilValue);
  }
  return options;
}

Rcpp::List tallies(const std::vector<depth_tally>& tally) {
  const size_t n = tally.size();
  Rcpp::NumericVector length(n), bases(n), min(n), max(n);
  Rcpp::List histograms(n);
  for (size_t r = 0; r < n; ++r) {
    length[r] = double(tally[r].length);
    bases[r] = double(tally[r].bases);
    min[r] = tally[r].min;
    max[r] = tally[r].max;
    histograms[r] = Rcpp::NumericVector(tally[r].histogram.begin(), tally[r].histogram.end());
  }
  return Rcpp::List::create(Rcpp::Named("length") = length, Rcpp::Named("bases") = bases,
                            Rcpp::Named("min") = min, Rcpp::Named("max") = max,
                            Rcpp::Named("histogram") = histograms);
}

Rcpp::List region_values(const depth_result& result) {
  const size_t n = result.regions.size();
  Rcpp::IntegerVector ref(n);
  Rcpp::NumericVector start(n), end(n);
  for (size_t i = 0; i < n; ++i) {
    ref[i] = result.regions[i].ref + 1;
    start[i] = double(result.regions[i].start + 1);
    end[i] = double(result.regions[i].end);
  }
  const std::vector<uint64_t>& above = result.summaries.region_thresholds;
  return Rcpp::List::create(
      Rcpp::Named("ref") = ref, Rcpp::Named("start") = start, Rcpp::Named("end") = end,
      Rcpp::Named("value") = Rcpp::NumericVector(result.summaries.region_values.begin(),
                                                 result.summaries.region_values.end()),
      Rcpp::Named("thresholds") = Rcpp::NumericVector(above.begin(), above.end()));
}

Rcpp::List quantized(const quantized_runs& q) {
  Rcpp::IntegerVector ref(q.ref.size()), band(q.band.size());
  for (size_t i = 0; i < q.ref.size(); ++i) {
    ref[i] = q.ref[i] + 1;
    band[i] = q.band[i] + 1;
  }
  Rcpp::NumericVector start(q.start.size());
  for (size_t i = 0; i < q.start.size(); ++i) start[i] = double(q.start[i] + 1);
  return Rcpp::List::create(Rcpp::Named("ref") = ref, Rcpp::Named("start") = start,
                            Rcpp::Named("end") = Rcpp::NumericVector(q.end.begin(), q.end.end()),
                            Rcpp::Named("band") = band);
}

}  // namespace

Rcpp::List depth_cpp(const std::string& bam_path, const std::string& reference, int n_threads,
                     int min_mapq, int required_flags, int excluded_flags, SEXP options_list) {
  SEXP region_names;
  const depth_options options = convert_depth_options(options_list, region_names);
  scan_request request{bam_path, n_threads, {min_mapq, required_flags, excluded_flags},
                       interrupt_hook(bam_path), interrupt_check()};
  request.decoded_source =
      record_source_for(reference, decode_regions_of(options.only_regions));
  call_status status;
  plan_index_reading(request, options.only_regions, region_names, status);
  depth_result result;
  compute_depth(request, options, status, result);
  finish_call(status, bam_path);
  return Rcpp::List::create(
      Rcpp::Named("seqnames") = Rcpp::CharacterVector(result.names.begin(), result.names.end()),
      Rcpp::Named("seqlengths") =
          Rcpp::NumericVector(result.lengths.begin(), result.lengths.end()),
      Rcpp::Named("has_records") =
          Rcpp::LogicalVector(result.has_records.begin(), result.has_records.end()),
      Rcpp::Named("genome") = tallies(result.summaries.genome),
      Rcpp::Named("in_regions") = tallies(result.summaries.in_regions),
      Rcpp::Named("regions") = region_values(result),
      Rcpp::Named("quantized") = quantized(result.summaries.quantized));
}

extern "C" SEXP _Nivostra_depth_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                    SEXP required_flags, SEXP excluded_flags, SEXP options) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  rcpp_result_gen = depth_cpp(Rcpp::as<std::string>(bam_path), reference_argument(bam_path),
                              Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq),
                              Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags),
                              options);
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
