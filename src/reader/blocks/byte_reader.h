// byte_reader: where the compressed bytes of a file come from, seen as a
// sized array of bytes that can be read at any offset. The block source
// reads through it, so a file that is not on a local disk (a remote
// object) needs only another implementation of this interface.
//
// Contract: made by a maker function that opens the file (null when it
// cannot be opened); size() and identity() are fixed from then on.
// read_at() may be called from several threads at once, for any offsets;
// it reads exactly n bytes or fails (false: a read error, or the bytes end
// before offset + n, as when the file shrank). It never writes outside
// destination[0, n).
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class byte_reader {
 public:
  virtual ~byte_reader() = default;
  // The bytes there are (0 when the size cannot be told).
  virtual uint64_t size() const = 0;
  virtual bool read_at(char* destination, uint64_t offset, uint64_t n) const = 0;
  // Names these bytes for a cache: equal identities mean the same content
  // (a local file: its device, inode, size and modification time).
  virtual std::string identity() const = 0;
  // Why a read failed, for messages (empty when the reader cannot tell
  // more than that it failed).
  virtual std::string failure() const { return std::string(); }
};

// A local file read with pread; null when `path` cannot be opened. The
// kernel is told that the file is read from start to end.
std::unique_ptr<byte_reader> open_local_file(const std::string& path);
