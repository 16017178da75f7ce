// An interval on one header reference: the form a call's regions take once
// their names are resolved against the header. The index plan asks for the
// file ranges of such intervals, depth sums over them and the pileup reports
// positions in them. Plain data: no checks, any thread may read it.
#pragma once
#include <cstdint>

// Bases [begin, end), 0-based half-open, of the reference whose refID (its
// position in the header's reference list) is `ref`.
struct reference_interval {
  int32_t ref = 0;
  int64_t begin = 0;
  int64_t end = 0;
};
