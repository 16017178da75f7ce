#include "reader/console.h"

#include <cstdio>

namespace {
void write_to_stdout(const char* line) { std::fputs(line, stdout); }
console_sink_fn current_sink = write_to_stdout;
}  // namespace

void console_write(const std::string& line) { current_sink(line.c_str()); }

console_sink_fn set_console_sink(console_sink_fn sink) {
  console_sink_fn previous = current_sink;
  current_sink = sink ? sink : write_to_stdout;
  return previous;
}
