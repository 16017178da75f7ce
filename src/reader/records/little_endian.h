// Reads and writes little-endian integers in byte buffers that need not be
// aligned (BAM, BGZF and BAI fields are all little-endian).
#pragma once
#include <cstdint>
#include <cstring>

inline uint16_t load_u16(const void* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t load_u32(const void* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline int32_t load_i32(const void* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Writes the low 16 or 32 bits of `value` at `at`, least significant first.
inline void store_u16(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}
inline void store_u32(uint8_t* at, uint32_t value) {
  store_u16(at, value);
  store_u16(at + 2, value >> 16);
}

// Appends the low `bytes` bytes of `value` to `out` (a std::string or a
// vector of bytes), least significant first.
template <class Buffer>
inline void append_le(Buffer& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i)
    out.push_back(static_cast<typename Buffer::value_type>(value >> (8 * i)));
}
