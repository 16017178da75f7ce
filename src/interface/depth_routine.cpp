// .Call routine of the depth summaries: the request list in (its own
// options after the shared elements), the engine's tallies, region values
// and quantized runs out as plain vectors, which R/depth.R makes into data
// frames and GRanges.
#include <Rcpp.h>

#include "depth/depth_engine.h"
#include "interface/call_arguments.h"
#include "interface/engine_call.h"
#include "interface/routines.h"

namespace {

// R has no native 64-bit integer type, so large whole numbers arrive as doubles, which hold them
// exactly up to 2^53. The iterator constructor converts each element, dropping any fraction; an
// empty vector gives an empty result.
std::vector<int64_t> whole_numbers(SEXP values) {
  const Rcpp::NumericVector numbers(values);
  return std::vector<int64_t>(numbers.begin(), numbers.end());
}

// overlapping_mates, fast, fragments, min_fragment_length,
// max_fragment_length, read_groups, window, region_seqnames, region_starts,
// region_ends (0-based), median, thresholds, quantize (an open last band as
// Inf), as R/depth.R puts them in the request (checked there); the
// request's regions restrict the depth.
depth_options depth_options_of(const call_request& request) {
  const Rcpp::List list(request.list);
  depth_options options;
  const std::string mates = Rcpp::as<std::string>(list["overlapping_mates"]);
  // Only the exact string "twice" selects counting both mates; every other string falls to once.
  options.overlapping_mates = mates == "twice" ? mate_overlap::twice : mate_overlap::once;
  options.fast = Rcpp::as<bool>(list["fast"]);
  options.fragments = Rcpp::as<bool>(list["fragments"]);
  // Read as a double and then cast, so a value beyond R's 32-bit integer range still fits.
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
  // An infinite edge has no int64_t value, so the edges are read again as doubles and each
  // non-finite one is overwritten at the same index. Edges 0, 1, Inf end up as 0, 1,
  // open_band_edge. This has to follow the assignment of options.quantize, whose elements it
  // replaces.
  const Rcpp::NumericVector edges(list["quantize"]);
  for (R_xlen_t i = 0; i < edges.size(); ++i)
    if (!R_finite(edges[i])) options.quantize[size_t(i)] = open_band_edge;
  options.only_regions = request.regions;
  return options;
}

// Turns one tally per element into parallel columns, so index r means the same tally in each of
// them. The 64-bit totals go out as doubles because an R integer would overflow past 2^31 - 1.
// Histograms stay in a list, as each vector keeps its own length.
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
    // The engine's reference index counts from 0, R's from 1.
    ref[i] = result.regions[i].ref + 1;
    // Half-open 0-based intervals become closed 1-based ones: begin moves up by one and end keeps
    // its number. For example, begin 99 and end 200 give 100 to 200, still 101 bases.
    start[i] = double(result.regions[i].begin + 1);
    end[i] = double(result.regions[i].end);
  }
  // Passed on as one flat vector without dimensions, so the R side has to know its order to split
  // it by region and threshold.
  const std::vector<uint64_t>& above = result.summaries.region_thresholds;
  return Rcpp::List::create(
      Rcpp::Named("ref") = ref, Rcpp::Named("start") = start, Rcpp::Named("end") = end,
      Rcpp::Named("value") = Rcpp::NumericVector(result.summaries.region_values.begin(),
                                                 result.summaries.region_values.end()),
      Rcpp::Named("thresholds") = Rcpp::NumericVector(above.begin(), above.end()));
}

// Applies the same shift to 1-based closed coordinates as region_values. The first loop indexes
// band by the size of ref, so both must have equal length.
Rcpp::List quantized(const quantized_runs& q) {
  Rcpp::IntegerVector ref(q.ref.size()), band(q.band.size());
  for (size_t i = 0; i < q.ref.size(); ++i) {
    ref[i] = q.ref[i] + 1;
    // Bands are numbered from 0 in the engine and from 1 in R, so they can index an R vector of
    // labels directly.
    band[i] = q.band[i] + 1;
  }
  Rcpp::NumericVector start(q.start.size());
  for (size_t i = 0; i < q.start.size(); ++i) start[i] = double(q.start[i] + 1);
  return Rcpp::List::create(Rcpp::Named("ref") = ref, Rcpp::Named("start") = start,
                            Rcpp::Named("end") = Rcpp::NumericVector(q.end.begin(), q.end.end()),
                            Rcpp::Named("band") = band);
}

Rcpp::List depth_summary_lists(call_request& request) {
  // Converted before the engine starts, so an option of the wrong type throws before any reading
  // is done.
  const depth_options options = depth_options_of(request);
  depth_result result;
  // The lambda fills result by reference. run_call throws when the call fails, so the list below
  // is built only from a completed result.
  run_call(request, [&](call_status& status) {
    compute_depth(request.scan, options, status, result);
  });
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
}  // namespace

// The _Nivostra_ prefix has to stay, since the registration macro in init.cpp pastes it onto each
// routine's name.
extern "C" SEXP _Nivostra_depth_summaries_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) { return depth_summary_lists(request); });
}
