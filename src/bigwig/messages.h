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
