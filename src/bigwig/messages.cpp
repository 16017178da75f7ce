#include "bigwig/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {
// Until a sink is connected (the R layer does so when the library loads),
// messages have nowhere to go.
void discard(const char*) {}
bw_message_capture* innermost_capture = nullptr;

void deliver(const char* line) {
  bw_message_sink(line);
  if (innermost_capture) innermost_capture->keep(line);
}
}  // namespace

bw_message_capture::bw_message_capture(std::vector<std::string>& lines)
    : lines_(lines), outer_(innermost_capture) {
  innermost_capture = this;
}

bw_message_capture::~bw_message_capture() { innermost_capture = outer_; }

void bw_message_capture::keep(const char* line) {
  std::string text(line);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) lines_.push_back(text);
}

extern "C" {
void (*bw_message_sink)(const char* line) = discard;
}

void bw_message(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) return;
  if (static_cast<size_t>(needed) < sizeof small) {
    deliver(small);
    return;
  }
  // Long chromosome names or paths: format again into a buffer that fits.
  char* large = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
  if (!large) {
    deliver(small);
    return;
  }
  va_start(args, format);
  std::vsnprintf(large, static_cast<size_t>(needed) + 1, format, args);
  va_end(args);
  deliver(large);
  std::free(large);
}
