// The track settings of the coverage routines, from the list the R layer
// passes (already checked there) to the engines' option structs.
#pragma once
#include <Rcpp.h>

#include <cstdint>

#include "coverage/coverage_engine.h"
#include "coverage/track_values.h"

struct track_arguments {
  coverage_options coverage;
  track_scaling scaling;
  uint32_t bin_size = 1;
  bool zeros = false;  // bigWig export: runs of depth 0 written too
  // The regions' sequence names as R gave them (they carry the index
  // settings), or R_NilValue.
  SEXP region_names = R_NilValue;
};

// NULL gives the defaults: read coverage of both strands, no normalisation,
// exact runs. Otherwise a list with the elements strand (character),
// library_strand, fragments, fragment_length (0: none), normalize ("none",
// "cpm" or "factor"), factor and bin_size, and optionally zeros (TRUE: the
// bigWig export writes runs of depth 0) and regions (a list
// of seqnames, starts and ends as the other routines take them).
// Plans the call's reading (see plan_index_reading) once the regions are
// known.
track_arguments convert_track_arguments(SEXP options);

// The factor as R reports it: NA when counts per million had nothing to count.
double factor_for_r(double factor);
