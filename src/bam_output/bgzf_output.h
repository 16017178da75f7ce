// A BGZF stream written to a file descriptor: bytes go into blocks of
// bgzf_max_input bytes, which the shared block compressor compresses in
// parallel and hands back in order; the EOF block ends the stream. For
// bytes written a little at a time (the CSI index); the BAM records, which
// come in large batches, go through bgzf_batch_writer, which cuts the same
// blocks.
//
// Positions in the stream are told as block number and offset in the block
// ("stream positions", block << 16 | offset) while the blocks are still
// being compressed; once finish() has run, virtual_offset() turns them into
// the BGZF virtual offsets of the file (compressed offset << 16 | offset),
// for an index written after the data. Block boundaries depend only on the
// bytes written and the calls of end_block(), never on the thread count,
// and so do the file's bytes.
//
// Call order: open(), write()/end_block() as often as needed, finish().
// Calling thread only. Any failure (memory, a write error such as a full
// disk) makes every later call return false; error() says why.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "outputs/block_compressor.h"

class bgzf_output {
 public:
  bgzf_output() = default;
  ~bgzf_output();
  bgzf_output(const bgzf_output&) = delete;
  bgzf_output& operator=(const bgzf_output&) = delete;

  // Writes to `fd` (owned from here on, closed by finish() or the
  // destructor) at libdeflate `level` (0 to 12). With `threads` above 1 a
  // team of that many threads compresses beside the calling thread, which
  // also compresses when the ring is full. With 1 the calling thread
  // compresses alone.
  bool open(int fd, unsigned threads, int level);
  bool write(const char* bytes, size_t length);
  // Ends the current block, if it holds anything, so that what comes next
  // starts a block (BAM files start their first record on a new block).
  bool end_block();
  // The stream position of the next byte written.
  uint64_t position() const { return (uint64_t(blocks_begun_) << 16) | fill_; }
  // Writes the last block and the EOF block, then closes the descriptor.
  bool finish();
  // After finish(): the virtual offset of a stream position.
  uint64_t virtual_offset(uint64_t stream_position) const;
  // Bytes written to the file, the EOF block included (after finish()).
  uint64_t file_size() const { return written_; }
  const std::string& error() const { return error_; }

 private:
  bool submit_block();
  int write_out(const uint8_t* bytes, size_t length);
  bool fail(const std::string& what);

  int fd_ = -1;
  block_compressor compressor_;
  uint8_t* section_ = nullptr;
  uint32_t fill_ = 0;
  uint64_t blocks_begun_ = 0;  // blocks handed to the compressor
  uint64_t written_ = 0;
  // The file offset at which each block begins, in block order, then the
  // offset of the EOF block.
  std::vector<uint64_t> block_offsets_;
  std::string error_;
  bool failed_ = false;
};
