// The checks every record passes before any engine sees it: the lengths it
// declares fit its block_size, its name ends with its NUL, its CIGAR covers
// exactly its stored sequence, its mate's reference index (next_refID) is
// -1 or one of the header's references, and its tags walk to exactly its
// end. A
// record that fails one of them is damage, and the call fails on it; none
// of the engines then has to guard against such a record.
//
// Contract: the checks are pure functions of the record's bytes, called
// from any thread; the line that names a failure is returned to the
// caller (the reader keeps it per slot for its log), never printed.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "reader/records/cigar_lengths.h"
#include "reader/records/little_endian.h"
#include "reader/records/record_view.h"
#include "reader/records/tag_walk.h"

enum class record_rule {
  none,
  core_too_short,          // block_size smaller than the 32 fixed bytes
  negative_sequence,       // l_seq below 0
  fields_exceed_block,     // name, CIGAR, sequence and qualities exceed block_size
  empty_read_name,         // l_read_name 0
  name_not_terminated,     // the last byte of the name is not NUL
  cigar_query_length,      // the CIGAR's query length differs from l_seq
  tag_header_cut,          // fewer than the 3 bytes of a tag's name and type remain
  tag_unknown_type,        // a tag type other than A c C s S i I f Z H B
  tag_unknown_subtype,     // an array element type other than c C s S i I f
  tag_past_end,            // a tag's value runs past the record's end
  mate_reference_outside,  // next_refID neither -1 nor below the reference count
};

// What check_record found: the rule broken (none for a sound record), the
// figures the message quotes, and what the engines may want to know of a
// sound record.
struct record_check {
  record_rule broken = record_rule::none;
  // CIGAR query length and l_seq; the field lengths and block_size; the
  // offset of the damaged tag in the record; the bytes left after the
  // last whole tag; or next_refID (as its 32 bits) and the reference count.
  uint64_t found = 0;
  uint64_t expected = 0;
  char tag[2] = {0, 0};
  char type = 0;
  // Reference bases the CIGAR covers (0 without such operations): for the
  // placeholder of an alignment whose operations are kept in its CG tag,
  // those of the tag's operations (0 when the tag holds 65535 or fewer).
  int64_t reference_bases = 0;
  bool long_cigar_placeholder = false;
  // Set by record_is_sound: the record lies beyond its reference.
  bool beyond_reference = false;

  bool ok() const { return broken == record_rule::none; }
};

// Checks the record at `record` (its block_size field first), whose
// block_size + 4 bytes all lie in the buffer, in a file whose header has
// `n_refs` references.
record_check check_record(const char* record, uint32_t n_refs = 0);

// The same rules, faster, for every record: true when the record breaks
// none, with reference_bases, long_cigar_placeholder and beyond_reference
// (see lies_beyond_reference) of `out` set, its other members left alone.
// For a false result check_record says why. `lengths` holds the `n_refs`
// reference lengths of the header; without lengths, n_refs is 0: no record
// lies beyond its reference, and only records without a mate reference
// (next_refID -1) are sound. Defined below, inline.
inline bool record_is_sound(const char* record, record_check& out,
                            const uint32_t* lengths = nullptr, uint32_t n_refs = 0);

// Whether a record that passed check_record lies beyond the end of its
// reference as the header's `lengths` (of `n_refs` references) give it:
// placed on a reference, it starts at or past its length or, mapped, ends
// past it. False without lengths.
bool lies_beyond_reference(const char* record, const record_check& check,
                           const uint32_t* lengths, uint32_t n_refs);

// The rule the record breaks, as the end of the line
// "BAM record at compressed offset X: ..." ("CIGAR query length 150 differs
// from the sequence length 1").
std::string describe_record_damage(const record_check& check);

namespace record_check_detail {
constexpr uint64_t block_size_field = 4;
constexpr uint64_t record_head = block_size_field + sizeof(bam_core);
constexpr uint32_t cigar_soft_clip = 4;
constexpr uint32_t cigar_ref_skip = 3;
constexpr uint16_t unmapped_flag = 0x4;

// Offsets of the core's fields from the start of the record, for reading
// them one by one where a copy of the whole core would cost more.
constexpr uint64_t at_ref_id = block_size_field + offsetof(bam_core, refID);
constexpr uint64_t at_pos = block_size_field + offsetof(bam_core, pos);
constexpr uint64_t at_l_read_name = block_size_field + offsetof(bam_core, l_read_name);
constexpr uint64_t at_n_cigar_op = block_size_field + offsetof(bam_core, n_cigar_op);
constexpr uint64_t at_flag = block_size_field + offsetof(bam_core, flag);
constexpr uint64_t at_l_seq = block_size_field + offsetof(bam_core, l_seq);
constexpr uint64_t at_next_ref_id = block_size_field + offsetof(bam_core, next_refID);

// Whether `ref_id` is -1 or a reference of a header of `n_refs`. One
// unsigned comparison: -1 becomes 0, and -2 and below wrap past any count.
inline bool is_reference_or_none(int32_t ref_id, uint32_t n_refs) {
  return uint32_t(ref_id) + 1u <= n_refs;
}

// Whether the two operations at `cigar` are the kSmN placeholder of a
// CIGAR kept in the CG tag, for a record of `l_seq` bases.
inline bool is_long_cigar_placeholder(const char* cigar, int32_t l_seq) {
  const uint32_t first = load_u32(cigar), second = load_u32(cigar + 4);
  return (first & 0xF) == cigar_soft_clip && (first >> 4) == uint32_t(l_seq) &&
         (second & 0xF) == cigar_ref_skip;
}

// Whether a record placed at `pos` of reference `ref_id`, covering
// `reference_bases` (a mapped one at least 1, an unmapped one 1), ends past
// that reference's length. Unsigned, a negative ref_id is past every count.
inline bool lies_beyond(int32_t ref_id, int32_t pos, uint16_t flag, int64_t reference_bases,
                        const uint32_t* lengths, uint32_t n_refs) {
  if (uint32_t(ref_id) >= n_refs || pos < 0) return false;
  int64_t extent = reference_bases > 0 ? reference_bases : 1;
  if (flag & unmapped_flag) extent = 1;
  return int64_t(pos) + extent > int64_t(lengths[ref_id]);
}

inline void set_beyond_reference(const char* record, record_check& out, const uint32_t* lengths,
                                 uint32_t n_refs) {
  out.beyond_reference = lies_beyond(load_i32(record + at_ref_id), load_i32(record + at_pos),
                                     load_u16(record + at_flag), out.reference_bases, lengths,
                                     n_refs);
}

// The end of record_is_sound for the placeholder of a CIGAR kept in the CG
// tag (rare), out of line.
bool sound_long_cigar(const char* record, record_check& out, const uint32_t* lengths,
                      uint32_t n_refs);
}  // namespace record_check_detail

// Tested as cheaply as the rules can be: this runs on every record of every
// file, check_record only to say what a damaged one breaks. Inline, so that
// a loop over records does not save and restore registers around a call for
// each, and with no call on the common path; the core's fields are read
// where they are needed instead of copying the core.
inline __attribute__((always_inline)) bool record_is_sound(const char* record, record_check& out,
                                                           const uint32_t* lengths,
                                                           uint32_t n_refs) {
  using namespace record_check_detail;
  const uint64_t block_size = load_u32(record);
  if (block_size < sizeof(bam_core)) return false;
  const int32_t l_seq = load_i32(record + at_l_seq);
  const uint32_t l_read_name = uint8_t(record[at_l_read_name]);
  // One test for both: l_seq negative, or l_read_name 0.
  if ((l_seq | (int32_t(l_read_name) - 1)) < 0) return false;
  if (!is_reference_or_none(load_i32(record + at_next_ref_id), n_refs)) return false;
  const uint32_t n_ops = load_u16(record + at_n_cigar_op);
  const uint64_t name_end = record_head + l_read_name;
  const uint64_t seq_bytes = uint64_t(l_seq);
  const uint64_t first_tag = name_end + 4 * uint64_t(n_ops) + (seq_bytes + 1) / 2 + seq_bytes;
  const uint64_t end = block_size + block_size_field;
  if (first_tag > end || record[name_end - 1] != '\0') return false;

  const char* cigar = record + name_end;
  const cigar_lengths lengths_of_cigar = sum_cigar(cigar, n_ops);
  // The common case, a query length that matches, first: one test.
  if (lengths_of_cigar.query != seq_bytes && n_ops != 0 && seq_bytes != 0) return false;
  if (n_ops == 2 && is_long_cigar_placeholder(cigar, l_seq))
    return sound_long_cigar(record, out, lengths, n_refs);
  // Set before the tags are walked, so that fewer values are kept through
  // the walk; a damaged record's `out` means nothing.
  out.reference_bases = lengths_of_cigar.reference;
  out.long_cigar_placeholder = false;
  set_beyond_reference(record, out, lengths, n_refs);
  return tags_reach_end(record, first_tag, end);
}
