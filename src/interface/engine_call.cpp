#include "interface/engine_call.h"

#include <R_ext/Utils.h>

#include <chrono>

namespace {
void check_interrupt(void*) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt jumps out when an interrupt is pending; running it
// through R_ToplevelExec turns that jump into a return value, so no C++
// frame is skipped.
bool interrupt_pending() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }
}  // namespace

batch_hook interrupt_hook() {
  return [](uint64_t, uint64_t) { return !interrupt_pending(); };
}

stop_check interrupt_check() {
  using clock = std::chrono::steady_clock;
  static constexpr auto interval = std::chrono::milliseconds(20);
  return [last = clock::time_point()]() mutable {
    const clock::time_point now = clock::now();
    if (now - last < interval) return false;
    last = now;
    return interrupt_pending();
  };
}

void finish_call(const call_status& status, const std::string& path) {
  for (const std::string& warning : status.warnings)
    Rf_warningcall(R_NilValue, "%s", warning.c_str());
  if (status.ok()) return;
  if (status.interrupted) throw Rcpp::internal::InterruptedException();
  const std::string& subject = status.failure_path.empty() ? path : status.failure_path;
  throw engine_failure{status.failure, subject, status.diagnostics};
}

SEXP engine_failure_condition(const engine_failure& failure) {
  std::string message = failure.message;
  // A message that already names its file is not told the name again.
  const std::string quoted = "'" + failure.path + "'";
  if (!failure.path.empty() && message.find(quoted) == std::string::npos)
    message += ": " + quoted;
  for (const std::string& line : failure.diagnostics) message += "\n" + line;

  SEXP diagnostics = PROTECT(Rf_allocVector(STRSXP, R_xlen_t(failure.diagnostics.size())));
  for (size_t i = 0; i < failure.diagnostics.size(); ++i)
    SET_STRING_ELT(diagnostics, R_xlen_t(i), Rf_mkCharCE(failure.diagnostics[i].c_str(), CE_UTF8));

  const char* field_names[] = {"message", "call", "path", "diagnostics", ""};
  SEXP condition = PROTECT(Rf_mkNamed(VECSXP, field_names));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(message.c_str()));
  SET_VECTOR_ELT(condition, 1, R_NilValue);
  SET_VECTOR_ELT(condition, 2, Rf_mkString(failure.path.c_str()));
  SET_VECTOR_ELT(condition, 3, diagnostics);

  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(classes, 0, Rf_mkChar("nivostra_error"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  UNPROTECT(3);
  return condition;
}
