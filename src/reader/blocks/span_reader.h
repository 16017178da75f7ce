// Reads spans of a file beside the caller: a span is started and the call
// returns at once, so the next pass's compressed data arrives while the
// current pass inflates and its records are handed out. A span is read as
// one or more contiguous slices, each by a worker thread of its own through
// the file's byte_reader (byte_reader.h: pread for a local file), so several
// requests can be in flight on storage that likes that.
//
// The workers live as long as the object (one reader call); they never
// touch anything but the span they were given and never write outside it.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reader/blocks/byte_reader.h"
#include "reader/blocks/remote_file.h"

class span_reader {
 public:
  // The name each worker thread carries.
  static constexpr const char* reading_thread_name = "nivostra-read";

  span_reader() = default;
  ~span_reader() { close(); }
  span_reader(const span_reader&) = delete;
  span_reader& operator=(const span_reader&) = delete;

  // Opens `path` for reading with `slices` workers (at least 1); false when
  // the file cannot be opened.
  bool open(const std::string& path, unsigned slices,
            const remote_settings& remote = remote_settings());
  // The same over any byte_reader (null: false).
  bool open(std::unique_ptr<byte_reader> bytes, unsigned slices);
  bool is_open() const { return bytes_ != nullptr; }
  // Names the open file's bytes for a cache (byte_reader::identity).
  std::string identity() const { return bytes_ ? bytes_->identity() : std::string(); }
  // Why a read failed (byte_reader::failure).
  std::string failure() const { return bytes_ ? bytes_->failure() : std::string(); }
  // Waits for a started span, then stops the workers and closes the file.
  void close();

  // One contiguous piece of a span: n bytes of the file at `offset`, read
  // into destination; with no destination, fetched where the file's bytes
  // are in memory (byte_reader::fetch) instead.
  struct piece {
    char* destination = nullptr;
    uint64_t offset = 0;
    uint64_t n = 0;
  };

  // Starts reading n bytes at `offset` into destination; destination must
  // stay valid until wait() returns. At most one span is in flight.
  void start(char* destination, uint64_t offset, uint64_t n);
  // The same for a span made of several pieces (the byte ranges of an
  // index), read as one: the slices divide the pieces' bytes between them.
  void start(std::vector<piece> pieces);
  // Waits for the started span (returns at once when none is); true when
  // every byte of it was read. A span cut short by the end of the file
  // (the file shrank) is false: its bytes must not be used.
  bool wait();
  bool in_flight() const { return in_flight_; }
  // Whether no span is in flight any more, without waiting: true when the
  // last one has been read (its result is then wait()'s, at once).
  bool done();

  // Reads n bytes at `offset` on the calling thread, beside any span in
  // flight; false unless every byte was read.
  bool read_now(char* destination, uint64_t offset, uint64_t n) const;
  // The open file's size in bytes (0 when it cannot be told).
  uint64_t file_size() const;
  // The file's bytes in memory, null when they are not (byte_reader.h).
  const char* in_memory() const { return bytes_ ? bytes_->in_memory() : nullptr; }
  bool still_holds(uint64_t end) const { return bytes_ && bytes_->still_holds(end); }
  void release(uint64_t offset, uint64_t n) const {
    if (bytes_) bytes_->release(offset, n);
  }

 private:
  struct job {
    std::vector<piece> pieces;
    uint64_t n = 0;  // the pieces' bytes
  };
  // Reads its slice of every span started after generation `seen`.
  void work(unsigned slice, uint64_t seen);
  bool read_slice(const job& j, unsigned slice) const;

  std::unique_ptr<byte_reader> bytes_;
  unsigned slices_ = 1;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable job_ready_;
  std::condition_variable job_done_;
  job job_;
  uint64_t generation_ = 0;  // bumped for every started span
  unsigned pending_ = 0;     // slices of the current span still being read
  bool failed_ = false;
  bool stopping_ = false;
  bool in_flight_ = false;
};
