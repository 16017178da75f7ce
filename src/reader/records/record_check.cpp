/*
 * Names the first rule a record breaks and words it for a message, and finishes the fast check for
 * records whose CIGAR sits in a CG tag. check_record goes from the fixed fields to the name, CIGAR
 * and tags and stops at the first failure, because later steps read bytes that earlier ones have
 * shown to lie inside the record. Its result carries the rule and the figures to
 * describe_record_damage, which reads them according to that rule. Nothing is kept between calls.
 */
#include "reader/records/record_check.h"

#include <cstddef>
#include <cstring>

#include "reader/records/cigar_lengths.h"
#include "reader/records/little_endian.h"
#include "reader/records/record_view.h"
#include "reader/records/tag_walk.h"

using namespace record_check_detail;

namespace {
constexpr uint64_t tag_header = 3;  // two name bytes and the type

record_check broken(record_rule rule, uint64_t found = 0, uint64_t expected = 0) {
  record_check c;
  c.broken = rule;
  c.found = found;
  c.expected = expected;
  return c;
}

// The subtype byte is read only for tag_unknown_subtype: a tag cut short may hold just the three
// bytes at[0] to at[2], so at[3] could lie past the record.
record_check broken_tag(record_rule rule, const char* at, uint64_t offset) {
  record_check c = broken(rule, offset);
  c.tag[0] = at[0];
  c.tag[1] = at[1];
  c.type = rule == record_rule::tag_unknown_subtype ? at[3] : at[2];
  return c;
}

// The rule the tags from `first` to `end` (offsets in the record) break,
// or none when the last tag ends exactly at `end`: the one tag walk, told
// apart by where and how it stopped.
record_check tag_damage(const char* record, uint64_t first, uint64_t end) {
  uint64_t at = end;
  const tag_walk_end how =
      walk_tags(record, first, end, [](const tag_entry&) { return true; }, &at);
  const char* tag = record + at;
  switch (how) {
    case tag_walk_end::complete:
    case tag_walk_end::stopped:
      return record_check();
    case tag_walk_end::cut_short:
      // With 2 bytes left there is no whole name and type to quote, so only the count is reported;
      // from 3 bytes on, the tag can be named.
      if (end - at < tag_header) return broken(record_rule::tag_header_cut, end - at);
      return broken_tag(record_rule::tag_past_end, tag, at);
    case tag_walk_end::unknown_type:
      return broken_tag(record_rule::tag_unknown_type, tag, at);
    case tag_walk_end::unsteppable_array:
      // A known element type with a negative count: an array of 2^31
      // elements or more, which runs past any record.
      if (tag_array_element_size(tag[3]) == 0)
        return broken_tag(record_rule::tag_unknown_subtype, tag, at);
      return broken_tag(record_rule::tag_past_end, tag, at);
  }
  return record_check();
}

// Reference bases of the operations a CG:B:I (or B:i) tag holds, for the
// placeholder of a CIGAR of more than 65535 operations; 0 (a span of 1)
// when the tag is missing, of another shape, or holds no more than 65535.
// The tags have walked to the record's end.
int64_t long_cigar_reference_bases(const char* record, uint64_t first, uint64_t end) {
  constexpr uint32_t most_plain_ops = 65535;
  int64_t reference = 0;
  walk_tags(record, first, end, [&](const tag_entry& e) {
    const char* at = record + e.pos;
    if (e.type != 'B' || at[0] != 'C' || at[1] != 'G' || (e.subtype != 'I' && e.subtype != 'i'))
      return true;
    if (e.length > most_plain_ops)
      reference = sum_cigar(at + tag_header + tag_walk_detail::array_header, e.length).reference;
    return false;
  });
  return reference;
}

std::string printable(char c) {
  // Unsigned, so that a byte of 0x80 or more gives hex digits from 0 to 15 and not a negative
  // index. A space is escaped too, as \x20.
  const unsigned char u = static_cast<unsigned char>(c);
  if (u >= 0x21 && u < 0x7f) return std::string(1, c);
  static const char hex[] = "0123456789abcdef";
  return std::string("\\x") + hex[u >> 4] + hex[u & 0xF];
}

std::string tag_name(const record_check& c) {
  return "'" + printable(c.tag[0]) + printable(c.tag[1]) + "'";
}

}  // namespace

// The end of record_is_sound for the placeholder of a CIGAR kept in the CG
// tag (rare), out of the common path's way.
bool record_check_detail::sound_long_cigar(const char* record, record_check& out,
                                           const uint32_t* lengths, uint32_t n_refs) {
  bam_core core;
  std::memcpy(&core, record + block_size_field, sizeof core);
  // record_minimum_length gives -1 for a negative l_seq; record_is_sound has ruled that out before
  // it calls here.
  const uint64_t first_tag = block_size_field + uint64_t(record_minimum_length(core));
  const uint64_t end = load_u32(record) + block_size_field;
  // Comes before the CG search, which relies on tags that walk to the end, and before any write to
  // `out`, so a false result leaves `out` as it was.
  if (!tags_reach_end(record, first_tag, end)) return false;
  out.reference_bases = long_cigar_reference_bases(record, first_tag, end);
  out.long_cigar_placeholder = true;
  // Reads out.reference_bases, so it must follow that assignment.
  set_beyond_reference(record, out, lengths, n_refs);
  return true;
}

record_check check_record(const char* record, uint32_t n_refs) {
  const uint64_t block_size = load_u32(record);
  // Must come before the copy, which would otherwise read past a shorter record.
  if (block_size < sizeof(bam_core)) return broken(record_rule::core_too_short, block_size);
  bam_core core;
  std::memcpy(&core, record + block_size_field, sizeof core);
  if (core.l_seq < 0) return broken(record_rule::negative_sequence, uint64_t(int64_t(core.l_seq)));
  const int64_t minimum = record_minimum_length(core);
  // A 10-byte name, one operation and 5 bases give 32 + 10 + 4 + 3 + 5 = 54, so a block_size of 53
  // fails here. The name and CIGAR are read only after this test.
  if (uint64_t(minimum) > block_size)
    return broken(record_rule::fields_exceed_block, uint64_t(minimum), block_size);
  // Without this test, name_end - 1 below would be the last byte of the fixed fields, not of a
  // name.
  if (core.l_read_name == 0) return broken(record_rule::empty_read_name);
  if (!is_reference_or_none(core.next_refID, n_refs))
    return broken(record_rule::mate_reference_outside, uint32_t(core.next_refID), n_refs);
  const uint64_t name_end = record_head + core.l_read_name;
  if (record[name_end - 1] != '\0') return broken(record_rule::name_not_terminated, core.l_read_name);

  const char* cigar = record + name_end;
  const cigar_lengths lengths_of_cigar = sum_cigar(cigar, core.n_cigar_op);
  // A record without operations or without stored bases has nothing to compare, so either count at
  // 0 skips the rule.
  if (core.n_cigar_op > 0 && core.l_seq > 0 && lengths_of_cigar.query != uint64_t(core.l_seq))
    return broken(record_rule::cigar_query_length, lengths_of_cigar.query, uint64_t(core.l_seq));
  const uint64_t end = block_size + block_size_field;
  // `minimum` counts from after block_size, while offsets here count from the record's start,
  // hence the added 4: a minimum of 54 puts the first tag at offset 58.
  const uint64_t first_tag = block_size_field + uint64_t(minimum);
  record_check result = tag_damage(record, first_tag, end);
  if (!result.ok()) return result;
  // The count of 2 is tested first because the placeholder test loads two words. beyond_reference
  // is not set here; lies_beyond_reference works it out from this result's reference_bases.
  result.long_cigar_placeholder =
      core.n_cigar_op == 2 && is_long_cigar_placeholder(cigar, core.l_seq);
  result.reference_bases = result.long_cigar_placeholder
                               ? long_cigar_reference_bases(record, first_tag, end)
                               : lengths_of_cigar.reference;
  return result;
}

bool lies_beyond_reference(const char* record, const record_check& check,
                           const uint32_t* lengths, uint32_t n_refs) {
  if (!lengths) return false;
  return lies_beyond(load_i32(record + at_ref_id), load_i32(record + at_pos),
                     load_u16(record + at_flag), check.reference_bases, lengths, n_refs);
}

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
    case record_rule::mate_reference_outside:
      // The index was stored as its 32 bits; the casts bring the sign back, so 4294967294 is
      // printed as -2.
      return "mate reference index (next_refID) " + std::to_string(int32_t(uint32_t(c.found))) +
             " is outside the header's " + expected +
             (c.expected == 1 ? " reference" : " references");
  }
  return "damaged";
}
