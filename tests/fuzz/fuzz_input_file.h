// The fuzzed bytes as a file on disk: the reader and the bigWig reader open
// paths, so each input is written to one file per process and opened anew.
#pragma once
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

inline const std::string& input_path(const char* kind) {
  static const std::string path = [kind] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir ? dir : "/tmp") + "/nivostra_fuzz_" + kind + "_" +
           std::to_string(getpid());
  }();
  return path;
}

// False when the file could not be written whole (the input is then skipped).
inline bool write_input(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool whole = size == 0 || std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && whole;
}

}  // namespace fuzz
