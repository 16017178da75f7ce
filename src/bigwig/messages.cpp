// The handle's diagnostic lines, formatted printf-style.
#include <cstdarg>
#include <cstdio>
#include <string>

#include "bigwig/bigwig.h"

void bw_message(bigwig_file* fp, const char* format, ...) {
  if (!fp) return;
  char small[512];
  va_list args;
  va_start(args, format);
  int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) return;
  std::string line;
  if (static_cast<size_t>(needed) < sizeof small) {
    line = small;
  } else {
    // Long chromosome names or paths: format again into a buffer that fits.
    line.resize(static_cast<size_t>(needed) + 1);
    va_start(args, format);
    std::vsnprintf(&line[0], line.size(), format, args);
    va_end(args);
    line.resize(static_cast<size_t>(needed));
  }
  while (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty()) fp->messages.push_back(line);
}
