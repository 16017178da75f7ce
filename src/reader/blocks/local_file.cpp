// The local implementation of byte_reader: one descriptor, pread.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "reader/blocks/byte_reader.h"

namespace {

class local_file final : public byte_reader {
 public:
  explicit local_file(int fd) : fd_(fd) {}
  ~local_file() override { ::close(fd_); }
  local_file(const local_file&) = delete;
  local_file& operator=(const local_file&) = delete;

  uint64_t size() const override {
    struct stat st;
    if (fstat(fd_, &st) != 0 || st.st_size < 0) return 0;
    return uint64_t(st.st_size);
  }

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

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<byte_reader> open_local_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The file is read from start to end once: let the kernel read further ahead.
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return std::make_unique<local_file>(fd);
}
