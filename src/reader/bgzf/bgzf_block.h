// The layout of one BGZF block: the fixed bytes of its gzip header, the BC
// subfield that gives its length, and its trailer. Every check of a block's
// signature in the reader goes through block_signature_fault.
#pragma once
#include <cstdint>

#include "reader/records/little_endian.h"

// A block is at least its 18-byte header, a 2-byte empty deflate stream and
// the 8-byte trailer: the size of the end-of-file block.
constexpr uint64_t min_block_size = 28;
constexpr uint64_t block_fixed_header_size = 12;  // up to and with XLEN
constexpr uint64_t block_trailer_size = 8;
constexpr uint64_t empty_deflate_size = 2;
// A block holds at most 64 KiB of data, and takes at most as much room.
constexpr uint32_t max_block_data = 65536;
constexpr uint64_t max_block_size = 65536;

// The first four bytes of every BGZF block: gzip's ID1 and ID2, CM
// (deflate) and FLG (FEXTRA alone).
constexpr unsigned char bgzf_magic[4] = {0x1f, 0x8b, 0x08, 0x04};

// What the first five bytes of a block break of the fixed gzip header (ID1,
// ID2, CM, FLG with FEXTRA alone, and the first byte of MTIME), or null.
inline const char* block_signature_fault(const unsigned char* b) {
  if (b[0] != bgzf_magic[0] || b[1] != bgzf_magic[1]) return "no gzip identification (ID1, ID2)";
  if (b[2] != bgzf_magic[2]) return "a compression method (CM) other than deflate";
  if (b[3] != bgzf_magic[3]) return "header flags (FLG) other than FEXTRA alone";
  if (b[4] != 0x00) return "a modification time (MTIME) that BGZF does not write";
  return nullptr;
}
inline const char* block_signature_fault(const char* block) {
  return block_signature_fault(reinterpret_cast<const unsigned char*>(block));
}

inline uint32_t block_isize(const char* block, uint64_t length) {
  return load_u32(block + length - 4);
}
inline uint32_t block_crc(const char* block, uint64_t length) {
  return load_u32(block + length - 8);
}

enum class block_layout_result { whole, incomplete, no_bc_subfield, too_short };

// The block's length (BSIZE + 1, from the BC subfield of its extra field)
// and where its deflate data starts, from the `available` bytes at block.
// The usual extra field holds BC alone; others are walked subfield by
// subfield within XLEN bytes. `whole` says the header reads, not that
// `length` bytes are available.
block_layout_result block_layout(const char* block, uint64_t available, uint64_t& length,
                                 uint32_t& data_offset);
