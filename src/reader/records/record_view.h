// bam_record: a non-owning view of one BAM alignment record in the reader's
// decompressed buffer, valid until the reader's next next_batch().
//
// Contract: made by the reader for one slot, used by that slot's thread
// only. The record was checked (record_check.h) before the view was made,
// so its fixed lengths lie inside the buffer; every accessor stays inside
// the record's block_size. Lines an accessor raises (a damaged tag area)
// go to the slot's message list, never to a console.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "reader/records/cigar_lengths.h"
#include "reader/records/tag_walk.h"

// The 32 fixed bytes after block_size. Packed so that it can be read in place
// at any byte offset of the decompressed buffer.
#pragma pack(push, 1)
struct bam_core {
  int32_t refID;
  int32_t pos;
  uint8_t l_read_name;
  uint8_t mapq;
  uint16_t bin;
  uint16_t n_cigar_op;
  uint16_t flag;
  int32_t l_seq;
  int32_t next_refID;
  int32_t next_pos;
  int32_t tlen;
};
#pragma pack(pop)
static_assert(sizeof(bam_core) == 32, "the BAM core is 32 bytes");

constexpr char cigar_op_codes[] = "MIDNSHP=X";
constexpr char base_codes[] = "=ACMGRSVTWYHKDBN";
// CIGAR operations that consume the reference: M, D, N, = and X.
constexpr uint32_t reference_ops_mask = 0x18D;

class bam_record {
 public:
  char* record = nullptr;
  bam_core* core = nullptr;
  uint32_t block_size = 0;
  uint32_t tag_size = 0;
  // Lines the view raises go here (the slot's message list, which the
  // reader appends to its log after the parallel region); a view made
  // without one (null) drops them.
  std::string* messages = nullptr;

  bam_record() = default;
  // A view on a record already checked by the reader: block_size is at least
  // the record's minimum length and the whole record lies in the buffer.
  bam_record(char* record_start, uint32_t minimum_length, std::string* message_list);

  bool valid() const;
  uint32_t cigar_size();
  uint32_t* cigar();
  // Bases of the reference the CIGAR covers (M, D, N, = and X; the CG tag's
  // operations for a long CIGAR's placeholder), 0 without a CIGAR. Every
  // engine asks this of every record, so the usual case is inline: the
  // reader checked that the CIGAR lies inside the record.
  int64_t reference_bases() {
    if (!record) return 0;
    if (core->n_cigar_op != 2 || !is_long_cigar_placeholder())
      return sum_cigar(record + 36 + core->l_read_name, core->n_cigar_op).reference;
    return long_cigar_reference_bases();
  }
  // The same, but at least 1: the span a record without a CIGAR is given.
  int64_t reference_span() {
    const int64_t bases = reference_bases();
    return bases > 0 ? bases : 1;
  }

  // Tags, found by the tag walk (tag_walk.h) on each query. What each accessor gives
  // for a tag the record does not have, and how that is told from a stored
  // value:
  //   has_tag                 false (true for a tag of any type)
  //   tag_type         0; a stored tag's type is never 0
  //   tag_offset          0; a stored tag starts 36 bytes in or later
  //   tag_subtype      0, as for every tag that is not an array
  //   tag_length       0, as for an empty array: ask tag_type
  //   tag_x(tag)              0, as for a stored 0: use the two-argument form
  //   tag_x(tag, value)       false, leaving `value` alone; true with the
  //                           value when the tag is stored with type x
  //   tag_B(tag, out)      -1 (out emptied); the element count otherwise,
  //                           0 for an empty array
  // A tag of another type than the accessor's counts as absent for it.
  bool has_tag(const std::string& tag);
  uint32_t tag_offset(const std::string& tag);
  char tag_type(const std::string& tag);
  uint32_t tag_length(const std::string& tag);
  char tag_subtype(const std::string& tag);

  int8_t tag_c(const std::string& tag);
  uint8_t tag_C(const std::string& tag);
  int16_t tag_s(const std::string& tag);
  uint16_t tag_S(const std::string& tag);
  int32_t tag_i(const std::string& tag);
  uint32_t tag_I(const std::string& tag);
  float tag_f(const std::string& tag);
  bool tag_c(const std::string& tag, int8_t& value);
  bool tag_C(const std::string& tag, uint8_t& value);
  bool tag_s(const std::string& tag, int16_t& value);
  bool tag_S(const std::string& tag, uint16_t& value);
  bool tag_i(const std::string& tag, int32_t& value);
  bool tag_I(const std::string& tag, uint32_t& value);
  bool tag_f(const std::string& tag, float& value);
  int tag_B(const std::string& tag, std::vector<int8_t>& out);
  int tag_B(const std::string& tag, std::vector<uint8_t>& out);
  int tag_B(const std::string& tag, std::vector<int16_t>& out);
  int tag_B(const std::string& tag, std::vector<uint16_t>& out);
  int tag_B(const std::string& tag, std::vector<int32_t>& out);
  int tag_B(const std::string& tag, std::vector<uint32_t>& out);
  int tag_B(const std::string& tag, std::vector<float>& out);

  // Offset of the first byte after the CIGAR, sequence and qualities.
  uint64_t first_tag_offset() const;
  const char* read_name() const { return record + 36; }

 private:
  void report(const std::string& line) const;
  bool is_long_cigar_placeholder() const;
  int64_t long_cigar_reference_bases();
  // The first occurrence of `tag`; false when the record has none.
  bool find_tag(const std::string& tag, tag_entry& found);
  bool unknown_type_reported = false;
  template <class T>
  bool stored_scalar(const std::string& tag, char type, T& value);
  template <class T>
  T scalar_tag(const std::string& tag, char type);
  template <class T>
  int array_tag(const std::string& tag, char subtype, std::vector<T>& out);
};

// Minimum length of a record (block_size without tags) from its core, or -1
// when the core is impossible (negative l_seq). Computed in 64 bits.
// Inline: the hand-out computes it for every record.
inline int64_t record_minimum_length(const bam_core& core) {
  if (core.l_seq < 0) return -1;
  int64_t l_seq = core.l_seq;
  return 32 + int64_t(core.l_read_name) + 4 * int64_t(core.n_cigar_op) + (l_seq + 1) / 2 +
         l_seq;
}
