// What every .Call routine does around its body: the one wrapper
// (call_routine) that turns every exception into an R error, the batch hook
// that checks for user interrupts, and the turning of a failed call_status
// into an R error that carries its cause.
//
// A routine reads:
//   extern "C" SEXP _Nivostra_name(SEXP a, SEXP b) {
//     return call_routine([&] { return body(Rcpp::as<int>(a), ...); });
//   }
// or, for a request routine, request_routine(list, body) (call_arguments.h),
// where the body converts its options, runs the engine through run_call
// (which calls finish_call: it throws on failure) and returns the R objects
// built from the result. Everything runs on R's thread.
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

// Says the log's profile lines (log_level::profile: the request's profile
// switch) on R's error stream and drops them from the log, so that each is
// said once.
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
// Used by call_routine only.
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

// The wrapper of every .Call routine: runs `body` (which converts the
// arguments, calls the engine and returns an R object or a value Rcpp can
// wrap) in R's random-number scope, and turns whatever it throws into the
// R error, as END_ENGINE_RCPP says.
template <class Body>
SEXP call_routine(Body&& body) {
  BEGIN_RCPP
  // Declared before the scope, so that the result stays protected while
  // the scope's end runs R code.
  Rcpp::RObject result;
  Rcpp::RNGScope random_number_scope;
  result = Rcpp::wrap(body());
  return result;
  END_ENGINE_RCPP
}
