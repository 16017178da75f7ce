// A libdeflate compressor kept by one thread and used for every block it
// compresses, in the two framings the package writes: zlib streams (bigWig
// data blocks) and BGZF blocks (BAM files). The bytes of a block depend only
// on the input and the level, never on which thread's deflater made them.
// Not thread-safe: one deflater per thread.
#pragma once
#include <libdeflate.h>

#include <cstddef>
#include <cstdint>

// BGZF framing: a block holds at most 65536 bytes, header and trailer
// included; its input is kept to bgzf_max_input bytes so that any input,
// even one that does not compress, fits in a block when stored.
constexpr size_t bgzf_max_block = 65536;
constexpr size_t bgzf_max_input = 0xff00;
constexpr size_t bgzf_header_size = 18;
constexpr size_t bgzf_trailer_size = 8;
// The empty block that ends every BGZF file.
constexpr size_t bgzf_eof_size = 28;
extern const uint8_t bgzf_eof_block[bgzf_eof_size];

class block_deflater {
 public:
  block_deflater() = default;
  ~block_deflater();
  block_deflater(const block_deflater&) = delete;
  block_deflater& operator=(const block_deflater&) = delete;

  // The zlib stream of `in` at `level` (libdeflate's 0 to 12) into `out`
  // (`room` bytes); its length, or 0 when it does not fit or the
  // compressor cannot be made.
  size_t zlib(int level, const uint8_t* in, size_t length, uint8_t* out, size_t room);

  // One BGZF block of `in` (at most bgzf_max_input bytes) at `level` into
  // `out` (at least bgzf_max_block bytes); the block's length, or 0 when
  // the input is too long or the compressor cannot be made. Input that
  // deflate cannot fit in a block is stored (level 0).
  size_t bgzf(int level, const uint8_t* in, size_t length, uint8_t* out);

  // The level of the kept compressor, -1 before the first block.
  int level() const { return level_; }

 private:
  libdeflate_compressor* at_level(int level);
  libdeflate_compressor* compressor_ = nullptr;
  libdeflate_compressor* stored_ = nullptr;  // level 0, for input that does not shrink
  int level_ = -1;
};

// Room that the zlib stream of any `length` bytes always fits in.
size_t zlib_bound(size_t length);
