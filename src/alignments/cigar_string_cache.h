// A direct-mapped cache from short CIGAR texts to the string objects made for
// them, so that building a character vector of millions of CIGARs makes one
// string per distinct text instead of one per record. A collision costs only
// the string that would have been made without the cache: the newer text
// takes the entry over. `Handle` is the string object type (an R string in
// the interface layer; anything copyable in the tests).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

// 32-bit FNV-1a of `length` bytes.
inline uint32_t fnv1a_32(const char* bytes, size_t length) {
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < length; ++i) {
    hash ^= uint8_t(bytes[i]);
    hash *= 16777619u;
  }
  return hash;
}

template <class Handle>
class cigar_string_cache {
 public:
  static constexpr size_t entry_bits = 20;
  static constexpr size_t entry_count = size_t(1) << entry_bits;
  static constexpr uint32_t longest_cached = 23;

  cigar_string_cache() : table_(entry_count) {}

  static size_t entry_of(const char* text, uint32_t length) {
    return fnv1a_32(text, length) & (entry_count - 1);
  }

  // The string for `text`: the cached one when its entry holds the same
  // text, else make(text, length), which then replaces the entry. Texts
  // longer than longest_cached are always made and never cached. Empty
  // texts are the caller's (they all share one string).
  template <class Make>
  Handle get(const char* text, uint32_t length, Make&& make) {
    if (length > longest_cached) return make(text, length);
    entry& e = table_[entry_of(text, length)];
    if (e.length == length && std::memcmp(e.text, text, length) == 0) return e.handle;
    Handle made = make(text, length);
    e.length = length;
    std::memcpy(e.text, text, length);
    e.handle = made;
    return made;
  }

 private:
  struct entry {
    uint32_t length = 0;  // 0: unused, since empty texts are never cached
    char text[longest_cached] = {};
    Handle handle{};
  };
  std::vector<entry> table_;
};
