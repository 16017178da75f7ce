// What every .Call wrapper does around an engine: the batch hook that checks
// for user interrupts, and the turning of the call's status into R: the
// log's profile lines on R's error stream, its warnings as R warnings, and a
// failure as an R error that carries the log's diagnostics. Everything here
// runs on R's thread, after the engine has returned.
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
#include "call/call_status.h"

// The failure of an engine call on its way to R. Not a std::exception, so
// that no other handler takes it for a plain message.
struct engine_failure {
  std::string message;
  std::string path;
  std::vector<std::string> diagnostics;
};

// The reference FASTA given for a CRAM file: R passes it as the "reference"
// attribute of the path (a single string); "" when there is none.
std::string reference_argument(SEXP bam_path);

// Checks R's interrupt flag after each batch and, when progress is wanted,
// draws a progress bar of the bytes read from the file at `path` (both on
// the calling thread only). Progress is wanted when the option
// "Nivostra.progress" is TRUE, or when it is unset and R is interactive.
batch_hook interrupt_hook(const std::string& path = std::string());
// The same check for the long steps between and after batches; it asks R
// at most every few milliseconds, so engines may call it often.
stop_check interrupt_check();

// Raises one R warning (call-less) without ever jumping over C++ frames: when
// the warning is turned into an error, that error unwinds the C++ stack as
// an exception and is resumed by END_ENGINE_RCPP.
void raise_warning(const std::string& text);

// Where a routine reads the profile switch (scan_request::profile) until
// the request carries it from R: the routine's environment variable, set
// to a value other than "" and "0" (with `any_value`, set at all).
bool profile_switch(const char* variable, bool any_value = false);

// Says the log's profile lines on R's error stream and drops them from the
// log, so that each is said once.
void say_profile_lines(call_status& status);

// Says the profile lines, raises the call's warnings as R warnings, then,
// when the call failed, throws engine_failure (or lets R handle a user
// interrupt) carrying the log's diagnostics.
void finish_call(call_status& status, const std::string& path);

// The R condition of a failed call: class c("nivostra_error", "error",
// "condition"), message "<fixed text>: '<path>'" followed by the call's
// diagnostic lines, one per line, and the fields `path` and `diagnostics`.
SEXP engine_failure_condition(const engine_failure& failure);

// Ends a wrapper begun with BEGIN_RCPP: an engine_failure becomes the R error
// above, everything else is handled as Rcpp's END_RCPP does. The condition is
// signalled only after every C++ object of the call has been destroyed.
#define END_ENGINE_RCPP                                                         \
  }                                                                             \
  catch (engine_failure & failure_) {                                           \
    rcpp_output_type = 2;                                                       \
    rcpp_output_condition = PROTECT(engine_failure_condition(failure_));        \
    ++nprot;                                                                    \
  }                                                                             \
  /* The handlers of END_RCPP below guard only the empty try that follows, */  \
  /* so every other exception of the body is caught here, as they would. */   \
  catch (Rcpp::internal::InterruptedException&) {                              \
    rcpp_output_type = 1;                                                       \
  }                                                                             \
  catch (Rcpp::LongjumpException & longjump_) {                                 \
    rcpp_output_type = 3;                                                       \
    rcpp_output_condition = longjump_.token;                                    \
  }                                                                             \
  catch (Rcpp::exception & rcpp_exception_) {                                   \
    rcpp_output_type = 2;                                                       \
    rcpp_output_condition = PROTECT(rcpp_exception_to_r_condition(rcpp_exception_)); \
    ++nprot;                                                                    \
  }                                                                             \
  catch (std::exception & std_exception_) {                                     \
    rcpp_output_type = 2;                                                       \
    rcpp_output_condition = PROTECT(exception_to_r_condition(std_exception_));  \
    ++nprot;                                                                    \
  }                                                                             \
  catch (...) {                                                                 \
    rcpp_output_type = 2;                                                       \
    rcpp_output_condition =                                                     \
        PROTECT(string_to_try_error("c++ exception (unknown reason)"));         \
    ++nprot;                                                                    \
  }                                                                             \
  try {                                                                         \
    END_RCPP
