// BGZF output through the shared block compressor.
#include "bam_output/bgzf_output.h"
#include "bam_output/write_all.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
// Sections the ring keeps per thread: the writer hands over the blocks of a
// whole batch of records at once, and a ring that holds them lets the team
// compress them while the next batch is read. 2 x 64 KiB each.
constexpr size_t slots_per_thread = 64;
}  // namespace

bgzf_output::~bgzf_output() {
  std::free(section_);
  if (fd_ >= 0) ::close(fd_);
}

bool bgzf_output::fail(const std::string& what) {
  if (!failed_) error_ = what;
  failed_ = true;
  return false;
}

int bgzf_output::write_out(const uint8_t* bytes, size_t length) {
  block_offsets_.push_back(written_);
  if (!write_all(fd_, bytes, length, error_)) return 10;
  written_ += length;
  return 0;
}

bool bgzf_output::open(int fd, unsigned threads, int level) {
  fd_ = fd;
  section_ = static_cast<uint8_t*>(std::malloc(bgzf_max_input));
  if (!section_) return fail("out of memory");
  try {
    block_offsets_.reserve(1024);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  }
  auto sink = [this](const uint8_t* bytes, size_t length, block_place) {
    try {
      return write_out(bytes, length);
    } catch (const std::bad_alloc&) {
      error_ = "out of memory";
      return 10;
    }
  };
  // See the header: a team as large as the reader's, beside it.
  const int workers = threads > 1 ? int(threads) : 0;
  if (!compressor_.start(workers, level, block_format::bgzf, uint32_t(bgzf_max_input), sink,
                         slots_per_thread))
    return fail("out of memory");
  return true;
}

bool bgzf_output::submit_block() {
  const int status = compressor_.submit(&section_, fill_);
  fill_ = 0;
  ++blocks_begun_;
  if (status == block_compressor::compress_failed) return fail("a block does not compress");
  if (status != 0) return fail(error_.empty() ? "cannot write" : error_);
  return true;
}

bool bgzf_output::write(const char* bytes, size_t length) {
  if (failed_) return false;
  while (length > 0) {
    const size_t n = std::min<size_t>(length, bgzf_max_input - fill_);
    std::memcpy(section_ + fill_, bytes, n);
    fill_ += uint32_t(n);
    bytes += n;
    length -= n;
    if (fill_ == bgzf_max_input && !submit_block()) return false;
  }
  return true;
}

bool bgzf_output::end_block() {
  if (failed_) return false;
  return fill_ == 0 || submit_block();
}

bool bgzf_output::finish() {
  if (!end_block()) return false;
  const int status = compressor_.drain();
  if (status != 0) return fail(status == block_compressor::compress_failed
                                   ? "a block does not compress"
                                   : error_);
  if (write_out(bgzf_eof_block, bgzf_eof_size) != 0) return fail(error_);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(std::string("cannot close: ") + std::strerror(errno));
  return true;
}

uint64_t bgzf_output::virtual_offset(uint64_t stream_position) const {
  const uint64_t block = stream_position >> 16;
  const uint64_t within = stream_position & 0xffff;
  const uint64_t at = block < block_offsets_.size() ? block_offsets_[block] : written_;
  return (at << 16) | within;
}
