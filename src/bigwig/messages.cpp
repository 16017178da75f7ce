#include "bigwig/messages.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {
// Until a sink is connected (the R layer does so when the library loads),
// messages have nowhere to go.
void discard(const char*) {}
}  // namespace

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
    bw_message_sink(small);
    return;
  }
  // Long chromosome names or paths: format again into a buffer that fits.
  char* large = static_cast<char*>(std::malloc(static_cast<size_t>(needed) + 1));
  if (!large) {
    bw_message_sink(small);
    return;
  }
  va_start(args, format);
  std::vsnprintf(large, static_cast<size_t>(needed) + 1, format, args);
  va_end(args);
  bw_message_sink(large);
  std::free(large);
}
