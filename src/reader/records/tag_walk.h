// The one walk over a record's auxiliary tags. Every reader of tags (the
// record view's accessors, the record table's tag columns, the counting's
// NH, the record check) steps from tag to tag with tag_step, so they agree
// on where each tag lies and on where a damaged tag area ends.
//
// The rules: each value is checked to lie inside the record before it is
// handed on, so a damaged tag area ends the walk instead of sending a read
// past the record's end. Z and H (hex) values are text up to their NUL; a
// tag after them is read like any other. A B array whose element type is
// unknown or whose count is negative cannot be stepped over: it is handed
// on (absent elements, `length` 0) and ends the walk. A tag of an unknown
// type is handed on too, and ends the walk with `unknown_type`, for the
// caller to report.
//
// Offsets count from the start of the record (its block_size field), and
// `end` is block_size + 4. The tags of a record start at least 36 bytes in,
// after the block_size field and the fixed fields; the string scan relies
// on that to read whole eight-byte words inside the record.
#pragma once
#include <cstdint>
#include <cstring>

#include "reader/records/little_endian.h"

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

namespace tag_walk_detail {
constexpr uint64_t tag_header = 3;    // two name bytes and the type
constexpr uint64_t array_header = 5;  // element type and 32-bit count

// What a step does with a tag by its type letter: the bytes of the whole
// tag for a single value (3 + 1, 2 or 4), or one of the codes below, all
// above every single value's, so that one test picks those out. One load
// per tag instead of a switch.
constexpr uint8_t unknown_type = 0xfd;
constexpr uint8_t string_value = 0xfe;
constexpr uint8_t array_value = 0xff;
struct type_table {
  uint8_t step[256] = {};
  uint8_t element[256] = {};
  constexpr type_table() {
    for (uint8_t& s : step) s = unknown_type;
    step[uint8_t('A')] = step[uint8_t('c')] = step[uint8_t('C')] = tag_header + 1;
    step[uint8_t('s')] = step[uint8_t('S')] = tag_header + 2;
    step[uint8_t('i')] = step[uint8_t('I')] = step[uint8_t('f')] = tag_header + 4;
    step[uint8_t('Z')] = step[uint8_t('H')] = string_value;
    step[uint8_t('B')] = array_value;
    element[uint8_t('c')] = element[uint8_t('C')] = 1;
    element[uint8_t('s')] = element[uint8_t('S')] = 2;
    element[uint8_t('i')] = element[uint8_t('I')] = element[uint8_t('f')] = 4;
  }
};
constexpr type_table types;

inline uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The high bit of each zero byte of `v`: exact for the lowest zero byte,
// while bytes above a zero byte can be marked falsely.
inline uint64_t zero_bytes(uint64_t v) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  return (v - ones) & ~v & highs;
}

// Which byte of the word whose zero_bytes() is `zeros` (not 0) is the first
// zero one.
inline uint64_t first_zero_byte(uint64_t zeros) { return uint64_t(__builtin_ctzll(zeros) >> 3); }

// The offset of the NUL that ends the string value starting at `from`, or
// `end` when none does before it. Eight bytes at a time, in the loop itself:
// most values (read groups, MD strings) are a few bytes long, and a call to
// memchr would cost more than they take to scan.
inline uint64_t string_end(const char* record, uint64_t from, uint64_t end) {
  constexpr uint64_t word = 8;
  uint64_t left = end - from;
  if (left >= word) {
    for (; left >= word; from += word, left -= word) {
      const uint64_t zeros = zero_bytes(load_u64(record + from));
      if (zeros) return from + first_zero_byte(zeros);
    }
    if (left == 0) return end;
  }
  // The last bytes of the value, often the whole of a value that ends the
  // record (the common last tag, RG): the record's last eight bytes
  // (`from` is past the first 36), with the bytes before `from` made 0xff
  // so that only the value's own can be the zero found. With no bytes left
  // the mask is the whole word.
  const uint64_t before = ~uint64_t(0) >> (8 * left);
  const uint64_t zeros = zero_bytes(load_u64(record + end - word) | before);
  constexpr uint64_t last_byte_only = uint64_t(0x80) << 56;
  if (zeros == last_byte_only) return end - 1;  // the value ends the record
  return zeros ? end - word + first_zero_byte(zeros) : end;
}
}  // namespace tag_walk_detail

// What tag_step returns in place of an offset for a tag that cannot be
// stepped over; like a value that runs past `end`, each lies above it.
constexpr uint64_t tag_of_unknown_type = ~uint64_t(0);
constexpr uint64_t tag_unsteppable_array = ~uint64_t(0) - 1;

// The offset just past the tag at `b`, whose name and type lie before
// `end` (b + 3 <= end). Above `end` when the tag does not end within the
// record: its value runs past `end` (a string without its NUL included),
// or it is one of the two codes above. Its value's bytes are not read,
// only a string's and an array's header.
inline __attribute__((always_inline)) uint64_t tag_step(const char* record, uint64_t b,
                                                        uint64_t end) {
  using namespace tag_walk_detail;
  const uint8_t step = types.step[uint8_t(record[b + 2])];
  if (__builtin_expect(step < unknown_type, 1)) return b + step;  // a single value, the common case
  if (step == string_value) return string_end(record, b + tag_header, end) + 1;
  if (step == array_value) {
    if (end - b < tag_header + array_header) return end + 1;
    const uint8_t element = types.element[uint8_t(record[b + 3])];
    const int32_t count = load_i32(record + b + 4);
    if (element == 0 || count < 0) return tag_unsteppable_array;
    return b + tag_header + array_header + uint64_t(count) * element;
  }
  return tag_of_unknown_type;
}

// Whether the tags from `first` walk to exactly `end`, each of a known type
// and ending within the record: the walk of walk_tags with nothing handed
// on, as cheap as it can be, for the check every record passes (always
// inline: a call per record costs more than most tag areas take to walk).
inline __attribute__((always_inline)) bool tags_reach_end(const char* record, uint64_t first,
                                                        uint64_t end) {
  uint64_t b = first;
  // A failed step lands above `end`, which ends the loop as well (b + 3
  // could wrap for the codes; `end` is at least 36, so end - 3 cannot).
  const uint64_t last_tag_start = end - tag_walk_detail::tag_header;
  while (b <= last_tag_start) b = tag_step(record, b, end);
  return b == end;  // not a value past the end, nor bytes too few for a tag
}

// Bytes of one element of a B array of this element type (0: unknown), and
// of a single value of this type (0: not a single value).
inline uint32_t tag_array_element_size(char subtype) {
  return tag_walk_detail::types.element[uint8_t(subtype)];
}
inline uint32_t tag_value_size(char type) {
  const uint8_t step = tag_walk_detail::types.step[uint8_t(type)];
  return step < tag_walk_detail::unknown_type ? uint32_t(step - tag_walk_detail::tag_header) : 0;
}

// Calls visit(entry) for every tag of the record from offset `first` (the
// first tag) to `end` (block_size + 4), in order; a visit that returns
// false stops the walk (`stopped`). `stopped_at`, when given, receives the
// offset of the tag the walk ended at (`end` when complete).
template <class Visit>
tag_walk_end walk_tags(const char* record, uint64_t first, uint64_t end, Visit&& visit,
                       uint64_t* stopped_at = nullptr) {
  using tag_walk_detail::tag_header;
  uint64_t b = first;
  auto finish = [&](tag_walk_end how) {
    if (stopped_at) *stopped_at = b;
    return how;
  };
  while (b < end) {
    if (b + tag_header > end) return finish(tag_walk_end::cut_short);
    const char type = record[b + 2];
    tag_entry entry{type, 0, uint32_t(b), 1};
    const uint64_t next = tag_step(record, b, end);
    if (next == tag_of_unknown_type) {
      entry.length = 0;
      visit(entry);
      return finish(tag_walk_end::unknown_type);
    }
    if (next == tag_unsteppable_array) {
      entry.subtype = record[b + 3];
      entry.length = 0;
      visit(entry);
      return finish(tag_walk_end::unsteppable_array);
    }
    if (next > end) return finish(tag_walk_end::cut_short);
    if (type == 'Z' || type == 'H') {
      entry.length = uint32_t(next - (b + tag_header));
    } else if (type == 'B') {
      entry.subtype = record[b + 3];
      entry.length = load_u32(record + b + 4);
    }
    if (!visit(entry)) return finish(tag_walk_end::stopped);
    b = next;
  }
  return finish(tag_walk_end::complete);
}

// The value of a tag that walk_tags handed on, when it is a single integer
// (c, C, s, S, i or I); false for any other type.
inline bool tag_integer(const char* record, const tag_entry& entry, int64_t& value) {
  const char* v = record + entry.pos + tag_walk_detail::tag_header;
  switch (entry.type) {
    case 'c': value = int8_t(v[0]); return true;
    case 'C': value = uint8_t(v[0]); return true;
    case 's': value = int16_t(load_u16(v)); return true;
    case 'S': value = load_u16(v); return true;
    case 'i': value = load_i32(v); return true;
    case 'I': value = load_u32(v); return true;
    default: return false;
  }
}
