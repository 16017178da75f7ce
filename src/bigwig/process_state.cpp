// Settings and hand-overs shared by every handle of the process.
#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"

extern "C" {
int bwsThreads = 1;
int bwsParallel = 0;
int bwsVerbose = 0;
int bwCompressLevel = -1;
int (*bwsStopCheck)(void) = NULL;
}

namespace {
// Holds pointers only. The arrays belong to whoever set them and must outlive their use.
bw::run_tables current_runs = {NULL, NULL, NULL, NULL, 1};
}  // namespace

namespace bw {
// Returns a copy of the table, so later calls to the setters do not alter what a caller already
// holds.
run_tables handed_over_runs() { return current_runs; }
}  // namespace bw

extern "C" void bwsSetRuns(const int32_t* const* values, const int32_t* const* lengths,
                           const int32_t* counts) {
  current_runs.values = values;
  current_runs.lengths = lengths;
  current_runs.counts = counts;
  current_runs.real_values = NULL;
  // Resets the scale, so bwsSetRunScale has to be called after bwsSetRuns to have an effect.
  current_runs.scale = 1;
}

extern "C" void bwsSetRunScale(double scale) { current_runs.scale = scale; }

extern "C" void bwsSetRealRuns(const float* const* values, const int32_t* const* lengths,
                               const int32_t* counts) {
  // Clears the integer table so that the two kinds of values are not both set.
  current_runs.values = NULL;
  current_runs.lengths = lengths;
  current_runs.counts = counts;
  current_runs.real_values = values;
}
