// Compression of blocks into zlib streams with compressors kept per
// thread: the handle's compressors for its OpenMP teams (zoom blocks), and
// the section queue of parallel mode, which hands data blocks to the
// handle's compression team (outputs/block_compressor.h).
#include <algorithm>
#include <cstring>

#include <omp.h>

#include "bigwig/bigwig.h"
#include "outputs/block_compressor.h"
#include "bigwig/writer_internal.h"

namespace {

// Number of consecutive blocks a thread takes at a time from the loop in bwCompressBlocks.
constexpr int COMPRESS_CHUNK = 32;

// Picks the compressor by OpenMP thread number, so the threads of one team do not share one and
// need no lock. Outside a parallel region the number is 0, which is the slot flush_section uses. A
// team larger than the table gets nullptr for the excess threads.
bw::thread_deflater* deflater_of(bigwig_file* fp) {
  const size_t slot = static_cast<size_t>(omp_get_thread_num());
  return slot < fp->deflaters.size() ? fp->deflaters[slot].get() : nullptr;
}

// Levels 1 to 9 as given; anything else is zlib's default level, 6.
int compressor_level(int level) { return level >= 1 && level <= 9 ? level : 6; }

}  // namespace

namespace bw {

// Makes one slot per configured thread and at least one. The compressors are allocated by
// prepare_deflater when a slot is first used.
bool make_deflaters(bigwig_file* fp) {
  const int threads = fp->settings.threads > 0 ? fp->settings.threads : 1;
  fp->deflaters.clear();
  for (int t = 0; t < threads; ++t) {
    fp->deflaters.emplace_back(new (std::nothrow) thread_deflater());
    if (!fp->deflaters.back()) return false;
  }
  return true;
}

void pipeline_deleter::operator()(block_compressor* p) const { delete p; }

size_t compressed_capacity(uint32_t in_len) { return zlib_bound(in_len); }

bool deflate_block(thread_deflater& d, int level, uint8_t* out, unsigned long* out_len,
                   const uint8_t* in, uint32_t in_len) {
  const size_t length = d.zlib(compressor_level(level), in, in_len, out, *out_len);
  *out_len = length;
  return length != 0;
}

bool compress_block(bigwig_file* fp, uint8_t* out, unsigned long* out_len, const uint8_t* in,
                    uint32_t in_len) {
  thread_deflater* d = deflater_of(fp);
  return d && deflate_block(*d, fp->settings.level, out, out_len, in, in_len);
}

// Writes one compressed data block where the file ends and indexes it.
int write_data_block(bigwig_file* fp, const uint8_t* bytes, size_t length, block_place place) {
  const uint64_t offset = bwTell(fp);
  if (!write_here(fp, bytes, length)) return 10;
  if (add_index_entry(fp, place.tid, place.tid, place.start, place.end, offset, length))
    return 11;
  fp->writer->n_blocks += 1;
  return 0;
}

block_compressor* pipeline_of(bigwig_file* fp) {
  if (!fp->pipeline) {
    fp->pipeline.reset(new (std::nothrow) block_compressor());
    if (!fp->pipeline) return nullptr;
    auto sink = [fp](const uint8_t* bytes, size_t length, block_place place) {
      return write_data_block(fp, bytes, length, place);
    };
    if (!fp->pipeline->start(fp->settings.threads - 1, compressor_level(fp->settings.level),
                             block_format::zlib, fp->hdr->buf_size, sink)) {
      fp->pipeline.reset();
      return nullptr;
    }
  }
  return fp->pipeline.get();
}

int enqueue_section(bigwig_file* fp) {
  write_state* wb = fp->writer;
  block_compressor* pipeline = pipeline_of(fp);
  if (!pipeline) return 9;
  const int status = pipeline->submit(&wb->section_buffer, wb->fill,
                                      {wb->tid, wb->start, wb->end});
  wb->fill = SECTION_HEADER_SIZE;
  return status;
}

int drain_block_queue(bigwig_file* fp) {
  return fp->pipeline ? fp->pipeline->drain() : 0;
}

uint64_t queued_blocks(const bigwig_file* fp) {
  return fp->pipeline ? fp->pipeline->pending() : 0;
}

}  // namespace bw

int bwCompressBlocks(bigwig_file* fp, uint8_t** out, uint32_t* out_len, int out_capacity,
                     const uint8_t* const* in, const uint32_t* in_len, uint64_t n) {
  std::atomic<int> failed{0};
  const int64_t count = static_cast<int64_t>(n);
  // No more threads than chunks of blocks: a team waits for its slowest
  // thread, and a busy machine makes every extra one a wait.
  const int64_t chunks = (count + COMPRESS_CHUNK - 1) / COMPRESS_CHUNK;
  const int threads = static_cast<int>(std::max<int64_t>(
      1, std::min<int64_t>(fp->settings.threads > 0 ? fp->settings.threads : 1, chunks)));
#pragma omp parallel for schedule(dynamic, COMPRESS_CHUNK) num_threads(threads)
  for (int64_t i = 0; i < count; ++i) {
    unsigned long length = static_cast<unsigned long>(out_capacity);
    if (!bw::compress_block(fp, out[i], &length, in[i], in_len[i])) failed.store(1);
    out_len[i] = static_cast<uint32_t>(length);
  }
  return failed.load();
}
