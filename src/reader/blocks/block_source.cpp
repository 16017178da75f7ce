#include "reader/blocks/block_source.h"

#include "reader/blocks/remote_location.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {
// Room in front of every read for the unprocessed tail of the buffer before
// it; a pass leaves less than one block (at most 64 KiB) unless its output
// limit stopped it.
constexpr uint64_t tail_room = uint64_t(2) << 16;
// Passes the buffer holds when reads are made on the caller's thread.
constexpr uint64_t on_call_passes = 4;
// Bytes of a file read in place kept mapped behind the window at most.
constexpr uint64_t release_step = uint64_t(256) << 20;
}  // namespace

bool resize_buffer(char*& buffer, uint64_t& capacity, uint64_t size) {
  if (size + 1 == capacity && buffer) return true;
  void* grown = std::realloc(buffer, size + 1);
  if (!grown) return false;
  buffer = static_cast<char*>(grown);
  capacity = size + 1;
  return true;
}

bool block_source::open(const std::string& path, unsigned slices, bool map,
                        const remote_settings& remote) {
  close();
  // A local file to be mapped is opened here; anything else as span_reader
  // opens it (a remote object through its own reader).
  const bool opened = map && !is_remote_location(path)
                          ? reader_.open(open_local_file(path, true), slices)
                          : reader_.open(path, slices, remote);
  if (!opened) return false;
  file_size_ = reader_.file_size();
  in_place_ = reader_.in_memory();
  spans_.assign(1, laid_span{0, 0, file_size_});
  total_ = file_size_;
  return true;
}

void block_source::read_spans(const std::vector<byte_span>& spans) {
  reader_.wait();
  release_buffers();
  in_place_ = nullptr;
  spans_.clear();
  total_ = 0;
  for (const byte_span& s : spans) {
    if (s.end <= s.begin) continue;
    spans_.push_back(laid_span{s.begin, total_, s.end - s.begin});
    total_ += s.end - s.begin;
  }
  requested_ = 0;
  skip_to_ = 0;
}

void block_source::close() {
  // The read in flight writes into ahead_: it must end before that goes.
  reader_.close();
  release_buffers();
  spans_.clear();
  total_ = requested_ = file_size_ = skip_to_ = 0;
  read_on_call_ = false;
  in_place_ = nullptr;
  fetched_ = released_ = 0;
}

void block_source::release_buffers() {
  std::free(buffer_);
  std::free(ahead_);
  buffer_ = ahead_ = nullptr;
  cap_ = ahead_cap_ = 0;
  pos_ = end_ = ahead_len_ = 0;
}

size_t block_source::span_of(uint64_t stream_offset) const {
  if (spans_.empty()) return 0;
  auto after = std::upper_bound(spans_.begin(), spans_.end(), stream_offset,
                                [](uint64_t at, const laid_span& s) { return at < s.stream_begin; });
  return after == spans_.begin() ? 0 : size_t(after - spans_.begin()) - 1;
}

uint64_t block_source::file_offset(uint64_t stream_offset) const {
  if (spans_.empty()) return stream_offset;
  const laid_span& s = spans_[span_of(stream_offset)];
  return s.file_begin + (stream_offset - s.stream_begin);
}

bool block_source::stream_offset_of(uint64_t file_offset, uint64_t& stream_offset) const {
  auto after = std::upper_bound(spans_.begin(), spans_.end(), file_offset,
                                [](uint64_t at, const laid_span& s) { return at < s.file_begin; });
  if (after == spans_.begin()) return false;
  const laid_span& s = *(after - 1);
  if (file_offset >= s.file_begin + s.n) return false;
  stream_offset = s.stream_begin + (file_offset - s.file_begin);
  return true;
}

// Drops the held bytes before skip_to_; when it lies past them and no read
// is in flight, the next read starts there. True when bytes were dropped.
bool block_source::apply_skip() {
  const uint64_t at = position();
  if (skip_to_ <= at) return false;
  if (skip_to_ - at <= held()) {
    consume(skip_to_ - at);
    return true;
  }
  const bool dropped = held() > 0 || ahead_len_ == 0;
  pos_ = end_;
  if (ahead_len_ == 0) requested_ = std::min(skip_to_, total_);
  return dropped;
}

bool block_source::start_read_ahead(uint64_t n) {
  n = std::min(n, total_ - requested_);
  if (n == 0) return true;
  if (ahead_cap_ < tail_room + n + 1) {
    // Nothing in ahead_ is kept, so a fresh block beats realloc's copy.
    std::free(ahead_);
    ahead_ = nullptr;
    ahead_cap_ = 0;
    if (!resize_buffer(ahead_, ahead_cap_, tail_room + n)) return false;
  }
  reader_.start(pieces_of(n, ahead_ + tail_room));
  requested_ += n;
  ahead_len_ = n;
  return true;
}

// The file pieces of the next n stream bytes, laid from `to` on.
std::vector<span_reader::piece> block_source::pieces_of(uint64_t n, char* to) const {
  std::vector<span_reader::piece> pieces;
  for (uint64_t at = requested_, left = n; left > 0;) {
    const laid_span& s = spans_[span_of(at)];
    const uint64_t within = at - s.stream_begin;
    const uint64_t take = std::min(left, s.n - within);
    pieces.push_back(span_reader::piece{to, s.file_begin + within, take});
    to += take;
    at += take;
    left -= take;
  }
  return pieces;
}

// supply() when reading on the caller's thread: the bytes held move to the
// buffer's front and the read lands right after them.
bool block_source::supply_on_call(uint64_t pass, uint64_t target) {
  apply_skip();
  for (bool skipped = true; skipped && end_ - pos_ < pass && requested_ < total_;) {
    const uint64_t n = std::min({target, pass, total_ - requested_});
    // The bytes still held move to the front only when the next read does
    // not fit after them: with room for a few passes, once in a few reads
    // instead of at every one.
    if (cap_ < end_ + n + 1) {
      const uint64_t kept = end_ - pos_;
      if (pos_ > 0) {
        std::memmove(buffer_, buffer_ + pos_, kept);
        pos_ = 0;
        end_ = kept;
      }
      if (cap_ < end_ + n + 1 &&
          !resize_buffer(buffer_, cap_, std::max(end_ + n, on_call_passes * pass)))
        return false;
    }
    for (const span_reader::piece& p : pieces_of(n, buffer_ + end_))
      if (!reader_.read_now(p.destination, p.offset, p.n)) return false;
    requested_ += n;
    end_ += n;
    skipped = apply_skip();
  }
  return true;
}

bool block_source::take_read_ahead() {
  const uint64_t unprocessed = end_ - pos_;
  if (unprocessed <= tail_room) {
    if (unprocessed) std::memcpy(ahead_ + tail_room - unprocessed, buffer_ + pos_, unprocessed);
    std::swap(buffer_, ahead_);
    std::swap(cap_, ahead_cap_);
    pos_ = tail_room - unprocessed;
    end_ = tail_room + ahead_len_;
  } else {
    // A long tail (the output limit ended the last pass early): append.
    std::memmove(buffer_, buffer_ + pos_, unprocessed);
    pos_ = 0;
    end_ = unprocessed;
    if (cap_ < unprocessed + ahead_len_ + 1 &&
        !resize_buffer(buffer_, cap_, unprocessed + ahead_len_))
      return false;
    std::memcpy(buffer_ + unprocessed, ahead_ + tail_room, ahead_len_);
    end_ += ahead_len_;
  }
  ahead_len_ = 0;
  return true;
}

// `target` is the decompressed size asked for: a header read asks for
// little and gets no read-ahead.
bool block_source::supply(uint64_t pass, uint64_t target) {
  if (!reader_.is_open()) return false;
  if (in_place_) return supply_in_place(pass, target);
  if (read_on_call_) return supply_on_call(pass, target);
  apply_skip();
  // A skip can leave less than a pass held: then the next read follows.
  for (bool skipped = true; skipped && end_ - pos_ < pass;) {
    if (ahead_len_ == 0 && !start_read_ahead(std::min(target, pass))) return false;
    if (ahead_len_ == 0) break;
    if (!reader_.wait()) {
      ahead_len_ = 0;
      return false;
    }
    if (!take_read_ahead()) return false;
    skipped = apply_skip();
  }
  // The next read runs while this pass inflates.
  if (target > pass && ahead_len_ == 0 && end_ - pos_ < 2 * pass)
    return start_read_ahead(pass);
  return true;
}

// supply() for a file read in place: the window moves on, the pages behind
// it go back, and the next pass's pages are fetched beside the inflate.
bool block_source::supply_in_place(uint64_t pass, uint64_t target) {
  // A file cut shorter since the open fails here, before any page past its
  // new end is read (one stat per pass).
  if (!reader_.still_holds(total_)) return false;
  apply_skip();
  if (requested_ > end_) pos_ = end_ = requested_;  // a skip past the window
  end_ = requested_ = std::max(end_, std::min(total_, pos_ + pass));
  // Whole pages behind the window (the mapping starts on a page), given
  // back in large steps: each release interrupts every thread of the
  // process to flush its cached translations, which costs more than the
  // release when done at every pass.
  const uint64_t behind = pos_ & ~uint64_t(4095);
  if (behind >= released_ + release_step) {
    reader_.release(released_, behind - released_);
    released_ = behind;
  }
  // The first pass of a long read is fetched here; after that each supply
  // asks for the pass after its own while its own inflates.
  const uint64_t ahead = target > pass ? std::min(total_, end_ + pass) : end_;
  // A fetch still running is left to finish (the inflating threads read
  // the pages themselves meanwhile); the next supply asks again.
  if (ahead > fetched_ && reader_.done()) {
    const uint64_t from = std::max(fetched_, pos_);
    reader_.start(std::vector<span_reader::piece>{span_reader::piece{nullptr, from, ahead - from}});
    fetched_ = ahead;
  }
  return true;
}
