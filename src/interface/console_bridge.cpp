// Sends the reader's diagnostic lines to R's console. Connected by static
// initialisation when the library is loaded.
#include <R_ext/Print.h>

#include "reader/console.h"

namespace {
void write_to_r_console(const char* line) { Rprintf("%s", line); }

struct console_connection {
  console_connection() { set_console_sink(write_to_r_console); }
} connect_console;
}  // namespace
