#include "reader/record_check.h"

#include <cstddef>
#include <cstring>

#include "reader/little_endian.h"
#include "reader/record_view.h"

namespace {
constexpr uint64_t block_size_field = 4;
constexpr uint64_t record_head = block_size_field + sizeof(bam_core);
constexpr uint64_t tag_header = 3;        // two name bytes and the type
constexpr uint64_t array_header = 5;      // element type and 32-bit count
// CIGAR operations that consume the query: M, I, S, = and X.
constexpr uint32_t query_ops_mask = 0x193;
constexpr uint32_t cigar_soft_clip = 4;
constexpr uint32_t cigar_ref_skip = 3;
constexpr uint16_t unmapped_flag = 0x4;

// Bytes of one value of a scalar tag type, or of one element of an array;
// 0 for a type that is neither.
inline uint32_t scalar_size(char type) {
  switch (type) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}

inline uint32_t element_size(char subtype) {
  return subtype == 'A' ? 0 : scalar_size(subtype);
}

record_check broken(record_rule rule, uint64_t found = 0, uint64_t expected = 0) {
  record_check c;
  c.broken = rule;
  c.found = found;
  c.expected = expected;
  return c;
}

// `at` points to the tag's first name byte. An array tag's element type is its fourth byte, so an
// unknown subtype is quoted from there and other damage quotes the tag type in the third.
record_check broken_tag(record_rule rule, const char* at, uint64_t offset) {
  record_check c = broken(rule, offset);
  c.tag[0] = at[0];
  c.tag[1] = at[1];
  c.type = rule == record_rule::tag_unknown_subtype ? at[3] : at[2];
  return c;
}

// Walks the tags from `b` to `end` (offsets in the record); the first
// rule a tag breaks, or none when the last tag ends exactly at `end`.
record_check walk_tags(const char* record, uint64_t b, uint64_t end) {
  while (b < end) {
    const char* at = record + b;
    if (end - b < tag_header) return broken(record_rule::tag_header_cut, end - b);
    const char type = at[2];
    uint64_t value_end;
    if (uint32_t size = scalar_size(type)) {
      value_end = b + tag_header + size;
    } else if (type == 'Z' || type == 'H') {
      const void* nul = std::memchr(at + tag_header, '\0', end - b - tag_header);
      if (!nul) return broken_tag(record_rule::tag_past_end, at, b);
      value_end = uint64_t(static_cast<const char*>(nul) - record) + 1;
    } else if (type == 'B') {
      if (end - b < tag_header + array_header) return broken_tag(record_rule::tag_past_end, at, b);
      const uint32_t size = element_size(at[3]);
      if (size == 0) return broken_tag(record_rule::tag_unknown_subtype, at, b);
      value_end = b + tag_header + array_header + uint64_t(load_u32(at + 4)) * size;
    } else {
      return broken_tag(record_rule::tag_unknown_type, at, b);
    }
    if (value_end > end) return broken_tag(record_rule::tag_past_end, at, b);
    b = value_end;
  }
  return record_check();
}

// Sums the query and reference lengths of the CIGAR and tells whether it is
// the kSmN placeholder of a CIGAR kept in the CG tag.
inline __attribute__((always_inline)) uint64_t walk_cigar(const char* cigar, uint32_t n_ops,
                                                         int32_t l_seq, record_check& out) {
  uint64_t query = 0;
  int64_t reference = 0;
  for (uint32_t i = 0; i < n_ops; ++i) {
    const uint32_t word = load_u32(cigar + 4 * uint64_t(i));
    const uint32_t op = word & 0xF, length = word >> 4;
    if ((query_ops_mask >> op) & 1) query += length;
    if ((reference_ops_mask >> op) & 1) reference += length;
  }
  out.reference_bases = reference;
  out.long_cigar_placeholder = false;
  if (n_ops == 2) {
    const uint32_t first = load_u32(cigar), second = load_u32(cigar + 4);
    out.long_cigar_placeholder = (first & 0xF) == cigar_soft_clip &&
                                 (first >> 4) == uint32_t(l_seq) &&
                                 (second & 0xF) == cigar_ref_skip;
  }
  return query;
}

// Reference bases of the operations a CG:B:I (or B:i) tag holds, for the
// placeholder of a CIGAR of more than 65535 operations; 0 (a span of 1)
// when the tag is missing, of another shape, or holds no more than 65535.
int64_t long_cigar_reference_bases(const char* record, uint64_t b, uint64_t end) {
  constexpr uint32_t most_plain_ops = 65535;
  while (b + tag_header <= end) {
    const char* at = record + b;
    const char type = at[2];
    uint64_t next;
    if (uint32_t size = scalar_size(type)) {
      next = b + tag_header + size;
    } else if (type == 'Z' || type == 'H') {
      next = uint64_t(static_cast<const char*>(
                 std::memchr(at + tag_header, '\0', end - b - tag_header)) - record) + 1;
    } else {
      const uint32_t count = load_u32(at + 4);
      if (at[0] == 'C' && at[1] == 'G' && (at[3] == 'I' || at[3] == 'i')) {
        if (count <= most_plain_ops) return 0;
        int64_t reference = 0;
        for (uint32_t i = 0; i < count; ++i) {
          const uint32_t word = load_u32(at + tag_header + array_header + 4 * uint64_t(i));
          if ((reference_ops_mask >> (word & 0xF)) & 1) reference += word >> 4;
        }
        return reference;
      }
      next = b + tag_header + array_header + uint64_t(count) * element_size(at[3]);
    }
    b = next;
  }
  return 0;
}

// Keeps raw bytes of a damaged record out of the message: 'N' stays as it is, a tab becomes \x09
// and a space \x20. The unsigned copy keeps bytes from 0x80 up from giving a negative index into
// hex.
std::string printable(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7f) return std::string(1, c);
  static const char hex[] = "0123456789abcdef";
  return std::string("\\x") + hex[u >> 4] + hex[u & 0xF];
}

std::string tag_name(const record_check& c) {
  return "'" + printable(c.tag[0]) + printable(c.tag[1]) + "'";
}
}  // namespace

namespace {
// What the fast walk does with a tag by its type letter: the bytes of the
// whole tag for a scalar (3 + 1, 2 or 4), or one of the codes below, all
// above every scalar's, so that one test picks out the scalars.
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
constexpr type_table tag_types;

// For each CIGAR operation code, all ones where it consumes the query or the
// reference, else 0: the lengths are summed with an AND, with no test.
struct cigar_take_table {
  uint32_t query[16] = {};
  uint32_t reference[16] = {};
  constexpr cigar_take_table() {
    for (uint32_t op = 0; op < 16; ++op) {
      query[op] = (query_ops_mask >> op) & 1 ? ~0u : 0u;
      reference[op] = (reference_ops_mask >> op) & 1 ? ~0u : 0u;
    }
  }
};
constexpr cigar_take_table cigar_takes;

// Offsets of the core's fields from the start of the record, for reading
// them one by one where a copy of the whole core would cost more.
constexpr uint64_t at_ref_id = block_size_field + offsetof(bam_core, refID);
constexpr uint64_t at_pos = block_size_field + offsetof(bam_core, pos);
constexpr uint64_t at_l_read_name = block_size_field + offsetof(bam_core, l_read_name);
constexpr uint64_t at_n_cigar_op = block_size_field + offsetof(bam_core, n_cigar_op);
constexpr uint64_t at_flag = block_size_field + offsetof(bam_core, flag);
constexpr uint64_t at_l_seq = block_size_field + offsetof(bam_core, l_seq);

// Whether a record placed at `pos` of reference `ref_id`, covering
// `reference_bases` (a mapped one at least 1, an unmapped one 1), ends past
// that reference's length. Unsigned, a negative ref_id is past every count.
inline bool lies_beyond(int32_t ref_id, int32_t pos, uint16_t flag, int64_t reference_bases,
                        const uint32_t* lengths, uint32_t n_refs) {
  if (!lengths) n_refs = 0;
  if (uint32_t(ref_id) >= n_refs || pos < 0) return false;
  int64_t extent = reference_bases > 0 ? reference_bases : 1;
  if (flag & unmapped_flag) extent = 1;
  return int64_t(pos) + extent > int64_t(lengths[ref_id]);
}

inline uint64_t load_u64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Which of the eight bytes of `v` (little-endian) is the first zero one; 8
// when none is. The lowest high bit that this sets is exact: only bytes
// above a zero byte can be marked falsely.
inline uint64_t first_zero_byte(uint64_t v) {
  constexpr uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  const uint64_t zero = (v - ones) & ~v & highs;
  return zero ? uint64_t(__builtin_ctzll(zero) >> 3) : 8;
}

// The offset of the NUL that ends the string value starting at `from`, or
// `end` when none does before it. Eight bytes at a time, in the loop itself:
// most values (read groups, MD strings) are a few bytes long, and a call to
// memchr would cost more than they take to scan.
inline uint64_t string_end(const char* record, uint64_t from, uint64_t end) {
  constexpr uint64_t word = 8;
  for (; end - from >= word; from += word) {
    const uint64_t at = first_zero_byte(load_u64(record + from));
    if (at < word) return from + at;
  }
  const uint64_t left = end - from;
  if (left == 0) return end;
  // A string that ends the record (the common last tag, RG): the record's
  // last eight bytes (every record has more than 36), with the bytes before
  // `from` made 0xff so that only the string's own can be the zero found.
  const uint64_t before = ~uint64_t(0) >> (8 * left);
  const uint64_t at = first_zero_byte(load_u64(record + end - word) | before);
  return at < word ? end - word + at : end;
}

// Walks the tags from `b`: true when each has a known type and the last
// ends exactly at `end`.
inline bool tags_walk_to_end(const char* record, uint64_t b, uint64_t end) {
  const uint64_t last_tag_start = end - tag_header;  // end is at least 36
  while (b <= last_tag_start) {
    const uint8_t step = tag_types.step[uint8_t(record[b + 2])];
    if (step < unknown_type) {  // a scalar, the common case
      b += step;
    } else if (step == string_value) {
      const uint64_t nul = string_end(record, b + tag_header, end);
      if (nul == end) return false;
      b = nul + 1;
    } else if (step == array_value) {
      if (end - b < tag_header + array_header) return false;
      const uint8_t element = tag_types.element[uint8_t(record[b + 3])];
      if (element == 0) return false;
      b += tag_header + array_header + uint64_t(load_u32(record + b + 4)) * element;
    } else {
      return false;
    }
  }
  return b == end;  // not a value past the end, nor bytes too few for a tag
}

inline void set_beyond_reference(const char* record, record_check& out, const uint32_t* lengths,
                                 uint32_t n_refs) {
  out.beyond_reference = lies_beyond(load_i32(record + at_ref_id), load_i32(record + at_pos),
                                     load_u16(record + at_flag), out.reference_bases, lengths,
                                     n_refs);
}

// The end of record_is_sound for the placeholder of a CIGAR kept in the CG
// tag (rare), out of its way so that the common path calls nothing.
__attribute__((noinline)) bool sound_long_cigar(const char* record, record_check& out,
                                                const uint32_t* lengths, uint32_t n_refs) {
  bam_core core;
  std::memcpy(&core, record + block_size_field, sizeof core);
  const uint64_t first_tag = block_size_field + uint64_t(record_minimum_length(core));
  const uint64_t end = load_u32(record) + block_size_field;
  if (!tags_walk_to_end(record, first_tag, end)) return false;
  out.reference_bases = long_cigar_reference_bases(record, first_tag, end);
  out.long_cigar_placeholder = true;
  set_beyond_reference(record, out, lengths, n_refs);
  return true;
}
}  // namespace

// The same rules as check_record, tested as cheaply as they can be: this
// runs on every record of every file, check_record only to say what a
// damaged one breaks. It calls nothing on the common path (a call would
// make it save registers on every record), and reads the core's fields
// where it needs them instead of copying the core.
bool record_is_sound(const char* record, record_check& out, const uint32_t* lengths,
                     uint32_t n_refs) {
  const uint64_t block_size = load_u32(record);
  if (block_size < sizeof(bam_core)) return false;
  const int32_t l_seq = load_i32(record + at_l_seq);
  const uint32_t l_read_name = uint8_t(record[at_l_read_name]);
  // One test for both: l_seq negative, or l_read_name 0.
  if ((l_seq | (int32_t(l_read_name) - 1)) < 0) return false;
  const uint32_t n_ops = load_u16(record + at_n_cigar_op);
  const uint64_t name_end = record_head + l_read_name;
  const uint64_t seq_bytes = uint64_t(l_seq);
  const uint64_t first_tag = name_end + 4 * uint64_t(n_ops) + (seq_bytes + 1) / 2 + seq_bytes;
  const uint64_t end = block_size + block_size_field;
  if (first_tag > end || record[name_end - 1] != '\0') return false;

  uint64_t query = 0;
  int64_t reference = 0;
  const char* cigar = record + name_end;
  for (uint32_t i = 0; i < n_ops; ++i) {
    const uint32_t word = load_u32(cigar + 4 * uint64_t(i));
    const uint32_t op = word & 0xF, length = word >> 4;
    query += length & cigar_takes.query[op];
    reference += length & cigar_takes.reference[op];
  }
  if (n_ops > 0 && l_seq > 0 && query != seq_bytes) return false;
  if (n_ops == 2) {
    const uint32_t first = load_u32(cigar), second = load_u32(cigar + 4);
    if ((first & 0xF) == cigar_soft_clip && (first >> 4) == uint32_t(l_seq) &&
        (second & 0xF) == cigar_ref_skip)
      return sound_long_cigar(record, out, lengths, n_refs);
  }
  // Set before the tags are walked, so that fewer values are kept through
  // the walk; a damaged record's `out` means nothing.
  out.reference_bases = reference;
  out.long_cigar_placeholder = false;
  set_beyond_reference(record, out, lengths, n_refs);
  return tags_walk_to_end(record, first_tag, end);
}

record_check check_record(const char* record) {
  const uint64_t block_size = load_u32(record);
  if (block_size < sizeof(bam_core)) return broken(record_rule::core_too_short, block_size);
  bam_core core;
  std::memcpy(&core, record + block_size_field, sizeof core);
  if (core.l_seq < 0) return broken(record_rule::negative_sequence, uint64_t(int64_t(core.l_seq)));
  const int64_t minimum = record_minimum_length(core);
  if (uint64_t(minimum) > block_size)
    return broken(record_rule::fields_exceed_block, uint64_t(minimum), block_size);
  if (core.l_read_name == 0) return broken(record_rule::empty_read_name);
  const uint64_t name_end = record_head + core.l_read_name;
  if (record[name_end - 1] != '\0') return broken(record_rule::name_not_terminated, core.l_read_name);

  record_check result;
  const uint64_t query = walk_cigar(record + name_end, core.n_cigar_op, core.l_seq, result);
  if (core.n_cigar_op > 0 && core.l_seq > 0 && query != uint64_t(core.l_seq))
    return broken(record_rule::cigar_query_length, query, uint64_t(core.l_seq));
  const uint64_t end = block_size + block_size_field;
  const uint64_t first_tag = block_size_field + uint64_t(minimum);
  record_check tags = walk_tags(record, first_tag, end);
  if (!tags.ok()) return tags;
  if (result.long_cigar_placeholder)
    result.reference_bases = long_cigar_reference_bases(record, first_tag, end);
  return result;
}

bool lies_beyond_reference(const char* record, const record_check& check,
                           const uint32_t* lengths, uint32_t n_refs) {
  bam_core core;
  std::memcpy(&core, record + block_size_field, sizeof core);
  return lies_beyond(core.refID, core.pos, core.flag, check.reference_bases, lengths, n_refs);
}

// What found and expected mean depends on the rule, so each case words them itself; for a damaged
// tag found holds its offset, which the text leaves out.
std::string describe_record_damage(const record_check& c) {
  const std::string found = std::to_string(c.found), expected = std::to_string(c.expected);
  switch (c.broken) {
    case record_rule::none:
      return "no damage";
    case record_rule::core_too_short:
      return "block_size " + found + " is smaller than the 32 bytes of the fixed fields";
    case record_rule::negative_sequence:
      return "sequence length (l_seq) " + std::to_string(int64_t(c.found)) + " is negative";
    case record_rule::fields_exceed_block:
      return "read name, CIGAR, sequence and qualities take " + found +
             " bytes, more than its block_size of " + expected;
    case record_rule::empty_read_name:
      return "read name length (l_read_name) is 0";
    case record_rule::name_not_terminated:
      return "read name is not NUL-terminated within its l_read_name of " + found + " bytes";
    case record_rule::cigar_query_length:
      return "CIGAR query length " + found + " differs from the sequence length " + expected;
    case record_rule::tag_header_cut:
      return "its last " + found + (c.found == 1 ? " byte is" : " bytes are") +
             " too short to be a tag";
    case record_rule::tag_unknown_type:
      return "tag " + tag_name(c) + " has the unknown type '" + printable(c.type) + "'";
    case record_rule::tag_unknown_subtype:
      return "array tag " + tag_name(c) + " has the unknown element type '" +
             printable(c.type) + "'";
    case record_rule::tag_past_end:
      return "tag " + tag_name(c) + " of type '" + printable(c.type) +
             "' runs past the end of the record";
  }
  // Reached only by a value outside the enum, since every rule returns above.
  return "damaged";
}
