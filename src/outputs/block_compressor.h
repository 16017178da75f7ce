// Blocks compressed by a team of threads of the writer's own while the
// thread that drives the writer goes on filling sections, and handed to the
// writer's sink by that thread in the order the sections were filled. The
// bigWig writer (zlib streams) and the BAM writer (BGZF blocks) share it.
//
// Call order: start(), then submit() per full section, then drain() before
// the file is finished; only the driving thread calls them. A non-zero
// status from the sink, or a block that cannot be compressed
// (block_compressor::compress_failed), is returned by the submit() or
// drain() that met it, and the writer then abandons its file.
//
// The team is plain std::threads, not OpenMP tasks: LLVM's OpenMP runtime
// (libomp 14) aborts in its task allocator when writers in threads of their
// own use tasks and one of them stops early, and writers side by side are
// what the export runs.
//
// The sections wait in a ring of a few slots per thread. A full section is
// swapped into the next free slot (its buffer for the slot's spare one, no
// copy) and taken by the next idle thread of the team; the driving thread
// writes the oldest slot as soon as it is compressed. When the ring is full
// the driving thread compresses a waiting section itself rather than wait,
// so all the threads of the writer work. Only the driving thread touches the
// file and the index (through the sink), so offsets and index entries are
// exactly those of one-at-a-time compression, and the bytes of each block
// are the compressor's at the writer's level whichever thread made them. The team may also be given
// other work (the zoom levels' records), taken when no section waits.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "outputs/block_deflater.h"

enum class block_format { zlib, bgzf };

// Where a block goes in the writer's index (bigWig: chromosome and span);
// carried to the sink untouched.
struct block_place {
  uint32_t tid;
  uint32_t start;
  uint32_t end;
};

class block_compressor {
 public:
  // Writes one compressed block at the end of the file (and its index
  // entry); 0, or the writer's non-zero failure code.
  using block_sink = std::function<int(const uint8_t* bytes, size_t length, block_place place)>;
  // The status of a block that could not be compressed.
  static constexpr int compress_failed = 9;

  block_compressor() = default;
  ~block_compressor();
  block_compressor(const block_compressor&) = delete;
  block_compressor& operator=(const block_compressor&) = delete;

  // Sets up the ring (`slots_per_thread` slots for each thread, the
  // driving one included) for sections of up to `section_size` bytes
  // (BGZF: at most bgzf_max_input) and starts `workers` threads (fewer if
  // the system gives fewer; with none, the driving thread compresses every
  // section when it is written). False when memory runs out.
  bool start(int workers, int level, block_format format, uint32_t section_size,
             block_sink sink, size_t slots_per_thread = 4);
  // Hands over the full section in `*section` (`length` bytes) and puts a
  // free buffer of the same size in its place; writes the blocks that are
  // ready meanwhile. 0, or non-zero when a block could not be compressed or
  // written (the file is then abandoned).
  int submit(uint8_t** section, uint32_t length, block_place place = {});
  // Writes every block still in the ring, in order; 0 or non-zero as submit.
  int drain();
  // Other work for the team, items 0 to n - 1, each taken by a thread with
  // no section waiting (and by the driving thread in drain()), given the
  // deflate state of that thread; `job` returns 0 or a failure code. Set
  // once, before it can run; false when the job cannot be kept.
  using side_job = std::function<int(uint32_t, block_deflater&)>;
  bool add_side_work(side_job job, uint32_t n);
  // The first failure code of the side work, 0 if none (after drain()).
  int side_status() const;
  // Sections handed over and not written yet.
  uint64_t pending() const;
  // Threads of the team (not counting the driving thread).
  size_t workers() const { return team_.size(); }

 private:
  struct slot {
    uint8_t* section = nullptr;  // the section, or the spare buffer of a free slot
    uint32_t section_length = 0;
    std::vector<uint8_t> out;
    unsigned long out_length = 0;
    bool compressed = false;
    bool done = false;
    block_place place{};
  };

  slot& at(uint64_t i) { return ring_[i % ring_.size()]; }
  void work(block_deflater* deflater);
  void compress(uint64_t i, block_deflater& deflater);
  // With the lock held: writes ready heads, or compresses one waiting
  // section, or waits for a thread of the team; false when a write failed.
  bool step(std::unique_lock<std::mutex>& lock, int& status);
  int write_head(std::unique_lock<std::mutex>& lock);
  void stop_team();
  // With the lock held: runs side item side_taken_, then counts it done.
  void run_side_item(std::unique_lock<std::mutex>& lock, block_deflater& deflater);

  int level_ = -1;
  block_format format_ = block_format::zlib;
  block_sink sink_;
  std::vector<slot> ring_;
  std::vector<std::unique_ptr<block_deflater>> deflaters_;  // the team's, then the driver's
  std::vector<std::thread> team_;
  mutable std::mutex mutex_;
  std::condition_variable work_ready_;  // a section to compress, or stop
  std::condition_variable block_done_;  // a section compressed
  // Counted from the first section: written up to head_, handed over up to
  // filled_, taken by a compressing thread up to taken_.
  uint64_t head_ = 0;
  uint64_t filled_ = 0;
  uint64_t taken_ = 0;
  bool stopping_ = false;
  side_job side_;
  uint32_t side_n_ = 0;
  uint32_t side_taken_ = 0;
  uint32_t side_done_ = 0;
  int side_status_ = 0;
};
