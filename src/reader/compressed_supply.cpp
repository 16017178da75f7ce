// Compressed data for the decompression passes. Two buffers take turns:
// comp_buf holds what the current pass inflates, while the span reader
// fills ahead_buf with the next span of the file beside the pass (and
// beside the records' parallel region that follows it). When the next pass
// starts, the few bytes the last pass left (the start of a block cut by the
// span's end) are copied in front of the span just read, and the buffers
// swap. Each buffer is a pass long plus room for that tail, whatever the
// size of the file.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "reader/bam_reader.h"

namespace {
// Room in front of every span for the unprocessed tail of the buffer before
// it; a pass leaves less than one block (at most 64 KiB) unless its output
// limit stopped it.
constexpr uint64_t tail_room = uint64_t(2) << 16;
}  // namespace

uint64_t pbam_in::compressed_offset() const {
  return stream_pos - (comp_end - comp_pos) - ahead_len;
}

void pbam_in::release_compressed_supply() {
  // The span in flight writes into ahead_buf: it must end before that goes.
  spans.close();
  std::free(comp_buf);
  std::free(ahead_buf);
  comp_buf = ahead_buf = nullptr;
  comp_cap = ahead_cap = 0;
  comp_end = comp_pos = ahead_len = 0;
}

bool pbam_in::start_read_ahead(uint64_t n) {
  n = std::min(n, file_size - stream_pos);
  if (n == 0) return true;
  if (ahead_cap < tail_room + n + 1) {
    // Nothing in ahead_buf is kept, so a fresh block beats realloc's copy.
    std::free(ahead_buf);
    ahead_buf = nullptr;
    ahead_cap = 0;
    if (!resize_buffer(ahead_buf, ahead_cap, tail_room + n)) return false;
  }
  spans.start(ahead_buf + tail_room, stream_pos, n);
  stream_pos += n;
  ahead_len = n;
  return true;
}

bool pbam_in::take_read_ahead() {
  const uint64_t unprocessed = comp_end - comp_pos;
  if (unprocessed <= tail_room) {
    if (unprocessed)
      std::memcpy(ahead_buf + tail_room - unprocessed, comp_buf + comp_pos, unprocessed);
    std::swap(comp_buf, ahead_buf);
    std::swap(comp_cap, ahead_cap);
    comp_pos = tail_room - unprocessed;
    comp_end = tail_room + ahead_len;
  } else {
    // A long tail (the output limit ended the last pass early): append.
    std::memmove(comp_buf, comp_buf + comp_pos, unprocessed);
    comp_pos = 0;
    comp_end = unprocessed;
    if (comp_cap < unprocessed + ahead_len + 1 &&
        !resize_buffer(comp_buf, comp_cap, unprocessed + ahead_len))
      return false;
    std::memcpy(comp_buf + unprocessed, ahead_buf + tail_room, ahead_len);
    comp_end += ahead_len;
  }
  ahead_len = 0;
  return true;
}

// Makes sure comp_buf holds a pass, or what is left of the file. A read
// that came up short (the file shrank) fails here and its bytes are never
// scanned. `target` is the decompressed size asked for: a header read asks
// for little and gets no read-ahead.
bool pbam_in::supply_compressed(uint64_t target) {
  const uint64_t pass = pass_bytes();
  // The reading threads count in the call's budget: never more than its slots.
  if (!spans.is_open() && !spans.open(file_path, std::min(read_slices, threads))) return false;
  if (comp_end - comp_pos < pass) {
    if (ahead_len == 0) {
      uint64_t n = std::min(target, pass);
      if (!start_read_ahead(n)) return false;
    }
    if (ahead_len) {
      if (!spans.wait()) {
        ahead_len = 0;
        return false;
      }
      if (!take_read_ahead()) return false;
    }
  }
  // The next span is read while this pass inflates.
  if (target > pass && ahead_len == 0 && comp_end - comp_pos < 2 * pass)
    return start_read_ahead(pass);
  return true;
}
