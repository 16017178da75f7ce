// BGZF output a batch at a time: blocks packed and compressed in parallel,
// written in order by the write thread.
#include "bam_output/bgzf_batch_writer.h"
#include "bam_output/write_all.h"

#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Written bytes whose writeback the write thread starts at a time, so that
// the sync before the rename finds little left to write and the dirty pages
// of a large file do not pile up until the kernel throttles the writes.
constexpr uint64_t writeback_step = uint64_t(32) << 20;

}  // namespace

bgzf_batch_writer::~bgzf_batch_writer() {
  // The write thread's jobs use the block sets.
  writer_.wait_until(0);
  for (block_set& set : sets_) std::free(set.bytes);
  if (fd_ >= 0) ::close(fd_);
}

bool bgzf_batch_writer::fail(const std::string& what) {
  if (!failed_) error_ = what;
  failed_ = true;
  return false;
}

bool bgzf_batch_writer::open(int fd, unsigned threads, int level) {
  fd_ = fd;
  level_ = level;
  threads_ = threads < 1 ? 1 : threads;
  try {
    for (unsigned t = 0; t < threads_; ++t) {
      deflaters_.emplace_back(new block_deflater());
      inputs_.emplace_back(bgzf_max_input);
    }
    carry_.resize(bgzf_max_input);
    next_carry_.resize(bgzf_max_input);
    block_offsets_.reserve(1024);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  return true;
}

// Copies stream bytes [from, to) of the batch to `out`; to - from is at
// most one block.
void bgzf_batch_writer::gather(const batch_view& batch, uint64_t from, uint64_t to,
                               uint8_t* out) const {
  if (from < carry_length_) {
    const uint64_t n = std::min(to, carry_length_) - from;
    std::memcpy(out, carry_.data() + from, n);
    out += n;
    from += n;
  }
  if (from >= to) return;
  // The run holding `from` (an empty run's start equals the next one's),
  // then the piece within it.
  size_t r = size_t(std::upper_bound(batch.run_start.begin(), batch.run_start.end(), from) -
                    batch.run_start.begin()) - 1;
  const stream_run* run = &batch.runs[r];
  uint64_t within = from - batch.run_start[r];
  size_t p = size_t(std::upper_bound(run->begin(), run->end(), within,
                                     [](uint64_t at, const stream_piece& piece) {
                                       return at < piece.offset;
                                     }) - run->begin()) - 1;
  while (from < to) {
    const stream_piece& piece = (*run)[p];
    const uint64_t skip = within - piece.offset;
    const uint64_t n = std::min<uint64_t>(piece.length - skip, to - from);
    std::memcpy(out, piece.bytes + skip, n);
    out += n;
    from += n;
    within += n;
    if (++p == run->size()) {
      // On to the next run with bytes.
      do {
        ++r;
      } while (from < to && batch.runs[r].empty());
      if (from >= to) break;
      run = &batch.runs[r];
      p = 0;
      within = 0;
    }
  }
}

bool bgzf_batch_writer::make_room(uint64_t blocks) {
  block_set& set = sets_[filling_];
  try {
    set.lengths.resize(blocks);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  if (set.capacity >= blocks) return true;
  // Not zeroed: only the bytes each block's compression writes are touched.
  std::free(set.bytes);
  set.bytes = static_cast<uint8_t*>(std::malloc(blocks * bgzf_max_block));
  set.capacity = set.bytes ? blocks : 0;
  return set.bytes ? true : fail("out of memory");
}

// The whole blocks of the batch, one per thread at a time: each packs its
// block's bytes from the pieces into its own buffer and compresses them, so
// the copying is as parallel as the compression.
bool bgzf_batch_writer::compress_blocks(const batch_view& batch, uint64_t blocks) {
  if (!make_room(blocks)) return false;
  block_set& set = sets_[filling_];
  std::atomic<bool> ok{true};
  auto one_block = [&](uint64_t b) {
    const unsigned t = unsigned(omp_get_thread_num());
    uint8_t* input = inputs_[t].data();
    gather(batch, b * bgzf_max_input, (b + 1) * bgzf_max_input, input);
    const size_t length =
        deflaters_[t]->bgzf(level_, input, bgzf_max_input, set.bytes + b * bgzf_max_block);
    set.lengths[b] = uint32_t(length);
    if (length == 0) ok = false;
  };
  const int team = int(std::min<uint64_t>(threads_, blocks));
  if (team > 1) {
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
    for (uint64_t b = 0; b < blocks; ++b) one_block(b);
  } else {
    for (uint64_t b = 0; b < blocks; ++b) one_block(b);
  }
  return ok ? true : fail("a block does not compress");
}

bool bgzf_batch_writer::write_block(const uint8_t* bytes, size_t length, std::string& error) {
  block_offsets_.push_back(written_);
  if (!write_all(fd_, bytes, length, error)) return false;
  written_ += length;
#ifdef SYNC_FILE_RANGE_WRITE
  if (written_ - writeback_begun_ >= writeback_step) {
    // Only starts the writeback; the sync before the rename still makes
    // the file durable. Where the file system cannot, nothing changes.
    ::sync_file_range(fd_, off_t(writeback_begun_), off_t(written_ - writeback_begun_),
                      SYNC_FILE_RANGE_WRITE);
    writeback_begun_ = written_;
  }
#endif
  return true;
}

// Hands the filled set's first `blocks` blocks and `after` to the write
// thread, then waits until it is done with the batch before, whose set is
// filled next.
bool bgzf_batch_writer::post_blocks(uint64_t blocks, write_thread::job after) {
  const block_set& set = sets_[filling_];
  auto job = [this, &set, blocks, after = std::move(after)](std::string& error) {
    for (uint64_t b = 0; b < blocks; ++b) {
      if (!write_block(set.bytes + b * bgzf_max_block, set.lengths[b], error)) return false;
    }
    return !after || after(error);
  };
  blocks_begun_ += blocks;
  filling_ ^= 1;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = writer_.post(std::move(job)) && writer_.wait_until(1);
  wait_seconds_ += seconds_since(start);
  return ok ? true : fail(writer_.error());
}

bool bgzf_batch_writer::add(const std::vector<stream_run>& runs, write_thread::job after) {
  if (failed_) return false;
  try {
    batch_view batch{runs, std::vector<uint64_t>(runs.size() + 1)};
    batch.run_start[0] = carry_length_;
    for (size_t r = 0; r < runs.size(); ++r) {
      const uint64_t bytes = runs[r].empty() ? 0 : runs[r].back().offset + runs[r].back().length;
      batch.run_start[r + 1] = batch.run_start[r] + bytes;
    }
    const uint64_t end = batch.run_start.back();
    const uint64_t blocks = end / bgzf_max_input;
    ++batches_;
    const auto start = std::chrono::steady_clock::now();
    if (blocks > 0 && !compress_blocks(batch, blocks)) return false;
    // The rest waits for the next batch; it may include the carried bytes.
    const uint64_t rest = blocks * bgzf_max_input;
    gather(batch, rest, end, next_carry_.data());
    carry_.swap(next_carry_);
    carry_length_ = end - rest;
    compress_seconds_ += seconds_since(start);
    if (blocks == 0 && !after) return true;
    return post_blocks(blocks, std::move(after));
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
}

bool bgzf_batch_writer::end_block() {
  if (failed_) return false;
  if (carry_length_ == 0) return true;
  if (!make_room(1)) return false;
  block_set& set = sets_[filling_];
  const size_t length = deflaters_[0]->bgzf(level_, carry_.data(), carry_length_, set.bytes);
  if (length == 0) return fail("a block does not compress");
  set.lengths[0] = uint32_t(length);
  carry_length_ = 0;
  return post_blocks(1, nullptr);
}

bool bgzf_batch_writer::finish() {
  if (!end_block()) return false;
  auto eof = [this](std::string& error) { return write_block(bgzf_eof_block, bgzf_eof_size, error); };
  if (!writer_.post(eof) || !writer_.wait_until(0)) return fail(writer_.error());
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(std::string("cannot close: ") + std::strerror(errno));
  return true;
}

bool bgzf_batch_writer::wait() {
  if (!writer_.wait_until(0)) return fail(writer_.error());
  return !failed_;
}

uint64_t bgzf_batch_writer::virtual_offset(uint64_t stream_position) const {
  const uint64_t block = stream_position >> 16;
  const uint64_t within = stream_position & 0xffff;
  const uint64_t at = block < block_offsets_.size() ? block_offsets_[block] : written_;
  return (at << 16) | within;
}
