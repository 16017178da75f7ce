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

#include <exception>
#include <string>
#include <utility>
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
// The same check for the long steps between and after batches; it asks R
// at most every few milliseconds, so engines may call it often.
stop_check interrupt_check();

// Raises the call's warnings as R warnings, then, when the call failed,
// throws engine_failure (or lets R handle a user interrupt).
void finish_call(const call_status& status, const std::string& path);

// The R condition of a failed call: class c("nivostra_error", "error",
// "condition"), message "<fixed text>: '<path>'" followed by the call's
// diagnostic lines, one per line, and the fields `path` and `diagnostics`.
SEXP engine_failure_condition(const engine_failure& failure);

// An exception of a wrapper other than engine_failure, held between the
// wrapper's own try block and the one of END_RCPP that handles it.
std::exception_ptr& pending_wrapper_exception();

// Ends a wrapper begun with BEGIN_RCPP: an engine_failure becomes the R error
// above, everything else (a user interrupt, a failed conversion, bad_alloc)
// is handled as Rcpp's END_RCPP does: it is caught here and thrown again
// inside the try block whose handlers END_RCPP provides. The condition is
// signalled only after every C++ object of the call has been destroyed.
#define END_ENGINE_RCPP                                                     \
  }                                                                         \
  catch (engine_failure & failure_) {                                       \
    rcpp_output_type = 2;                                                   \
    rcpp_output_condition = PROTECT(engine_failure_condition(failure_));    \
    ++nprot;                                                                \
  }                                                                         \
  catch (...) {                                                             \
    pending_wrapper_exception() = std::current_exception();                 \
  }                                                                         \
  try {                                                                     \
    if (std::exception_ptr pending_ = std::exchange(pending_wrapper_exception(), nullptr)) \
      std::rethrow_exception(pending_);                                     \
    END_RCPP
