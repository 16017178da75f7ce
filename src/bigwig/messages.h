// Where the writer's diagnostic lines go. The R layer points the sink at R's
// error stream; the C++ unit tests point it at a string buffer.
#pragma once

extern "C" {
// Receives one finished line (with its newline). Defaults to stderr.
extern void (*bw_message_sink)(const char* line);
}

// Formats a line printf-style and hands it to the sink. Only the thread that
// drives the handle calls this; the parallel compression prints nothing.
void bw_message(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#include <string>
#include <vector>

// While alive, every line bw_message writes is also kept in `lines` (without
// its final newline), so that a failed call can hand its cause to its
// caller. Captures nest; the innermost one receives.
class bw_message_capture {
 public:
  explicit bw_message_capture(std::vector<std::string>& lines);
  ~bw_message_capture();
  bw_message_capture(const bw_message_capture&) = delete;
  bw_message_capture& operator=(const bw_message_capture&) = delete;

  void keep(const char* line);

 private:
  std::vector<std::string>& lines_;
  bw_message_capture* outer_;
};
