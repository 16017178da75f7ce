// The checks every record passes before any engine sees it: the lengths it
// declares fit its block_size, its name ends with its NUL, its CIGAR covers
// exactly its stored sequence, and its tags walk to exactly its end. A
// record that fails one of them is damage, and the call fails on it; none
// of the engines then has to guard against such a record.
#pragma once
#include <cstdint>
#include <string>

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
};

// What check_record found: the rule broken (none for a sound record), the
// figures the message quotes, and what the engines may want to know of a
// sound record.
struct record_check {
  record_rule broken = record_rule::none;
  // CIGAR query length and l_seq; the field lengths and block_size; the
  // offset of the damaged tag in the record; or the bytes left after the
  // last whole tag.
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
// block_size + 4 bytes all lie in the buffer.
record_check check_record(const char* record);

// The same rules, faster, for every record: true when the record breaks
// none, with reference_bases, long_cigar_placeholder and beyond_reference
// (see lies_beyond_reference; false without `lengths`) of `out` set, its
// other members left alone. For a false result check_record says why.
bool record_is_sound(const char* record, record_check& out, const uint32_t* lengths = nullptr,
                     uint32_t n_refs = 0);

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
