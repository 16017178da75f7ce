// The local implementation of byte_reader: one descriptor, pread, and
// the file mapped into memory where that works (mapped_bytes.h).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "reader/blocks/byte_reader.h"
#include "reader/blocks/mapped_bytes.h"

namespace {

// A failed fstat counts as size 0, which callers cannot tell from an empty file.
uint64_t size_of(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) return 0;
  return uint64_t(st.st_size);
}

class local_file final : public byte_reader {
 public:
  local_file(int fd, bool map) : fd_(fd), size_(size_of(fd)) {
    // mapping_ stays null when mapping is not wanted, does not suit the filesystem or is refused,
    // as for an empty file. read_at() goes through the descriptor and works either way.
    if (map && mapped_bytes::maps_well(fd)) mapping_ = mapped_bytes::map_file(fd, size_);
  }
  ~local_file() override {
    mapped_bytes::unmap_file(mapping_, size_);
    ::close(fd_);
  }
  local_file(const local_file&) = delete;
  local_file& operator=(const local_file&) = delete;

  uint64_t size() const override { return size_; }

  // pread takes its own offset and leaves the descriptor's position alone, so concurrent calls do
  // not disturb each other. It may return less than asked: after 60 of 100 bytes, the loop asks
  // for the other 40. A result of 0 is the end of the file, hence a failure while bytes are still
  // due.
  bool read_at(char* destination, uint64_t offset, uint64_t n) const override {
    while (n > 0) {
      const ssize_t got = pread(fd_, destination, size_t(n), off_t(offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      destination += got;
      offset += uint64_t(got);
      n -= uint64_t(got);
    }
    return true;
  }

  std::string identity() const override {
    struct stat st;
    if (fstat(fd_, &st) != 0) return std::string();
    return "file:" + std::to_string(uint64_t(st.st_dev)) + ":" +
           std::to_string(uint64_t(st.st_ino)) + ":" + std::to_string(int64_t(st.st_size)) +
           ":" + std::to_string(int64_t(st.st_mtim.tv_sec)) + "." +
           std::to_string(int64_t(st.st_mtim.tv_nsec));
  }

  const char* in_memory() const override { return mapping_; }
  // Asks for the size as it is now; size_ is the one from opening and would not show that the file
  // shrank.
  bool still_holds(uint64_t end) const override { return size_of(fd_) >= end; }
  void fetch(uint64_t offset, uint64_t n) const override {
    // The offset test keeps size_ - offset from wrapping. With size_ 1000, offset 900 and n 400,
    // the range is cut to 100 bytes.
    if (mapping_ && offset < size_) mapped_bytes::fetch_ahead(mapping_ + offset, std::min(n, size_ - offset));
  }
  // Released pages may be read again: the mapping stays, and the next access brings them back from
  // the file.
  void release(uint64_t offset, uint64_t n) const override {
    if (mapping_ && offset < size_) mapped_bytes::drop_behind(mapping_ + offset, std::min(n, size_ - offset));
  }

 private:
  int fd_;
  uint64_t size_;
  const char* mapping_ = nullptr;
};

}  // namespace

std::unique_ptr<byte_reader> open_local_file(const std::string& path, bool map) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The file is read from start to end once: let the kernel read further ahead.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<local_file>(fd, map);
}
