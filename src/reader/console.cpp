#include "reader/console.h"

namespace {
// Until a sink is connected (the R layer does so when the library loads),
// lines have nowhere to go.
void discard(const char*) {}
console_sink_fn current_sink = discard;
}  // namespace

void console_write(const std::string& line) { current_sink(line.c_str()); }

console_sink_fn set_console_sink(console_sink_fn sink) {
  console_sink_fn previous = current_sink;
  current_sink = sink ? sink : discard;
  return previous;
}
