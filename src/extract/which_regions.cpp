// The R-facing half of region selection: NA handling and the errors.
#include "extract/which_regions.h"

which_region_map build_which_regions(const Rcpp::CharacterVector& which_seqnames,
                                     const Rcpp::IntegerVector& which_starts,
                                     const Rcpp::IntegerVector& which_ends,
                                     const Rcpp::CharacterVector& labels) {
  const R_xlen_t n = which_seqnames.size();
  // Longer start and end vectors pass and their surplus is not read; shorter ones would be read
  // past their end in the loop.
  if (which_starts.size() < n || which_ends.size() < n)
    Rcpp::stop("which_starts and which_ends must be at least as long as which_seqnames");
  // Labels count only when there is exactly one per region; with another length, such as an empty
  // vector, every region is added with a null label.
  const bool own_labels = labels.size() == n;

  which_region_map map;
  for (R_xlen_t i = 0; i < n; ++i) {
    // This test comes before the conversion to std::string, which would turn a missing name into
    // the ordinary text "NA".
    if (Rcpp::CharacterVector::is_na(which_seqnames[i]) ||
        which_starts[i] == NA_INTEGER || which_ends[i] == NA_INTEGER)
      continue;
    const std::string name(which_seqnames[i]);
    if (own_labels && !Rcpp::CharacterVector::is_na(labels[i])) {
      const std::string label(labels[i]);
      add_which_region(map, name, which_starts[i], which_ends[i], &label);
    } else {
      add_which_region(map, name, which_starts[i], which_ends[i], nullptr);
    }
  }
  index_which_regions(map);
  return map;
}

void check_which_seqlevels(const Rcpp::CharacterVector& which_seqnames,
                           const std::vector<std::string>& header_names) {
  std::vector<std::string> names;
  names.reserve(size_t(which_seqnames.size()));
  for (R_xlen_t i = 0; i < which_seqnames.size(); ++i) {
    // build_which_regions drops a region whose name is missing, so that name is not looked up in
    // the header either.
    if (!Rcpp::CharacterVector::is_na(which_seqnames[i]))
      names.emplace_back(which_seqnames[i]);
  }
  const std::string message = missing_seqlevels_message(names, header_names);
  if (!message.empty()) Rcpp::stop(message);
}
