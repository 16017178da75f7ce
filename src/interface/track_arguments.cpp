// Conversion of the track settings list; its values were checked by the R
// layer, so anything unexpected here is a programming error.
#include "interface/track_arguments.h"

#include <string>

#include "interface/region_arguments.h"

namespace {

// The match is exact, so "*" or "plus" is an error. Rcpp::stop throws, which is why no value is
// returned after it.
strand_track to_strand(const std::string& s) {
  if (s == "both") return strand_track::both;
  if (s == "+") return strand_track::plus;
  if (s == "-") return strand_track::minus;
  Rcpp::stop("unknown strand '" + s + "'");
}

library_strand to_library(const std::string& s) {
  if (s == "none") return library_strand::none;
  if (s == "forward") return library_strand::forward;
  if (s == "reverse") return library_strand::reverse;
  Rcpp::stop("unknown library_strand '" + s + "'");
}

// This only picks the mode; the number used with "factor" is read separately in
// convert_track_arguments().
track_scaling::kind to_scaling(const std::string& s) {
  if (s == "none") return track_scaling::kind::none;
  if (s == "cpm") return track_scaling::kind::cpm;
  if (s == "factor") return track_scaling::kind::factor;
  Rcpp::stop("unknown normalize '" + s + "'");
}

}  // namespace

// Elements read without a containsElementNamed() test are required: Rcpp throws when the name is
// missing from the list.
track_arguments convert_track_arguments(SEXP options) {
  track_arguments out;
  if (Rf_isNull(options)) return out;
  Rcpp::List list(options);
  Rcpp::CharacterVector strands = list["strand"];
  // Drops the default tracks, which would otherwise stay in front of the requested ones. Strands
  // "+" and "-" then give two tracks, plus first.
  out.coverage.tracks.clear();
  for (R_xlen_t i = 0; i < strands.size(); ++i)
    out.coverage.tracks.push_back(to_strand(Rcpp::as<std::string>(strands[i])));
  out.coverage.library = to_library(Rcpp::as<std::string>(list["library_strand"]));
  out.coverage.fragments = Rcpp::as<bool>(list["fragments"]);
  out.coverage.fragment_length = Rcpp::as<int>(list["fragment_length"]);
  out.scaling.mode = to_scaling(Rcpp::as<std::string>(list["normalize"]));
  out.scaling.given_factor = Rcpp::as<double>(list["factor"]);
  // The cast relies on the earlier check of the sign: -1 would turn into 4294967295.
  out.bin_size = static_cast<uint32_t>(Rcpp::as<int>(list["bin_size"]));
  out.zeros = list.containsElementNamed("zeros") && Rcpp::as<bool>(list["zeros"]);
  if (list.containsElementNamed("regions")) {
    Rcpp::List regions = list["regions"];
    // A borrowed R object: it lives as long as the options list that holds it, so the caller must
    // keep that list while it uses the result.
    out.region_names = regions["seqnames"];
    out.coverage.regions = region_request_from_r(out.region_names, regions["starts"],
                                                 regions["ends"], R_NilValue);
  }
  return out;
}

// Only NaN differs from itself, so NaN becomes NA and every other value passes unchanged.
double factor_for_r(double factor) { return factor == factor ? factor : NA_REAL; }
