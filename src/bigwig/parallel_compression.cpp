// Parallel mode: finished sections wait in a queue and are compressed by an
// OpenMP team all at once, then written in queue order, so offsets and index
// entries are exactly those of one-at-a-time compression.
#include <cstdlib>
#include <cstring>

#include <omp.h>
#include <zlib.h>

#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"

namespace {

constexpr uint64_t QUEUE_DRAIN_COUNT = 16384;
constexpr int COMPRESS_CHUNK = 32;

struct queued_block {
  uint8_t* bytes;
  uint32_t length;
  uint32_t tid;
  uint32_t start;
  uint32_t end;
};

struct block_queue {
  queued_block* items;
  uint64_t count;
  uint64_t capacity;
};

block_queue queue = {NULL, 0, 0};

void release_queued_copies() {
  for (uint64_t i = 0; i < queue.count; ++i) std::free(queue.items[i].bytes);
  queue.count = 0;
}

bool make_room_in_queue() {
  if (queue.count < queue.capacity) return true;
  uint64_t capacity = queue.capacity ? 2 * queue.capacity : QUEUE_DRAIN_COUNT;
  void* grown = std::realloc(queue.items, capacity * sizeof(queued_block));
  if (!grown) return false;
  queue.items = static_cast<queued_block*>(grown);
  queue.capacity = capacity;
  return true;
}

}  // namespace

namespace bw {

int enqueue_section(bigwig_file* fp) {
  write_state* wb = fp->writer;
  if (!make_room_in_queue()) return 9;
  uint8_t* copy = static_cast<uint8_t*>(std::malloc(wb->fill));
  if (!copy) return 9;
  std::memcpy(copy, wb->section_buffer, wb->fill);
  queue.items[queue.count++] = {copy, wb->fill, wb->tid, wb->start, wb->end};
  wb->fill = SECTION_HEADER_SIZE;
  if (queue.count == QUEUE_DRAIN_COUNT && drain_block_queue(fp)) return 11;
  return 0;
}

int drain_block_queue(bigwig_file* fp) {
  uint64_t n = queue.count;
  if (n == 0) return 0;
  const uint8_t** buffers = static_cast<const uint8_t**>(std::malloc(n * sizeof(uint8_t*)));
  uint32_t* lengths = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
  uint32_t* ids = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
  uint32_t* starts = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
  uint32_t* ends = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
  int status = 1;
  if (buffers && lengths && ids && starts && ends) {
    for (uint64_t i = 0; i < n; ++i) {
      buffers[i] = queue.items[i].bytes;
      lengths[i] = queue.items[i].length;
      ids[i] = queue.items[i].tid;
      starts[i] = queue.items[i].start;
      ends[i] = queue.items[i].end;
    }
    status = compress_and_write_blocks(fp, buffers, lengths, ids, ids, starts, ends, n);
    release_queued_copies();
  }
  std::free(buffers);
  std::free(lengths);
  std::free(ids);
  std::free(starts);
  std::free(ends);
  return status;
}

int compress_and_write_blocks(bigwig_file* fp, const uint8_t* const* buffers,
                              const uint32_t* lengths, const uint32_t* start_ids,
                              const uint32_t* end_ids, const uint32_t* starts,
                              const uint32_t* ends, uint64_t n) {
  if (n == 0) return 0;
  const size_t capacity = compressBound(fp->hdr->buf_size);
  uint8_t* storage = static_cast<uint8_t*>(std::malloc(n * capacity));
  uint8_t** out = static_cast<uint8_t**>(std::malloc(n * sizeof(uint8_t*)));
  uint32_t* out_len = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
  int status = 1;
  if (storage && out && out_len) {
    for (uint64_t i = 0; i < n; ++i) out[i] = storage + i * capacity;
    status = nivostra_compress_blocks(out, out_len, static_cast<int>(capacity), buffers,
                                      lengths, n, bwCompressLevel, bwsThreads);
    write_state* wb = fp->writer;
    for (uint64_t i = 0; status == 0 && i < n; ++i) {
      uint64_t offset = bwTell(fp);
      if (!write_here(fp, out[i], out_len[i]) ||
          add_index_entry(fp, start_ids[i], end_ids[i], starts[i], ends[i], offset,
                          out_len[i])) {
        status = 1;
        break;
      }
      wb->n_blocks += 1;
    }
  }
  std::free(storage);
  std::free(out);
  std::free(out_len);
  return status;
}

}  // namespace bw

extern "C" {

int bwsBeginParallel(int flag) {
  release_queued_copies();
  bwsParallel = flag ? 1 : 0;
  return bwsParallel;
}

int nivostra_compress_blocks(uint8_t** out, uint32_t* out_len, int out_capacity,
                             const uint8_t* const* in, const uint32_t* in_len, uint64_t n,
                             int level, int threads) {
  int failed = 0;
  const int64_t count = static_cast<int64_t>(n);
#pragma omp parallel for schedule(dynamic, COMPRESS_CHUNK) num_threads(threads > 0 ? threads : 1)
  for (int64_t i = 0; i < count; ++i) {
    uLongf length = static_cast<uLongf>(out_capacity);
    if (compress2(out[i], &length, in[i], in_len[i], level) != Z_OK) {
#pragma omp atomic write
      failed = 1;
    }
    out_len[i] = static_cast<uint32_t>(length);
  }
  return failed;
}

}  // extern "C"
