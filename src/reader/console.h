// Where the reader's diagnostic lines go. Nothing prints them while a call
// runs: each call keeps them (console_capture) in its call_status, and the
// R layer hands them over in the call's condition, or as messages when the
// user asks. The sink only serves the C++ unit tests, which point it at a
// string buffer; by default it discards.
#pragma once
#include <string>
#include <vector>

using console_sink_fn = void (*)(const char* line);

// Writes a line through the current sink, and appends it to the innermost
// console_capture. Call only from the thread that owns the console (R's
// thread); lines raised in parallel regions are collected per slot and
// written after the region.
void console_write(const std::string& line);

// Replaces the sink (null: back to discarding lines); returns the previous one.
console_sink_fn set_console_sink(console_sink_fn sink);

// While alive, every line written through console_write is also kept in
// `lines` (without its final newline), so that a call can hand the cause of
// its failure to its caller. Captures nest; the innermost one receives.
class console_capture {
 public:
  explicit console_capture(std::vector<std::string>& lines);
  ~console_capture();
  console_capture(const console_capture&) = delete;
  console_capture& operator=(const console_capture&) = delete;

  void keep(const std::string& line);

 private:
  std::vector<std::string>& lines_;
  console_capture* outer_;
};
