// Sends the bigWig writer's diagnostic lines to R's error stream. Connected
// by static initialisation when the library is loaded.
#include <R_ext/Print.h>

#include "bigwig/messages.h"

namespace {
void write_to_r_error_stream(const char* line) { REprintf("%s", line); }

struct bigwig_console_connection {
  bigwig_console_connection() { bw_message_sink = write_to_r_error_stream; }
} connect_bigwig_console;
}  // namespace
