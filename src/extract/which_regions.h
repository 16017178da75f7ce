// Parsing the "which" region arguments that R passes and checking their
// sequence names against the BAM header. Both run on the calling thread
// before any record is read.
#pragma once
#include <Rcpp.h>

#include <string>
#include <vector>

#include "extract/which_region_map.h"

// Drops entries with an NA name, start or end, or ending before their start
// (clamped to 1); labels come from `labels` when it is exactly as long as
// `which_seqnames` and the element is not NA. Stops the call when
// `which_starts` or `which_ends` is shorter than `which_seqnames`.
which_region_map build_which_regions(const Rcpp::CharacterVector& which_seqnames,
                                     const Rcpp::IntegerVector& which_starts,
                                     const Rcpp::IntegerVector& which_ends,
                                     const Rcpp::CharacterVector& labels);

// Stops the call, listing each missing name once, when a non-NA element of
// `which_seqnames` is not a header reference name.
void check_which_seqlevels(const Rcpp::CharacterVector& which_seqnames,
                           const std::vector<std::string>& header_names);
