// What an engine call reports besides its result: whether it failed and why.
// Engines never throw across their parallel regions and never call R; the
// interface layer turns a failed status into an R error and the warnings
// into R warnings.
#pragma once
#include <string>
#include <utility>
#include <vector>

struct call_status {
  // The fixed message of the failure ("Failed to open BAM file", ...);
  // empty while the call succeeds.
  std::string failure;
  // The file the failure is about when it is not the input (an output file).
  std::string failure_path;
  // Every diagnostic line the call wrote to the console, without the final
  // newline, in the order they were written: the cause of a failure.
  std::vector<std::string> diagnostics;
  // Conditions the caller should be warned about; each becomes one R warning.
  std::vector<std::string> warnings;
  // Set when the caller's batch hook asked the call to stop (a user
  // interrupt); failure then holds "interrupted".
  bool interrupted = false;

  bool ok() const { return failure.empty(); }
  // Keeps the first failure: later ones are consequences of it.
  void fail(std::string message) {
    if (failure.empty()) failure = std::move(message);
  }
  void fail_on(std::string path, std::string message) {
    if (!failure.empty()) return;
    failure = std::move(message);
    failure_path = std::move(path);
  }
  void warn(std::string message) { warnings.push_back(std::move(message)); }
};
