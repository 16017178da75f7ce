// Every line the library writes to its console while a console_lines
// exists, for the tests that check messages.
#pragma once
#include <string>

#include "reader/console.h"

namespace fixture {

inline std::string console_text;
inline void keep_console_line(const char* line) { console_text += line; }

struct console_lines {
  console_lines() {
    console_text.clear();
    set_console_sink(keep_console_line);
  }
  ~console_lines() { set_console_sink(nullptr); }
};

}  // namespace fixture
