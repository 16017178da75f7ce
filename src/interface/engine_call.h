// What every .Call wrapper does around an engine: the batch hook that checks
// for user interrupts, and the turning of a failed call_status into an R
// error that carries its cause.
//
// A wrapper reads:
//   BEGIN_RCPP
//   ... convert arguments into the engine's request, run the engine ...
//   finish_call(status, path);        // throws on failure
//   return <R objects built from the result>;
//   END_ENGINE_RCPP
#pragma once
#include <Rcpp.h>

#include <string>
#include <vector>

#include "reader/bam_scan.h"
#include "reader/call_status.h"

// The failure of an engine call on its way to R. Not a std::exception, so
// that no other handler takes it for a plain message.
struct engine_failure {
  std::string message;
  std::string path;
  std::vector<std::string> diagnostics;
};

// Checks R's interrupt flag after each batch (never from a worker thread).
batch_hook interrupt_hook();

// Raises the call's warnings as R warnings, then, when the call failed,
// throws engine_failure (or lets R handle a user interrupt).
void finish_call(const call_status& status, const std::string& path);

// The R condition of a failed call: class c("nivostra_error", "error",
// "condition"), message "<fixed text>: '<path>'" followed by the call's
// diagnostic lines, one per line, and the fields `path` and `diagnostics`.
SEXP engine_failure_condition(const engine_failure& failure);

// What END_RCPP would make of the exception being handled (any but an
// engine_failure): sets `condition` (protected, counted in `nprot`) and
// returns Rcpp's output type (1 interrupt, 2 error, 3 long jump).
int translate_other_exception(SEXP& condition, int& nprot);

// Ends a wrapper begun with BEGIN_RCPP: an engine_failure becomes the R error
// above, every other exception is handled as Rcpp's END_RCPP does. The
// condition is signalled only after every C++ object of the call has been
// destroyed. (END_RCPP's own handlers belong to a try block of their own
// here, so the ones of the body's try block must all be given.)
#define END_ENGINE_RCPP                                                     \
  }                                                                         \
  catch (engine_failure & failure_) {                                       \
    rcpp_output_type = 2;                                                   \
    rcpp_output_condition = PROTECT(engine_failure_condition(failure_));    \
    ++nprot;                                                                \
  }                                                                         \
  catch (...) {                                                             \
    rcpp_output_type = translate_other_exception(rcpp_output_condition, nprot); \
  }                                                                         \
  try {                                                                     \
    END_RCPP
