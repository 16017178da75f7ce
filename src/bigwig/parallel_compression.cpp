// Parallel mode: finished sections are queued with a private copy and
// compressed apart from the thread that adds intervals, then written in queue
// order, so offsets and index entries are exactly those of one-at-a-time
// compression.
//
// When the caller adds intervals from inside an OpenMP parallel region (the
// coverage export does, from its master thread), each queued section becomes
// a task that the region's other threads compress while intervals keep
// coming. Otherwise the sections wait, and the drain compresses all of them
// at once with a team of bwsThreads.
#include <cstdlib>
#include <cstring>

#include <omp.h>
#include <zlib.h>

#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"

namespace {

constexpr uint64_t QUEUE_DRAIN_COUNT = 16384;
constexpr int COMPRESS_CHUNK = 32;

// One section on its way to the file; the copy of the section is released
// as soon as it is compressed.
struct block_job {
  uint8_t* section;
  uint32_t section_length;
  uint8_t* out;
  unsigned long out_length;
  int status;
  bool compressed;
};

struct queued_block {
  block_job* job;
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

struct thread_deflater {
  z_stream stream;
  int level;
  bool ready = false;
  ~thread_deflater() {
    if (ready) deflateEnd(&stream);
  }
};

thread_local thread_deflater deflater;

bool prepare_deflater(int level) {
  if (deflater.ready && deflater.level == level) return deflateReset(&deflater.stream) == Z_OK;
  if (deflater.ready) deflateEnd(&deflater.stream);
  std::memset(&deflater.stream, 0, sizeof deflater.stream);
  deflater.ready = deflateInit(&deflater.stream, level) == Z_OK;
  deflater.level = level;
  return deflater.ready;
}

void release_job(block_job* job) {
  if (!job) return;
  std::free(job->section);
  std::free(job->out);
  std::free(job);
}

void release_queue() {
  for (uint64_t i = 0; i < queue.count; ++i) release_job(queue.items[i].job);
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

void compress_job(block_job* job, int level) {
  job->status = bw::compress_block(job->out, &job->out_length, job->section,
                                   job->section_length, level);
  job->compressed = true;
  std::free(job->section);
  job->section = NULL;
}

block_job* new_job(const write_state* wb, size_t out_capacity) {
  block_job* job = static_cast<block_job*>(std::calloc(1, sizeof(block_job)));
  if (!job) return NULL;
  job->section = static_cast<uint8_t*>(std::malloc(wb->fill));
  job->out = static_cast<uint8_t*>(std::malloc(out_capacity));
  if (!job->section || !job->out) {
    release_job(job);
    return NULL;
  }
  std::memcpy(job->section, wb->section_buffer, wb->fill);
  job->section_length = wb->fill;
  job->out_length = out_capacity;
  return job;
}

// Sections not compressed yet, together with the side work, by one team.
int compress_waiting_jobs(bw::side_work* side) {
  uint64_t waiting = 0;
  for (uint64_t i = 0; i < queue.count; ++i) waiting += !queue.items[i].job->compressed;
  if (waiting == 0 && !side) return 0;
  block_job** jobs = static_cast<block_job**>(std::malloc((waiting ? waiting : 1) * sizeof(block_job*)));
  if (!jobs) return 1;
  for (uint64_t i = 0, w = 0; i < queue.count; ++i) {
    if (!queue.items[i].job->compressed) jobs[w++] = queue.items[i].job;
  }
  const int64_t count = static_cast<int64_t>(waiting);
  const int64_t side_items = side ? side->n : 0;
  const int level = bwCompressLevel;
#pragma omp parallel num_threads(bwsThreads > 0 ? bwsThreads : 1)
  {
    // Threads done with (or never given) a side item go on to compress.
#pragma omp for schedule(dynamic, 1) nowait
    for (int64_t k = 0; k < side_items; ++k) {
      if (side->run(side->context, static_cast<uint32_t>(k))) {
#pragma omp atomic write
        side->failed = 1;
      }
    }
#pragma omp for schedule(dynamic, COMPRESS_CHUNK)
    for (int64_t i = 0; i < count; ++i) compress_job(jobs[i], level);
  }
  std::free(jobs);
  return 0;
}

}  // namespace

namespace bw {

uint64_t queued_block_count() { return queue.count; }

int compress_block(uint8_t* out, unsigned long* out_len, const uint8_t* in, uint32_t in_len,
                   int level) {
  if (!prepare_deflater(level)) return Z_STREAM_ERROR;
  z_stream& zs = deflater.stream;
  zs.next_in = const_cast<uint8_t*>(in);
  zs.avail_in = in_len;
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(*out_len);
  int status = deflate(&zs, Z_FINISH);
  *out_len = zs.total_out;
  return status == Z_STREAM_END ? Z_OK : Z_BUF_ERROR;
}

int enqueue_section(bigwig_file* fp) {
  write_state* wb = fp->writer;
  if (!make_room_in_queue()) return 9;
  block_job* job = new_job(wb, compressBound(fp->hdr->buf_size));
  if (!job) return 9;
  queue.items[queue.count++] = {job, wb->tid, wb->start, wb->end};
  wb->fill = SECTION_HEADER_SIZE;
  if (omp_in_parallel() && omp_get_num_threads() > 1) {
    const int level = bwCompressLevel;
#pragma omp task firstprivate(job, level)
    compress_job(job, level);
  }
  if (queue.count == QUEUE_DRAIN_COUNT && drain_block_queue(fp, NULL)) return 11;
  return 0;
}

int drain_block_queue(bigwig_file* fp, side_work* side) {
  // Sections handed to tasks by this thread are compressed by now.
#pragma omp taskwait
  int status = compress_waiting_jobs(side);
  write_state* wb = fp->writer;
  for (uint64_t i = 0; status == 0 && i < queue.count; ++i) {
    const queued_block& q = queue.items[i];
    uint64_t offset = bwTell(fp);
    if (q.job->status != Z_OK || !write_here(fp, q.job->out, q.job->out_length) ||
        add_index_entry(fp, q.tid, q.tid, q.start, q.end, offset, q.job->out_length)) {
      status = 1;
      break;
    }
    wb->n_blocks += 1;
  }
  release_queue();
  return status;
}

}  // namespace bw

extern "C" {

int bwsBeginParallel(int flag) {
#pragma omp taskwait
  release_queue();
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
    unsigned long length = static_cast<unsigned long>(out_capacity);
    if (bw::compress_block(out[i], &length, in[i], in_len[i], level) != Z_OK) {
#pragma omp atomic write
      failed = 1;
    }
    out_len[i] = static_cast<uint32_t>(length);
  }
  return failed;
}

}  // extern "C"
