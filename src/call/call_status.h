// What an engine call reports besides its result: whether it failed and why,
// and its log (call_log.h). Engines never throw across their parallel
// regions and never call R; the interface layer turns a failed status into
// an R error that carries the log's diagnostics, and the log's warnings
// into R warnings.
//
// A status belongs to one call and is used from the calling thread only.
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "call/call_log.h"

struct call_status {
  // The fixed message of the failure ("Failed to open BAM file", ...);
  // empty while the call succeeds.
  std::string failure;
  // The file the failure is about when it is not the input (an output file).
  std::string failure_path;
  // Everything the call had to say, in the order it was said.
  call_log log;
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
  // One diagnostic line: a cause of the failure.
  void note(std::string line) { log.add(log_level::diagnostic, std::move(line)); }
  // One condition the caller is warned about.
  void warn(std::string message) { log.add(log_level::warning, std::move(message)); }

  std::vector<std::string> diagnostics() const { return log.texts(log_level::diagnostic); }
  std::vector<std::string> warnings() const { return log.texts(log_level::warning); }
};
