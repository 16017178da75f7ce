// A BGZF stream written a batch at a time, for writers whose bytes come in
// large batches of pieces (the BAM writer's records, still in the reader's
// buffers): each batch's whole blocks are packed from the pieces and
// compressed in one OpenMP region, each thread taking a block at a time;
// a thread of the writer's own (write_thread.h) then writes them in order,
// and runs the batch's follow-up job (the index entries), while the calling
// thread goes on reading the next batch.
//
// Blocks hold bgzf_max_input bytes of the stream each, counted from the
// last end_block(); the bytes of a block not yet whole wait (copied) for
// the next batch. So block boundaries, and the file's bytes, depend only on
// the bytes written and the calls of end_block(), never on the thread count
// or on how the bytes came in batches: they are those of bgzf_output.
//
// Positions: block number and offset in the block ("stream positions",
// block << 16 | offset), as bgzf_output tells them; stream_position() gives
// them for the bytes of a batch; after finish(), virtual_offset() turns them
// into BGZF virtual offsets.
//
// Call order: open(), add()/end_block() as often as needed, finish(); on
// the calling thread, never inside a parallel region. Any failure (memory,
// a write error such as a full disk, a failed follow-up job) makes every
// later call return false; error() says why.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bam_output/write_thread.h"
#include "outputs/block_deflater.h"

// Bytes of the stream that stay where they are until add() returns.
struct stream_piece {
  const char* bytes;
  uint64_t offset;  // where the piece starts in its run
  uint32_t length;
};

// Pieces that follow each other in the stream, with offsets from 0 up.
using stream_run = std::vector<stream_piece>;

class bgzf_batch_writer {
 public:
  bgzf_batch_writer() = default;
  ~bgzf_batch_writer();
  bgzf_batch_writer(const bgzf_batch_writer&) = delete;
  bgzf_batch_writer& operator=(const bgzf_batch_writer&) = delete;

  // Writes to `fd` (owned from here on, closed by finish() or the
  // destructor) at libdeflate `level` (0 to 12), compressing with up to
  // `threads` OpenMP threads (1: the calling thread alone).
  bool open(int fd, unsigned threads, int level);

  // Appends the bytes of `runs`, one run after the other, to the stream;
  // compresses the whole blocks and hands them to the write thread, then
  // `after` (may be empty) to run there once they are written. Returns once
  // the write thread is done with the batch before: what that batch's
  // `after` used is then free again. The pieces may change once add()
  // returns.
  bool add(const std::vector<stream_run>& runs, write_thread::job after = nullptr);
  // Ends the current block, if it holds anything, so that what comes next
  // starts a block.
  bool end_block();
  // Whole blocks so far: the block number at which the bytes added after an
  // end_block() begin.
  uint64_t blocks_begun() const { return blocks_begun_; }
  // The stream position of byte `offset` of what follows block `first`.
  static uint64_t stream_position(uint64_t first, uint64_t offset) {
    return ((first + offset / bgzf_max_input) << 16) | (offset % bgzf_max_input);
  }
  // Writes the last block and the EOF block, waits for the write thread,
  // then closes the descriptor.
  bool finish();
  // After finish(): the virtual offset of a stream position.
  uint64_t virtual_offset(uint64_t stream_position) const;
  // Waits until the write thread has run every job posted (also on the way
  // out of a failed call, before what the jobs use goes away); false once
  // anything has failed.
  bool wait();
  const std::string& error() const { return error_; }

  // Where the calling thread's time in add() and end_block() went, for the
  // call's profile line: packing and compressing blocks, and waiting for
  // the write thread.
  double compress_seconds() const { return compress_seconds_; }
  double wait_seconds() const { return wait_seconds_; }
  uint64_t batches() const { return batches_; }

 private:
  // Where the current batch's bytes are: the carried part of a block, then
  // the runs; run_start[r] is the stream offset (from the carry's first
  // byte) of run r, and its last entry the batch's end.
  struct batch_view {
    const std::vector<stream_run>& runs;
    std::vector<uint64_t> run_start;
  };
  void gather(const batch_view& batch, uint64_t from, uint64_t to, uint8_t* out) const;
  bool compress_blocks(const batch_view& batch, uint64_t blocks);
  bool post_blocks(uint64_t blocks, write_thread::job after);
  bool make_room(uint64_t blocks);
  bool write_block(const uint8_t* bytes, size_t length, std::string& error);
  bool fail(const std::string& what);

  int fd_ = -1;
  int level_ = 6;
  unsigned threads_ = 1;
  std::vector<std::unique_ptr<block_deflater>> deflaters_;  // one per thread
  std::vector<std::vector<uint8_t>> inputs_;                // one block's input per thread
  // Two sets of compressed blocks (bgzf_max_block bytes apart) and their
  // lengths: one being written by the write thread, one being filled.
  struct block_set {
    uint8_t* bytes = nullptr;
    uint64_t capacity = 0;  // blocks
    std::vector<uint32_t> lengths;
  };
  block_set sets_[2];
  unsigned filling_ = 0;
  // The bytes of the block not yet whole, and a buffer for the next ones.
  std::vector<uint8_t> carry_, next_carry_;
  uint64_t carry_length_ = 0;
  uint64_t blocks_begun_ = 0;
  // Written by the write thread, read after finish().
  std::vector<uint64_t> block_offsets_;  // file offset of each block, then of the EOF block
  uint64_t written_ = 0;
  uint64_t writeback_begun_ = 0;  // bytes whose writeback has been started
  write_thread writer_;
  std::string error_;
  bool failed_ = false;
  double compress_seconds_ = 0;
  double wait_seconds_ = 0;
  uint64_t batches_ = 0;
};
