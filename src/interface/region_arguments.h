// The region arguments of the .Call routines (sequence names, starts, ends
// and optional labels, as R vectors) in the engines' plain form.
#pragma once
#include <Rcpp.h>

#include "extract/which_regions.h"

// `labels` may be R_NilValue or a character vector of any length (used only
// when as long as `seqnames`).
region_request region_request_from_r(SEXP seqnames, SEXP starts, SEXP ends, SEXP labels);
