#include "interface/engine_call.h"

#include <R_ext/Utils.h>
#include <cli/progress.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

// Warnings are raised through Rcpp's unwind protection; without it a warning
// turned into an error (options(warn = 2)) would jump over the call's C++
// objects and leak them.
#ifndef RCPP_USING_UNWIND_PROTECT
#error "Rcpp's unwind protection (R >= 3.5) is needed"
#endif

namespace {
void check_interrupt(void*) { R_CheckUserInterrupt(); }

// R_CheckUserInterrupt jumps out when an interrupt is pending; running it
// through R_ToplevelExec turns that jump into a return value, so no C++
// frame is skipped.
bool interrupt_pending() { return R_ToplevelExec(check_interrupt, nullptr) == FALSE; }

// Option "Nivostra.progress" when set, else whether the session is
// interactive.
bool progress_wanted() {
  SEXP option = Rf_GetOption1(Rf_install("Nivostra.progress"));
  if (option != R_NilValue) return Rf_asLogical(option) == TRUE;
  SEXP call = PROTECT(Rf_lang1(Rf_install("interactive")));
  const bool interactive = Rf_asLogical(Rf_eval(call, R_BaseEnv)) == TRUE;
  UNPROTECT(1);
  return interactive;
}

// A cli progress bar over the compressed bytes of one file, made before the
// first batch and driven only from the calling thread, between batches. cli shows it once a
// read has taken longer than its option cli.progress_show_after (2 s by
// default), so short reads print nothing. Every call into cli runs R code,
// so each goes through R_ToplevelExec: an error or interrupt there jumps to
// it rather than across C++ frames, and ends the bar (and, being most likely
// the user's interrupt, the call).
class file_progress {
 public:
  explicit file_progress(std::string name) : name_(std::move(name)) {}
  ~file_progress() {
    if (bar_ == R_NilValue) return;
    R_ToplevelExec(finish_bar, this);
    R_ReleaseObject(bar_);
  }
  file_progress(const file_progress&) = delete;
  file_progress& operator=(const file_progress&) = delete;

  // False when drawing was cut short by an interrupt or error.
  bool update(uint64_t bytes_done, uint64_t file_size) {
    if (broken_) return true;
    done_ = double(bytes_done);
    total_ = double(file_size);
    if (bar_ == R_NilValue) return draw(make_bar);
    if (!CLI_SHOULD_TICK || clock::now() < next_draw_) return true;
    return draw(set_bar);
  }

 private:
  using clock = std::chrono::steady_clock;
  // A drawing of the bar costs milliseconds of R code; the next one waits
  // this many times as long, so drawing takes at most about 0.5 % of a read,
  // but never longer than max_draw_wait: the first drawings also load and
  // compile cli's templates, and waiting 200 times that froze the bar for
  // seconds.
  static constexpr int draw_spacing = 200;
  static constexpr std::chrono::milliseconds max_draw_wait{250};

  std::string name_;
  SEXP bar_ = R_NilValue;
  double done_ = 0;
  double total_ = 0;
  bool broken_ = false;
  clock::time_point next_draw_;

  bool draw(void (*step)(void*)) {
    const clock::time_point start = clock::now();
    const bool drawn = R_ToplevelExec(step, this) == TRUE;
    const clock::time_point end = clock::now();
    next_draw_ = end + std::min<clock::duration>((end - start) * draw_spacing, max_draw_wait);
    if (drawn) return true;
    broken_ = true;
    return false;
  }

  static void make_bar(void* data) {
    file_progress& self = *static_cast<file_progress*>(data);
    // pb_name ends in a space when the name is not empty.
    const char* names[] = {"name", "format", ""};
    SEXP config = PROTECT(Rf_mkNamed(VECSXP, names));
    SET_VECTOR_ELT(config, 0, Rf_mkString(self.name_.c_str()));
    SET_VECTOR_ELT(config, 1,
                   Rf_mkString("Reading {cli::pb_name}{cli::pb_bar} {cli::pb_percent} | "
                               "ETA: {cli::pb_eta} | "
                               "{cli::pb_current_bytes} of {cli::pb_total_bytes}"));
    SEXP bar = PROTECT(cli_progress_bar(self.total_ > 0 ? self.total_ : NA_REAL, config));
    R_PreserveObject(bar);
    self.bar_ = bar;
    UNPROTECT(2);
    cli_progress_set(bar, self.done_);
  }

  static void set_bar(void* data) {
    file_progress& self = *static_cast<file_progress*>(data);
    cli_progress_set(self.bar_, self.done_);
  }

  // The last batch's state may not have been drawn, the timer not being due.
  static void finish_bar(void* data) {
    file_progress& self = *static_cast<file_progress*>(data);
    cli_progress_set(self.bar_, self.done_);
    cli_progress_done(self.bar_);
  }
};

std::string file_name(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
}  // namespace

batch_hook interrupt_hook(const std::string& path) {
  if (!progress_wanted()) return [](uint64_t, uint64_t) { return !interrupt_pending(); };
  auto progress = std::make_shared<file_progress>(file_name(path));
  return [progress](uint64_t bytes_done, uint64_t file_size) {
    return progress->update(bytes_done, file_size) && !interrupt_pending();
  };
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

void raise_warning(const std::string& text) {
  // Under options(warn = 2) the warning is an error: R's jump becomes a C++
  // exception here, every object of the call is destroyed on the way out,
  // and the jump resumes once the wrapper has left its C++ frames.
  Rcpp::unwindProtect([&text]() -> SEXP {
    Rf_warningcall(R_NilValue, "%s", text.c_str());
    return R_NilValue;
  });
}

void say_profile_lines(call_status& status) {
  for (const std::string& line : status.log.texts(log_level::profile))
    REprintf("%s\n", line.c_str());
  status.log.clear(log_level::profile);
}

void finish_call(call_status& status, const std::string& path) {
  say_profile_lines(status);
  for (const std::string& warning : status.warnings()) raise_warning(warning);
  if (status.ok()) return;
  if (status.interrupted) throw Rcpp::internal::InterruptedException();
  const std::string& subject = status.failure_path.empty() ? path : status.failure_path;
  throw engine_failure{status.failure, subject, status.diagnostics()};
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
