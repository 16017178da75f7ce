// The writer's steps in their fixed order, on a handle of its own.
#include "bigwig/bigwig_writer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "bigwig/bigwig.h"

bigwig_writer::bigwig_writer(bigwig_writer_settings settings) : settings_(std::move(settings)) {}

bigwig_writer::~bigwig_writer() { close_handle(); }

const std::vector<std::string>& bigwig_writer::messages() const {
  return fp_ ? fp_->messages : messages_;
}

void bigwig_writer::close_handle() {
  if (!fp_) return;
  fp_->is_write = 0;  // close without completing the file
  messages_ = std::move(fp_->messages);
  fp_->messages.clear();
  bwClose(fp_);
  fp_ = nullptr;
  forward_messages();
}

void bigwig_writer::forward_messages() {
  if (!settings_.log) return;
  const std::vector<std::string>& lines = messages();
  for (; forwarded_ < lines.size(); ++forwarded_) {
    const std::string& line = lines[forwarded_];
    const bool timing = line.compare(0, 12, "[bwFinalize]") == 0;
    settings_.log->add(timing ? log_level::message : log_level::diagnostic, line);
  }
}

bool bigwig_writer::fail(bigwig_errc code, int step, const char* what) {
  if (error_.code == bigwig_errc::none) {
    // A step that failed after the stop check said stop was cut short by it.
    error_.code = stop_said_ ? bigwig_errc::stopped : code;
    error_.step = step;
    error_.what = what;
  }
  close_handle();
  return false;
}

// The system's reason for a failed write: errno as the step left it, or,
// when the stream only holds its error flag, the error that flushing what it
// still buffers meets again.
int bigwig_writer::write_error() const {
  int error_number = errno;
  if (error_number == 0 && fp_ && fp_->stream && std::ferror(fp_->stream)) {
    errno = 0;
    std::fflush(fp_->stream);
    error_number = errno;
  }
  return error_number;
}

bool bigwig_writer::fail_writing(bigwig_errc code, int step, const char* what) {
  const int error_number = write_error();
  if (error_number == 0) return fail(code, step, what);
  const std::string text = std::string(what) + " (" + std::strerror(error_number) + ")";
  return fail(code, step, text.c_str());
}

bool bigwig_writer::open(FILE* stream, const std::vector<std::string>& names,
                         const std::vector<uint32_t>& lengths) {
  if (fp_ || finished_ || error_.code != bigwig_errc::none || names.size() != lengths.size()) {
    if (stream) std::fclose(stream);
    return fail(bigwig_errc::sequence, 0, "the writer was opened twice");
  }
  writer_settings settings;
  settings.threads = settings_.threads > 0 ? static_cast<int>(settings_.threads) : 1;
  // With one thread the parallel mode would only hold every section back
  // until the file is finished, in one long step; the bytes are the same.
  settings.parallel = settings_.parallel && settings.threads > 1;
  settings.level = (settings_.compress_level >= 1 && settings_.compress_level <= 9)
                       ? settings_.compress_level
                       : -1;
  settings.verbose = settings_.verbose;
  if (settings_.should_stop) {
    settings.should_stop = [this] {
      if (!settings_.should_stop()) return false;
      stop_said_ = true;
      return true;
    };
  }
  fp_ = bwOpenStream(stream, settings);
  if (!fp_) return fail(bigwig_errc::out_of_memory, 0, "could not make the writer");
  const uint32_t levels = settings_.zoom_levels;
  if (int step = bwCreateHdr(fp_, levels)) return fail(bigwig_errc::header, step, "making the header failed");
  std::vector<const char*> pointers(names.size());
  for (size_t i = 0; i < names.size(); ++i) pointers[i] = names[i].c_str();
  fp_->cl = bwCreateChromList(pointers.data(), lengths.data(), static_cast<int64_t>(names.size()));
  if (!fp_->cl) return fail(bigwig_errc::chromosome_list, 0, "making the chromosome list failed");
  errno = 0;
  if (int step = bwWriteHdr(fp_))
    return fail_writing(bigwig_errc::header_write, step, "writing the header failed");
  return true;
}

bool bigwig_writer::prepare_zoom(const zoom_runs& runs) {
  if (!fp_) return fail(bigwig_errc::sequence, 0, "writing intervals failed");
  if (bwsBeginZoomLevels(fp_, runs)) return fail(bigwig_errc::out_of_memory, 0, "could not make the writer");
  return true;
}

bool bigwig_writer::zoom_so_far(const zoom_runs& runs, uint32_t chrom) {
  if (!fp_ || zoom_dropped_) return false;
  if (!fp_->early) {
    if (fp_->writer->n_entries == 0) return true;  // nothing to guess from yet
    if (bwsGuessZoomLevels(fp_) != 0 || !fp_->early) {
      zoom_dropped_ = true;  // finish() makes the levels
      return false;
    }
  }
  for (uint32_t c = zoom_filled_; c <= chrom; ++c) {
    if (bwsAddZoomRuns(fp_, runs, c) != 0) {
      zoom_dropped_ = true;
      return false;
    }
  }
  zoom_filled_ = chrom + 1;
  return true;
}

bool bigwig_writer::flush() { return fp_ && fp_->stream && std::fflush(fp_->stream) == 0; }

// In parallel mode finished sections go to the writer's compression team as
// the items come, and are written while the next ones are made.
bool bigwig_writer::add(const std::function<int()>& step) {
  if (!fp_) return fail(bigwig_errc::sequence, 0, "writing intervals failed");
  errno = 0;
  if (const int status = step())
    return fail_writing(bigwig_errc::intervals, status, "writing intervals failed");
  return true;
}

bool bigwig_writer::add_intervals(const char* chrom, const uint32_t* start, const uint32_t* end,
                                  const float* values, uint32_t n) {
  if (n == 0) return fp_ != nullptr;
  // The first item opens the section, the others go on in it: the same
  // sections as all of them in one bwAddIntervals, without a name per item.
  return add([&] {
    if (int status = bwAddIntervals(fp_, &chrom, start, end, values, 1)) return status;
    return n > 1 ? bwAppendIntervals(fp_, start + 1, end + 1, values + 1, n - 1) : 0;
  });
}

bool bigwig_writer::append_intervals(const uint32_t* start, const uint32_t* end,
                                     const float* values, uint32_t n) {
  if (n == 0) return fp_ != nullptr;
  return add([&] { return bwAppendIntervals(fp_, start, end, values, n); });
}

bool bigwig_writer::add_fixed_steps(const char* chrom, uint32_t start, uint32_t span,
                                    uint32_t step, const float* values, uint32_t n) {
  if (n == 0) return fp_ != nullptr;
  return add([&] { return bwAddIntervalSpanSteps(fp_, chrom, start, span, step, values, n); });
}

bool bigwig_writer::finish(const zoom_runs& runs) {
  if (!fp_) return fail(bigwig_errc::sequence, 0, "finishing the file failed");
  fp_->runs = runs;
  errno = 0;
  const int finished = bwFinalize(fp_);
  fp_->runs = zoom_runs();
  if (finished == 10) return fail(bigwig_errc::stopped, finished, "interrupted");
  if (finished != 0)
    return fail_writing(bigwig_errc::finish, finished, "finishing the file failed");
  errno = 0;
  if (std::fflush(fp_->stream) != 0 || std::ferror(fp_->stream))
    return fail_writing(bigwig_errc::finish, 12, "finishing the file failed");
  messages_ = std::move(fp_->messages);
  const int closed = bwClose(fp_);
  fp_ = nullptr;
  forward_messages();
  if (closed != 0) return fail(bigwig_errc::finish, closed, "finishing the file failed");
  finished_ = true;
  return true;
}
