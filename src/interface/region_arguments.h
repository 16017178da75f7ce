// The region arguments of the .Call routines (sequence names, starts, ends
// and optional labels, as R vectors) in the engines' plain form.
#pragma once
#include <Rcpp.h>

#include "regions/which_regions.h"
#include "index/read_plan.h"
#include "reader/bam_scan.h"
#include "reader/sources/hts_record_source.h"

// `labels` may be R_NilValue or a character vector of any length (used only
// when as long as `seqnames`).
region_request region_request_from_r(SEXP seqnames, SEXP starts, SEXP ends, SEXP labels);

// The BAM index settings that ride on the region names as their attributes
// "index" (a path, "" for none) and "use_index" (NA, TRUE or FALSE; absent:
// FALSE).
index_settings index_settings_from_r(SEXP seqnames);

// Decides how the call reads its file for `regions` with the index settings
// on `seqnames`, and gives the request the ranges to read when the index is
// used. A required index that cannot be used fails the call here; a bad
// index otherwise leaves a warning in `status`, which the engine's call
// then carries. With the environment variable NIVOSTRA_INDEX_PROFILE set,
// the choice is a profile line of the status's log (said on R's error
// stream by finish_call).
void plan_index_reading(scan_request& request, const region_request& regions, SEXP seqnames,
                        call_status& status);
