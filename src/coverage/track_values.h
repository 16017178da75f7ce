// What makes coverage runs a track: a normalisation factor and bins.
// Called on the calling thread after the coverage is computed (make_real_runs
// opens a parallel region of `threads` threads of its own; its result does
// not depend on them); a warning goes to the status's log.
#pragma once
#include <cstdint>
#include <vector>

#include "coverage/coverage_engine.h"
#include "call/call_status.h"

struct track_scaling {
  enum class kind { none, cpm, factor };
  kind mode = kind::none;
  double given_factor = 1;  // for kind::factor
};

// 1 for none, the given factor, or 10^6 / `counted` for counts per million.
// Nothing counted under cpm leaves nothing to scale: the result is NaN (the
// coverage stays 0 everywhere) and the status gets a warning.
double scaling_factor(const track_scaling& scaling, uint64_t counted, call_status& status);

// The factor to multiply values by: a NaN factor (see above) leaves them.
inline double applied_factor(double factor) { return factor == factor ? factor : 1.0; }

// Runs with real values, per reference; lengths in bases as in coverage_runs.
template <class T>
struct real_runs {
  std::vector<std::vector<T>> values;
  std::vector<std::vector<int32_t>> lengths;
};

// Per reference: with bin_size 1 the run values times `factor`; otherwise one
// value per bin of bin_size bases from base 0 (the last bin of a reference
// is shorter), the mean depth of the bin times `factor`. Neighbouring runs
// of equal value are joined. The runs of `runs` are released as they are
// used. T is double or float.
template <class T>
void make_real_runs(coverage_runs& runs, uint32_t bin_size, double factor, unsigned threads,
                    real_runs<T>& out);

// True, with every value multiplied, when `factor` is a positive whole number and
// every product fits a signed 32-bit integer; false, with nothing changed,
// otherwise.
bool scale_integer_runs(coverage_runs& runs, double factor);
