#include "reader/console.h"

namespace {
// Lines reach the caller through console_capture; without a sink set by a
// test, writing them anywhere else would print them twice.
void discard(const char*) {}
console_sink_fn current_sink = discard;
console_capture* innermost_capture = nullptr;
}  // namespace

void console_write(const std::string& line) {
  current_sink(line.c_str());
  if (innermost_capture) innermost_capture->keep(line);
}

console_sink_fn set_console_sink(console_sink_fn sink) {
  console_sink_fn previous = current_sink;
  current_sink = sink ? sink : discard;
  return previous;
}

console_capture::console_capture(std::vector<std::string>& lines)
    : lines_(lines), outer_(innermost_capture) {
  innermost_capture = this;
}

console_capture::~console_capture() { innermost_capture = outer_; }

void console_capture::keep(const std::string& line) {
  // A write may hold several lines; keep each one on its own.
  size_t from = 0;
  while (from < line.size()) {
    size_t end = line.find('\n', from);
    if (end == std::string::npos) end = line.size();
    if (end > from) lines_.push_back(line.substr(from, end - from));
    from = end + 1;
  }
}
