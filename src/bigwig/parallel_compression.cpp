// Parallel mode: finished sections are queued with a private copy and
// compressed apart from the thread that adds intervals, then written in queue
// order, so offsets and index entries are exactly those of one-at-a-time
// compression.
//
// The sections wait in the queue, and each drain (every QUEUE_DRAIN_COUNT
// sections, and at the end) compresses all of them at once with a team of
// the handle's threads. They are not handed out as OpenMP tasks while
// intervals come: LLVM's OpenMP runtime (libomp 14) aborts in its task
// allocator when writers in threads of their own use tasks and one of them
// stops early, and writers side by side are what the export runs.
#include <cstdlib>
#include <cstring>

#include <omp.h>
#include <zlib.h>

#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"

namespace bw {

// One section on its way to the file; the copy of the section is released
// as soon as it is compressed. `compressed` publishes the other fields to
// the thread that writes the block.
struct block_job {
  uint8_t* section;
  uint32_t section_length;
  uint8_t* out;
  unsigned long out_length;
  int status;
  std::atomic<bool> compressed;
};

}  // namespace bw

namespace {

using bw::block_job;

constexpr uint64_t QUEUE_DRAIN_COUNT = 16384;
constexpr int COMPRESS_CHUNK = 32;

bw::thread_deflater* deflater_of(bigwig_file* fp) {
  const size_t slot = static_cast<size_t>(omp_get_thread_num());
  return slot < fp->deflaters.size() ? fp->deflaters[slot].get() : nullptr;
}

bool prepare_deflater(bw::thread_deflater& d, int level) {
  if (d.ready && d.level == level) return deflateReset(&d.stream) == Z_OK;
  if (d.ready) deflateEnd(&d.stream);
  std::memset(&d.stream, 0, sizeof d.stream);
  d.ready = deflateInit(&d.stream, level) == Z_OK;
  d.level = level;
  return d.ready;
}

void release_job(block_job* job) {
  if (!job) return;
  std::free(job->section);
  std::free(job->out);
  delete job;
}

void compress_job(bigwig_file* fp, block_job* job) {
  job->status = bw::compress_block(fp, job->out, &job->out_length, job->section,
                                   job->section_length);
  std::free(job->section);
  job->section = NULL;
  job->compressed.store(true, std::memory_order_release);
}

block_job* new_job(const write_state* wb, size_t out_capacity) {
  block_job* job = new (std::nothrow) block_job();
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
  job->status = Z_OK;
  job->compressed.store(false, std::memory_order_relaxed);
  return job;
}

bool is_compressed(const block_job* job) {
  return job->compressed.load(std::memory_order_acquire);
}

// Writes the head of the queue, a block with its index entry; false when
// that fails.
bool write_head(bigwig_file* fp) {
  const bw::queued_block q = fp->queue.front();
  const uint64_t offset = bwTell(fp);
  if (!is_compressed(q.job) || q.job->status != Z_OK ||
      !bw::write_here(fp, q.job->out, q.job->out_length) ||
      bw::add_index_entry(fp, q.tid, q.tid, q.start, q.end, offset, q.job->out_length))
    return false;
  fp->writer->n_blocks += 1;
  release_job(q.job);
  fp->queue.pop_front();
  return true;
}

// Sections not compressed yet, together with the side work, by one team.
int compress_waiting_jobs(bigwig_file* fp, bw::side_work* side) {
  std::vector<block_job*> jobs;
  for (const bw::queued_block& q : fp->queue) {
    if (!is_compressed(q.job)) jobs.push_back(q.job);
  }
  if (jobs.empty() && !side) return 0;
  const int64_t count = static_cast<int64_t>(jobs.size());
  const int64_t side_items = side ? side->n : 0;
  block_job** waiting = jobs.data();
#pragma omp parallel num_threads(fp->settings.threads > 0 ? fp->settings.threads : 1)
  {
    // Threads done with (or never given) a side item go on to compress.
#pragma omp for schedule(dynamic, 1) nowait
    for (int64_t k = 0; k < side_items; ++k) {
      if (side->run(side->context, static_cast<uint32_t>(k))) side->failed.store(1);
    }
#pragma omp for schedule(dynamic, COMPRESS_CHUNK)
    for (int64_t i = 0; i < count; ++i) compress_job(fp, waiting[i]);
  }
  return 0;
}

}  // namespace

namespace bw {

bool make_deflaters(bigwig_file* fp) {
  const int threads = fp->settings.threads > 0 ? fp->settings.threads : 1;
  fp->deflaters.clear();
  for (int t = 0; t < threads; ++t) {
    fp->deflaters.emplace_back(new (std::nothrow) thread_deflater());
    if (!fp->deflaters.back()) return false;
  }
  return true;
}

int compress_block(bigwig_file* fp, uint8_t* out, unsigned long* out_len, const uint8_t* in,
                   uint32_t in_len) {
  thread_deflater* d = deflater_of(fp);
  if (!d || !prepare_deflater(*d, fp->settings.level)) return Z_STREAM_ERROR;
  z_stream& zs = d->stream;
  zs.next_in = const_cast<uint8_t*>(in);
  zs.avail_in = in_len;
  zs.next_out = out;
  zs.avail_out = static_cast<uInt>(*out_len);
  int status = deflate(&zs, Z_FINISH);
  *out_len = zs.total_out;
  return status == Z_STREAM_END ? Z_OK : Z_BUF_ERROR;
}

void release_block_queue(bigwig_file* fp) {
  for (const queued_block& q : fp->queue) release_job(q.job);
  fp->queue.clear();
}

int enqueue_section(bigwig_file* fp) {
  write_state* wb = fp->writer;
  block_job* job = new_job(wb, compressBound(fp->hdr->buf_size));
  if (!job) return 9;
  fp->queue.push_back({job, wb->tid, wb->start, wb->end});
  wb->fill = SECTION_HEADER_SIZE;
  if (fp->queue.size() == QUEUE_DRAIN_COUNT && drain_block_queue(fp, NULL)) return 11;
  return 0;
}

int drain_block_queue(bigwig_file* fp, side_work* side) {
  int status = compress_waiting_jobs(fp, side);
  while (status == 0 && !fp->queue.empty()) {
    if (!write_head(fp)) status = 1;
  }
  for (const queued_block& q : fp->queue) release_job(q.job);
  fp->queue.clear();
  return status;
}

}  // namespace bw

int bwCompressBlocks(bigwig_file* fp, uint8_t** out, uint32_t* out_len, int out_capacity,
                     const uint8_t* const* in, const uint32_t* in_len, uint64_t n) {
  std::atomic<int> failed{0};
  const int64_t count = static_cast<int64_t>(n);
  const int threads = fp->settings.threads > 0 ? fp->settings.threads : 1;
#pragma omp parallel for schedule(dynamic, COMPRESS_CHUNK) num_threads(threads)
  for (int64_t i = 0; i < count; ++i) {
    unsigned long length = static_cast<unsigned long>(out_capacity);
    if (bw::compress_block(fp, out[i], &length, in[i], in_len[i]) != Z_OK) failed.store(1);
    out_len[i] = static_cast<uint32_t>(length);
  }
  return failed.load();
}
