// block_source: the compressed bytes of a BAM file, read ahead beside the
// work, over the whole file or over a list of byte spans (the BGZF blocks
// an index names). The spans are laid end to end into one stream of whole
// blocks: a span begins and ends on a block boundary, so the stream reads
// as a BGZF file of its own. Positions in that stream ("stream offsets")
// are what the BGZF stream works in; file_offset() turns one back into the
// offset in the file, for messages and virtual offsets.
//
// Contract (every call on the owner's thread, outside parallel regions):
//   open(path, slices)             -> false when the file cannot be read
//   read_spans(spans)              optional, before the first supply(): the
//                                  spans instead of the whole file
//   read_on_call(on)               optional: reads on the caller's thread
//   loop: supply(pass, target)     -> false when a read fails or comes up
//                                  short (the file shrank); its bytes are
//                                  then never seen
//         data() .. data() + held() the bytes not yet consumed, contiguous
//         consume(n)               n <= held()
//   until exhausted()
//   close()                        waits for the read in flight, releases all
//
// supply() keeps at least a pass of bytes held (or what is left) and
// starts reading the next pass beside the caller when `target` asks for
// more than one pass. The bytes held stay put until the next supply().
// Two buffers take turns, each a pass long plus room for the tail a pass
// leaves (the start of a block cut by a read's end), whatever the file's
// size; the reading threads are span_reader's, one descriptor for it all.
//
// A local file whose bytes are in memory (mapped: byte_reader::in_memory)
// is read in place when the whole file is read: data() points into the
// mapping, supply() only moves the window on a pass, and the read ahead
// becomes a fetch of the next pass's pages beside the inflate; the pages
// behind the window are given back at every supply(). No byte is copied
// before the inflate reads it. The file's size is checked at every
// supply(): a file cut shorter fails as a short read does. Bytes in
// memory are read inside mapped_bytes::read_mapped (in_memory() says
// where), so that a file cut during a pass fails that pass, not the
// process. Spans are read into the buffers.
//
// read_on_call(true) reads each pass with pread on the caller's thread,
// straight after the bytes still held in the one buffer: a single thread
// reading a few blocks of each index range gains nothing from a read
// beside it, and the hand-off to the reading thread and back costs more
// than the read itself when the pages are cached.
#pragma once
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "reader/blocks/span_reader.h"

// Bytes [begin, end) of a file.
struct byte_span {
  uint64_t begin = 0;
  uint64_t end = 0;
};

class block_source {
 public:
  block_source() = default;
  ~block_source() { close(); }
  block_source(const block_source&) = delete;
  block_source& operator=(const block_source&) = delete;

  // With `map`, a local file's bytes are read in place where they can be.
  bool open(const std::string& path, unsigned slices, bool map = false,
            const remote_settings& remote = remote_settings());
  uint64_t file_size() const { return file_size_; }
  // Reads n bytes at a file offset on the calling thread (the sniff, the
  // end-of-file block, a block's header); false unless all were read.
  bool read_at(uint64_t file_offset, uint64_t n, char* destination) const {
    return reader_.read_now(destination, file_offset, n);
  }
  // Replaces what is read by `spans` (sorted, disjoint, within the file),
  // dropping every byte held; the stream starts again at offset 0.
  void read_spans(const std::vector<byte_span>& spans);
  void close();
  bool is_open() const { return reader_.is_open(); }
  // Why a read failed, when the bytes' reader can tell (a remote file).
  std::string read_failure() const { return reader_.failure(); }
  // Reads every later pass on the calling thread, with no read ahead.
  void read_on_call(bool on) {
    reader_.wait();
    read_on_call_ = on;
  }

  bool supply(uint64_t pass, uint64_t target);
  const char* data() const { return (in_place_ ? in_place_ : buffer_) + pos_; }
  // Where the bytes read in place lie (the whole file, total() bytes), or
  // null when they are read into buffers.
  const char* in_memory() const { return in_place_; }
  uint64_t held() const { return end_ - pos_; }
  void consume(uint64_t n) { pos_ += n; }

  // Stream offset of data(): the bytes consumed so far.
  uint64_t position() const { return requested_ - (end_ - pos_) - ahead_len_; }
  // Bytes in the stream: the file's size, or the spans' bytes.
  uint64_t total() const { return total_; }
  bool exhausted() const { return held() == 0 && ahead_len_ == 0 && requested_ >= total_; }

  // Passes over the bytes up to `stream_offset` (a block's start), so that
  // their blocks are never inflated: at once where they are held, else as
  // the reads reach them (a read in flight is not cut short). An offset
  // behind data() changes nothing.
  void skip_to(uint64_t stream_offset) {
    skip_to_ = std::max(skip_to_, stream_offset);
    apply_skip();
  }
  // The stream offset of a file offset inside a span; false when no span
  // holds it.
  bool stream_offset_of(uint64_t file_offset, uint64_t& stream_offset) const;

  // File offset of a stream offset, and the index of the span that holds
  // it (0 for the whole file; the last span for the stream's end).
  uint64_t file_offset(uint64_t stream_offset) const;
  size_t span_of(uint64_t stream_offset) const;

 private:
  struct laid_span {
    uint64_t file_begin;
    uint64_t stream_begin;
    uint64_t n;
  };
  bool start_read_ahead(uint64_t n);
  std::vector<span_reader::piece> pieces_of(uint64_t n, char* to) const;
  bool supply_on_call(uint64_t pass, uint64_t target);
  bool supply_in_place(uint64_t pass, uint64_t target);
  bool apply_skip();
  bool take_read_ahead();
  void release_buffers();

  span_reader reader_;
  std::vector<laid_span> spans_;
  uint64_t file_size_ = 0;
  uint64_t total_ = 0;
  uint64_t requested_ = 0;  // stream bytes handed to reads so far
  char* buffer_ = nullptr;
  uint64_t cap_ = 0;
  uint64_t pos_ = 0;
  uint64_t end_ = 0;
  char* ahead_ = nullptr;
  uint64_t ahead_cap_ = 0;
  uint64_t ahead_len_ = 0;
  uint64_t skip_to_ = 0;  // stream offset before which nothing is wanted
  bool read_on_call_ = false;
  // Reading in place: the file's bytes, the end of the pages fetched or
  // asked for, and the bytes before which pages were given back.
  const char* in_place_ = nullptr;
  uint64_t fetched_ = 0;
  uint64_t released_ = 0;
};

// Grows or shrinks a malloc'ed buffer to `size` bytes plus one spare byte.
// Returns false, leaving the buffer as it was, when memory is short.
bool resize_buffer(char*& buffer, uint64_t& capacity, uint64_t size);
