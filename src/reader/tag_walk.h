// The one walk over a record's auxiliary tags. Every reader of tags (the
// record view's accessors, the record table's tag columns) steps through
// them with walk_tags, so they agree on where each tag lies and on where a
// damaged tag area ends.
//
// The rules: each value is checked to lie inside the record before it is
// handed on, so a damaged tag area ends the walk instead of sending a read
// past the record's end. Z and H (hex) values are text up to their NUL; a
// tag after them is read like any other. A B array whose element type is
// unknown or whose count is negative cannot be stepped over: it is handed
// on (absent elements, `length` 0) and ends the walk. A tag of an unknown
// type is handed on too, and ends the walk with `unknown_type`, for the
// caller to report.
#pragma once
#include <cstdint>
#include <cstring>

#include "reader/little_endian.h"

// One tag: its type, its element type (B arrays; 0 for others), the
// offset of its two-letter name in the record, and its length: 1 for a
// single value, the bytes with the NUL for Z and H, the element count of a
// B array.
struct tag_entry {
  char type;
  char subtype;
  uint32_t pos;
  uint32_t length;
};

enum class tag_walk_end { complete, stopped, cut_short, unknown_type, unsteppable_array };

// Bytes of one element of a B array of this element type (0: unknown), and
// of a single value of this type (0: not a single value).
inline uint32_t tag_array_element_size(char subtype) {
  switch (subtype) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}
inline uint32_t tag_value_size(char type) {
  return type == 'A' ? 1 : tag_array_element_size(type);
}

// Calls visit(entry) for every tag of the record from offset `first` (the
// first tag) to `end` (block_size + 4), in order; a visit that returns
// false stops the walk (`stopped`).
template <class Visit>
tag_walk_end walk_tags(const char* record, uint64_t first, uint64_t end, Visit&& visit) {
  uint64_t b = first;
  while (b < end) {
    if (b + 3 > end) return tag_walk_end::cut_short;
    const char type = record[b + 2];
    tag_entry entry{type, 0, uint32_t(b), 0};
    uint64_t next;
    if (const uint32_t size = tag_value_size(type)) {
      entry.length = 1;
      next = b + 3 + size;
      if (next > end) return tag_walk_end::cut_short;
    } else if (type == 'Z' || type == 'H') {
      const void* nul = std::memchr(record + b + 3, '\0', end - (b + 3));
      if (!nul) return tag_walk_end::cut_short;
      const uint64_t length = uint64_t(static_cast<const char*>(nul) - (record + b + 3));
      entry.length = uint32_t(length + 1);
      next = b + 3 + length + 1;
    } else if (type == 'B') {
      if (b + 8 > end) return tag_walk_end::cut_short;
      entry.subtype = record[b + 3];
      const int32_t count = load_i32(record + b + 4);
      const uint32_t element = tag_array_element_size(entry.subtype);
      if (element == 0 || count < 0) {
        visit(entry);
        return tag_walk_end::unsteppable_array;
      }
      entry.length = uint32_t(count);
      next = b + 8 + uint64_t(count) * element;
      if (next > end) return tag_walk_end::cut_short;
    } else {
      visit(entry);
      return tag_walk_end::unknown_type;
    }
    if (!visit(entry)) return tag_walk_end::stopped;
    b = next;
  }
  return tag_walk_end::complete;
}
