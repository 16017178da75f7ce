// Where the reader's diagnostic lines go. The R layer points the sink at R's
// console; the C++ unit tests point it at a string buffer.
#pragma once
#include <string>

using console_sink_fn = void (*)(const char* line);

// Writes a line through the current sink. Call only from the thread that owns
// the console (R's thread); lines raised in parallel regions are collected
// per slot and written after the region.
void console_write(const std::string& line);

// Replaces the sink (null: back to discarding lines); returns the previous one.
console_sink_fn set_console_sink(console_sink_fn sink);
