// Whether an index is older than the file it indexes: such an index was
// made before the file was last written, and may name bytes that moved.
#pragma once
#include <sys/stat.h>

// st_mtim has nanoseconds: an index written in the same second as its
// file, after it, is not older.
inline bool modified_before(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec < b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec < b.st_mtim.tv_nsec;
}
