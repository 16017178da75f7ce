// Kept libdeflate compressors and the BGZF block framing.
#include "outputs/block_deflater.h"

#include <cstring>

#include "reader/records/little_endian.h"

namespace {

// The gzip member header with the BGZF extra field ("BC", two bytes: the
// block's length minus 1), as every BGZF block begins.
void put_bgzf_header(uint8_t* out, size_t block_length) {
  static const uint8_t header[bgzf_header_size - 2] = {
      0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff, 6, 0, 'B', 'C', 2, 0};
  std::memcpy(out, header, sizeof header);
  // The field has 16 bits, which is why it holds the length minus 1: the longest block, 65536
  // bytes, is written as 65535.
  store_u16(out + 16, uint32_t(block_length - 1));
}

}  // namespace

// The length field is 0x1b = 27 for these 28 bytes; after it come the two bytes of an empty
// deflate stream, then a CRC and an input length of zero.
const uint8_t bgzf_eof_block[bgzf_eof_size] = {0x1f, 0x8b, 8, 4, 0, 0, 0, 0, 0, 0xff,
                                               6,    0,    'B', 'C', 2, 0, 0x1b, 0, 3, 0,
                                               0,    0,    0, 0, 0, 0, 0, 0};

block_deflater::~block_deflater() {
  libdeflate_free_compressor(compressor_);
  libdeflate_free_compressor(stored_);
}

libdeflate_compressor* block_deflater::at_level(int level) {
  if (compressor_ && level_ == level) return compressor_;
  // Freeing null does nothing, so the first call passes here too. If the allocation below fails,
  // level_ becomes -1 and the next call tries again.
  libdeflate_free_compressor(compressor_);
  compressor_ = libdeflate_alloc_compressor(level);
  level_ = compressor_ ? level : -1;
  return compressor_;
}

size_t block_deflater::zlib(int level, const uint8_t* in, size_t length, uint8_t* out,
                            size_t room) {
  libdeflate_compressor* c = at_level(level);
  return c ? libdeflate_zlib_compress(c, in, length, out, room) : 0;
}

size_t block_deflater::bgzf(int level, const uint8_t* in, size_t length, uint8_t* out) {
  if (length > bgzf_max_input) return 0;
  libdeflate_compressor* c = at_level(level);
  if (!c) return 0;
  // 65536 - 18 - 8 = 65510 bytes, 230 more than the longest input (65280), which leaves space for
  // the headers of stored deflate blocks.
  const size_t room = bgzf_max_block - bgzf_header_size - bgzf_trailer_size;
  uint8_t* data = out + bgzf_header_size;
  size_t packed = libdeflate_deflate_compress(c, in, length, data, room);
  // 0 means that the result did not fit in `room`; empty input still packs to a few bytes.
  if (packed == 0) {
    if (!stored_ && !(stored_ = libdeflate_alloc_compressor(0))) return 0;
    packed = libdeflate_deflate_compress(stored_, in, length, data, room);
    if (packed == 0) return 0;
  }
  const size_t block_length = bgzf_header_size + packed + bgzf_trailer_size;
  put_bgzf_header(out, block_length);
  store_u32(data + packed, libdeflate_crc32(0, in, length));
  store_u32(data + packed + 4, uint32_t(length));
  return block_length;
}

// With a null compressor the bound holds for every level.
size_t zlib_bound(size_t length) { return libdeflate_zlib_compress_bound(nullptr, length); }
