// call_log: the one ordered record of what a call has to say besides its
// result. Every part of a call (the reader, the BGZF stream, the record
// sources, the bigWig writer, the engines) appends to the log it was handed
// when it was opened; nothing is written anywhere else while the call runs.
// The interface turns the log into R's conditions when the call ends:
// diagnostics go into a failure's error (or are said as messages with
// `verbose`), warnings become R warnings, messages and profile lines are
// said with `verbose` or the profile switch.
//
// Threads: a log is written only from the calling thread. Lines raised
// inside a parallel region are kept per slot and appended after the region,
// in slot order, so the log's order does not depend on the thread count.
#pragma once
#include <string>
#include <utility>
#include <vector>

enum class log_level {
  diagnostic,  // why something failed or was left out: the cause of a failure
  warning,     // a condition the caller is warned about, one R warning each
  message,     // what a writer reports besides failures
  profile,     // timing lines, kept when the call's profile switch is on
};

struct log_line {
  log_level level;
  std::string text;
};

class call_log {
 public:
  // Appends `text` as one line, as it stands.
  void add(log_level level, std::string text) {
    lines_.push_back({level, std::move(text)});
  }
  // Appends every line of `text` (split at '\n', empty pieces left out), so
  // that a write of several lines, or of one line ending in '\n', keeps each
  // line on its own.
  void write(const std::string& text, log_level level = log_level::diagnostic) {
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      if (end > from) add(level, text.substr(from, end - from));
      from = end + 1;
    }
  }
  // Appends the lines of another log, in their order.
  void append(const call_log& other) {
    lines_.insert(lines_.end(), other.lines_.begin(), other.lines_.end());
  }
  // Removes the lines of one level.
  void clear(log_level level) {
    std::vector<log_line> kept;
    for (log_line& line : lines_)
      if (line.level != level) kept.push_back(std::move(line));
    lines_ = std::move(kept);
  }

  const std::vector<log_line>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }
  // The texts of one level, in order.
  std::vector<std::string> texts(log_level level) const {
    std::vector<std::string> out;
    for (const log_line& line : lines_)
      if (line.level == level) out.push_back(line.text);
    return out;
  }
  // The lines of one level, each followed by '\n' (what the tests compare).
  std::string text(log_level level = log_level::diagnostic) const {
    std::string out;
    for (const log_line& line : lines_)
      if (line.level == level) out += line.text + "\n";
    return out;
  }

 private:
  std::vector<log_line> lines_;
};
