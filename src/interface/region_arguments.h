// The region arguments of the .Call routines (sequence names, starts, ends
// and optional labels, as R vectors) in the engines' plain form.
#pragma once
#include <Rcpp.h>

#include "extract/which_regions.h"
#include "reader/hts_record_source.h"

// `labels` may be R_NilValue or a character vector of any length (used only
// when as long as `seqnames`).
region_request region_request_from_r(SEXP seqnames, SEXP starts, SEXP ends, SEXP labels);

// The usable regions of a request (missing ones and those ending before
// their start left out), for a decoder that can skip what lies outside.
std::vector<decode_region> decode_regions_of(const region_request& regions);
