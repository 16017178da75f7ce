// Writes every byte to a file descriptor, as the BAM writer's outputs do:
// short writes and interrupted calls continue; a failure (a full disk: a
// write that writes nothing counts as one) returns false with `error` set
// to "cannot write: <reason>".
#pragma once
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

inline bool write_all(int fd, const void* data, size_t length, std::string& error) {
  const char* bytes = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = std::string("cannot write: ") + std::strerror(n < 0 ? errno : ENOSPC);
      return false;
    }
    bytes += n;
    length -= size_t(n);
  }
  return true;
}
