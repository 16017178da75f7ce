/*
 * Lays a view over one record's bytes and finds its CIGAR, either right after the read name or in
 * a CG tag. Offsets count from the block_size field, so the name starts at 4 + 32 = 36. cigar_size
 * decides which place holds the operations and cigar follows its answer, so a caller needs both.
 */
#include "reader/records/record_view.h"

#include "reader/records/cigar_lengths.h"
#include "reader/records/little_endian.h"

namespace {
constexpr uint32_t max_plain_cigar_ops = 65535;
constexpr uint32_t cigar_soft_clip = 4;
constexpr uint32_t cigar_ref_skip = 3;
}  // namespace

bam_record::bam_record(char* record_start, uint32_t minimum_length, std::string* message_list)
    : record(record_start),
      core(reinterpret_cast<bam_core*>(record_start + 4)),
      block_size(load_u32(record_start)),
      messages(message_list) {
  // The unsigned difference would wrap if minimum_length exceeded block_size. A block_size of 100
  // with a minimum of 54 leaves 46 bytes of tags.
  tag_size = block_size - minimum_length;
}

void bam_record::report(const std::string& line) const {
  if (messages) messages->append(line);
}

bool bam_record::valid() const {
  if (!record) return false;
  if (load_u32(record) != block_size) return false;
  if (!core) return false;
  uint32_t l_seq = uint32_t(core->l_seq);
  // Undoes the sum behind tag_size, so core lengths changed since the view was made show up: 5
  // bases, one operation and a 10-byte name give 100 - 5 - 3 - 4 - 10 = 78, which is 46 + 32.
  uint32_t rest = block_size - l_seq - (l_seq + 1) / 2 - 4 * uint32_t(core->n_cigar_op) -
                  uint32_t(core->l_read_name);
  if (rest != tag_size + 32) {
    // The name is only printed up to the record's end.
    std::string name;
    for (uint32_t i = 0; 32 + i < block_size && record[36 + i] != '\0'; ++i) name += record[36 + i];
    report("Invalid read: " + name + "\n");
    return false;
  }
  return true;
}

uint64_t bam_record::first_tag_offset() const {
  uint64_t l_seq = uint64_t(core->l_seq);
  return 36 + uint64_t(core->l_read_name) + 4 * uint64_t(core->n_cigar_op) + (l_seq + 1) / 2 +
         l_seq;
}

bool bam_record::is_long_cigar_placeholder() const {
  // Keeps both loads inside the CIGAR. For 150 bases the first word must be 150 << 4 | 4 = 2404.
  if (core->n_cigar_op != 2) return false;
  const char* ops = record + 36 + core->l_read_name;
  uint32_t first = load_u32(ops);
  uint32_t second = load_u32(ops + 4);
  return (first & 0xF) == cigar_soft_clip && (first >> 4) == uint32_t(core->l_seq) &&
         (second & 0xF) == cigar_ref_skip;
}

uint32_t bam_record::cigar_size() {
  if (!valid()) return 0;
  if (!is_long_cigar_placeholder()) return core->n_cigar_op;
  // The real operations live in a CG:B array of 32-bit words; any other
  // shape of CG cannot hold a CIGAR and would be read past its own bytes.
  if (tag_type("CG") != 'B') return 0;
  char subtype = tag_subtype("CG");
  if (subtype != 'I' && subtype != 'i') return 0;
  uint32_t count = tag_length("CG");
  return count > max_plain_cigar_ops ? count : 0;
}

uint32_t* bam_record::cigar() {
  if (!valid()) return nullptr;
  uint32_t size = cigar_size();
  // A larger size can only come from the CG tag, as n_cigar_op has 16 bits. A size of 0 still
  // gives a non-null pointer.
  if (size <= max_plain_cigar_ops)
    return reinterpret_cast<uint32_t*>(record + 36 + core->l_read_name);
  return reinterpret_cast<uint32_t*>(record + tag_offset("CG") + 8);
}

int64_t bam_record::long_cigar_reference_bases() {
  if (!valid()) return 0;
  const uint32_t n_ops = cigar_size();
  const char* ops = reinterpret_cast<const char*>(cigar());
  if (!ops) return 0;
  return sum_cigar(ops, n_ops).reference;
}
