// The auxiliary tags of a record: indexed once on the first query, then read
// by type through the typed accessors.
#include <cstring>

#include "reader/console.h"
#include "reader/little_endian.h"
#include "reader/record_view.h"

namespace {
// Bytes per element of a B array, by its subtype letter. 0 means the letter is unknown, so the
// array's end can't be computed; 'A' is no element type here, though it is a scalar type below.
uint32_t array_element_size(char subtype) {
  switch (subtype) {
    case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}
// 0 is no error here: it sends build_tag_index on to its Z/H, B and unknown-type branches.
uint32_t scalar_value_size(char type) {
  switch (type) {
    case 'A': case 'c': case 'C': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': return 4;
    default: return 0;
  }
}
}  // namespace

// Every value is checked to lie inside the record before it is indexed, so a
// damaged tag area ends the index instead of sending later reads past the
// record's end.
void bam_record::build_tag_index() {
  // A non-empty index counts as built, so later queries cost only the lookup.
  if (!tag_index.empty() || tag_size == 0 || !record) return;
  // block_size doesn't count its own 4 bytes: with block_size 100 the record fills offsets 0 to
  // 103 and end is 104.
  const uint64_t end = uint64_t(block_size) + 4;
  uint64_t b = first_tag_offset();
  while (b < end) {
    // Two name bytes and one type byte must fit before they are read.
    if (b + 3 > end) return;
    std::string tag(record + b, 2);
    char type = record[b + 2];
    tag_entry entry{type, 0, uint32_t(b), 0};
    uint64_t next;
    if (uint32_t size = scalar_value_size(type)) {
      entry.length = 1;
      next = b + 3 + size;
      if (next > end) return;
    } else if (type == 'Z' || type == 'H') {  // hex text is NUL-terminated too
      // The search is bounded by the record's end. For a Z tag at 50 holding "ab", the text starts
      // at 53 and the NUL is at 55, so length is 3 and the next tag starts at 56.
      const void* nul = std::memchr(record + b + 3, '\0', end - (b + 3));
      if (!nul) return;
      uint64_t string_length = static_cast<const char*>(nul) - (record + b + 3);
      entry.length = uint32_t(string_length + 1);
      next = b + 3 + string_length + 1;
    } else if (type == 'B') {
      // A B array has 8 bytes before its elements: name (2), type, subtype and a 4-byte count.
      if (b + 8 > end) return;
      entry.subtype = record[b + 3];
      int32_t count = load_i32(record + b + 4);
      uint32_t element = array_element_size(entry.subtype);
      if (element == 0 || count < 0) {
        // Indexed with length 0, so the tag is still found, but no tag after it is.
        tag_index.emplace(tag, entry);
        return;  // an array that cannot be stepped over ends the index
      }
      entry.length = uint32_t(count);
      // Widened to 64 bits so a huge count can't wrap past the check below. Three 's' elements at
      // b = 50 give 50 + 8 + 6 = 64.
      next = b + 8 + uint64_t(count) * element;
      if (next > end) return;
    } else {
      // The tag stays visible to has_tag and tag_type; those behind it are not indexed, since this
      // one's size is unknown.
      tag_index.emplace(tag, entry);
      report(std::string("Tag error - type ") + type + "for tag" + tag + "not defined\n");
      return;
    }
    tag_index.emplace(tag, entry);  // keeps the first occurrence of a tag
    b = next;
  }
}

// Every accessor below reaches the index through here, which builds it on demand.
const tag_entry* bam_record::find_tag(const std::string& tag) {
  if (tag_size == 0) return nullptr;
  build_tag_index();
  auto it = tag_index.find(tag);
  return it == tag_index.end() ? nullptr : &it->second;
}

bool bam_record::has_tag(const std::string& tag) { return find_tag(tag) != nullptr; }

// Offset of the tag's two-letter name, not its value: a scalar starts 3 bytes on, array elements
// 8. 0 means absent.
uint32_t bam_record::tag_offset(const std::string& tag) {
  const tag_entry* e = find_tag(tag);
  return e ? e->pos : 0;
}
char bam_record::tag_type(const std::string& tag) {
  const tag_entry* e = find_tag(tag);
  return e ? e->type : 0;
}
// 0 can mean an absent tag or an empty array; has_tag tells them apart.
uint32_t bam_record::tag_length(const std::string& tag) {
  const tag_entry* e = find_tag(tag);
  return e ? e->length : 0;
}
char bam_record::tag_subtype(const std::string& tag) {
  const tag_entry* e = find_tag(tag);
  return e ? e->subtype : 0;
}

// The type must match exactly, with no conversion between integer widths, and T must be as wide as
// scalar_value_size gives for it, because only that many bytes were checked. On false, value is
// left untouched.
template <class T>
bool bam_record::stored_scalar(const std::string& tag, char type, T& value) {
  if (!valid()) return false;
  const tag_entry* e = find_tag(tag);
  if (!e || e->type != type) return false;
  // Tags lie at arbitrary offsets, so the value is copied rather than read through a possibly
  // misaligned pointer.
  std::memcpy(&value, record + e->pos + 3, sizeof value);
  return true;
}

template <class T>
T bam_record::scalar_tag(const std::string& tag, char type) {
  T value = 0;
  stored_scalar(tag, type, value);
  return value;
}

// These return 0 for an absent or differently typed tag as well as for a stored 0; the overloads
// with an output argument tell the cases apart.
int8_t bam_record::tag_c(const std::string& tag) { return scalar_tag<int8_t>(tag, 'c'); }
uint8_t bam_record::tag_C(const std::string& tag) { return scalar_tag<uint8_t>(tag, 'C'); }
int16_t bam_record::tag_s(const std::string& tag) { return scalar_tag<int16_t>(tag, 's'); }
uint16_t bam_record::tag_S(const std::string& tag) { return scalar_tag<uint16_t>(tag, 'S'); }
int32_t bam_record::tag_i(const std::string& tag) { return scalar_tag<int32_t>(tag, 'i'); }
uint32_t bam_record::tag_I(const std::string& tag) { return scalar_tag<uint32_t>(tag, 'I'); }
float bam_record::tag_f(const std::string& tag) { return scalar_tag<float>(tag, 'f'); }

bool bam_record::tag_c(const std::string& tag, int8_t& v) { return stored_scalar(tag, 'c', v); }
bool bam_record::tag_C(const std::string& tag, uint8_t& v) { return stored_scalar(tag, 'C', v); }
bool bam_record::tag_s(const std::string& tag, int16_t& v) { return stored_scalar(tag, 's', v); }
bool bam_record::tag_S(const std::string& tag, uint16_t& v) { return stored_scalar(tag, 'S', v); }
bool bam_record::tag_i(const std::string& tag, int32_t& v) { return stored_scalar(tag, 'i', v); }
bool bam_record::tag_I(const std::string& tag, uint32_t& v) { return stored_scalar(tag, 'I', v); }
bool bam_record::tag_f(const std::string& tag, float& v) { return stored_scalar(tag, 'f', v); }

// Returns the element count, 0 for an empty array, or -1 when the tag is absent or of another type
// or subtype. An invalid record leaves out as it was; any other failure leaves it empty.
template <class T>
int bam_record::array_tag(const std::string& tag, char subtype, std::vector<T>& out) {
  if (!valid()) return -1;
  out.clear();
  if (tag_type(tag) != 'B' || tag_subtype(tag) != subtype) return -1;
  uint32_t count = tag_length(tag);
  out.resize(count);
  // No bounds check is needed here: build_tag_index gives a non-zero length only to arrays that
  // end inside the record.
  if (count) std::memcpy(out.data(), record + tag_offset(tag) + 8, uint64_t(count) * sizeof(T));
  return int(count);
}

// The vector's element type selects the subtype that must be stored, keeping sizeof(T) equal to
// the indexed element size.
int bam_record::tag_B(const std::string& tag, std::vector<int8_t>& out) { return array_tag(tag, 'c', out); }
int bam_record::tag_B(const std::string& tag, std::vector<uint8_t>& out) { return array_tag(tag, 'C', out); }
int bam_record::tag_B(const std::string& tag, std::vector<int16_t>& out) { return array_tag(tag, 's', out); }
int bam_record::tag_B(const std::string& tag, std::vector<uint16_t>& out) { return array_tag(tag, 'S', out); }
int bam_record::tag_B(const std::string& tag, std::vector<int32_t>& out) { return array_tag(tag, 'i', out); }
int bam_record::tag_B(const std::string& tag, std::vector<uint32_t>& out) { return array_tag(tag, 'I', out); }
int bam_record::tag_B(const std::string& tag, std::vector<float>& out) { return array_tag(tag, 'f', out); }
