// The auxiliary tags of a record, found by the one tag walk (tag_walk.h) on
// each query and read by type through the typed accessors.
#include <cstring>

#include "reader/records/little_endian.h"
#include "reader/records/record_view.h"
#include "reader/records/tag_walk.h"

// A tag of an unknown type ends the walk; the view says so once.
bool bam_record::find_tag(const std::string& tag, tag_entry& found) {
  // A name of any other length than two is refused here, because the visitor below reads tag[0]
  // and tag[1] unchecked.
  if (tag_size == 0 || !record || tag.size() != 2) return false;
  bool hit = false;
  // Keeps the latest tag visited, matching or not, so that the report below can name the one that
  // ended the walk.
  tag_entry last{};
  const tag_walk_end how =
      walk_tags(record, first_tag_offset(), uint64_t(block_size) + 4, [&](const tag_entry& e) {
        last = e;
        if (record[e.pos] != tag[0] || record[e.pos + 1] != tag[1]) return true;
        found = e;
        hit = true;
        return false;  // the first occurrence counts
      });
  // An unknown type lying after the match goes unreported, since the walk has stopped by then. If
  // the wanted tag itself has an unknown type, the walk still ends as unknown_type, yet hit is
  // true and the entry has length 0.
  if (how == tag_walk_end::unknown_type && !unknown_type_reported) {
    unknown_type_reported = true;
    report(std::string("Tag error - type ") + last.type + "for tag" +
           std::string(record + last.pos, 2) + "not defined\n");
  }
  return hit;
}

bool bam_record::has_tag(const std::string& tag) {
  tag_entry e;
  return find_tag(tag, e);
}

// Points at the tag's name, not its value. 0 can mean absent because tags start at least 36 bytes
// into the record.
uint32_t bam_record::tag_offset(const std::string& tag) {
  tag_entry e;
  return find_tag(tag, e) ? e.pos : 0;
}
char bam_record::tag_type(const std::string& tag) {
  tag_entry e;
  return find_tag(tag, e) ? e.type : 0;
}
// For Z and H the NUL counts, so "abc" gives 4. A 0 does not prove the tag absent: an empty B
// array gives it too.
uint32_t bam_record::tag_length(const std::string& tag) {
  tag_entry e;
  return find_tag(tag, e) ? e.length : 0;
}
char bam_record::tag_subtype(const std::string& tag) {
  tag_entry e;
  return find_tag(tag, e) ? e.subtype : 0;
}

// The type must match exactly, with no widening: a tag stored as 'C' is not found when 'i' is
// asked for. On false, value keeps what it held.
template <class T>
bool bam_record::stored_scalar(const std::string& tag, char type, T& value) {
  if (!valid()) return false;
  tag_entry e;
  if (!find_tag(tag, e) || e.type != type) return false;
  // Skips two name bytes and the type. memcpy is used because the value may lie at an unaligned
  // address.
  std::memcpy(&value, record + e.pos + 3, sizeof value);
  return true;
}

// An absent tag and a stored 0 both give 0; the overloads returning bool tell them apart.
template <class T>
T bam_record::scalar_tag(const std::string& tag, char type) {
  T value = 0;
  stored_scalar(tag, type, value);
  return value;
}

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

// Returns the element count, or -1 without a match. An invalid record leaves out untouched, while
// a failed lookup empties it.
template <class T>
int bam_record::array_tag(const std::string& tag, char subtype, std::vector<T>& out) {
  if (!valid()) return -1;
  out.clear();
  tag_entry e;
  if (!find_tag(tag, e) || e.type != 'B' || e.subtype != subtype) return -1;
  out.resize(e.length);
  // The elements follow 8 bytes of name, type, element type and count, so three int16_t values
  // copy 6 bytes from pos + 8.
  if (e.length) std::memcpy(out.data(), record + e.pos + 8, uint64_t(e.length) * sizeof(T));
  return int(e.length);
}

// The vector's element type picks the letter. Their sizes must agree, as the walk checked the
// array's bounds by the letter's size.
int bam_record::tag_B(const std::string& tag, std::vector<int8_t>& out) { return array_tag(tag, 'c', out); }
int bam_record::tag_B(const std::string& tag, std::vector<uint8_t>& out) { return array_tag(tag, 'C', out); }
int bam_record::tag_B(const std::string& tag, std::vector<int16_t>& out) { return array_tag(tag, 's', out); }
int bam_record::tag_B(const std::string& tag, std::vector<uint16_t>& out) { return array_tag(tag, 'S', out); }
int bam_record::tag_B(const std::string& tag, std::vector<int32_t>& out) { return array_tag(tag, 'i', out); }
int bam_record::tag_B(const std::string& tag, std::vector<uint32_t>& out) { return array_tag(tag, 'I', out); }
int bam_record::tag_B(const std::string& tag, std::vector<float>& out) { return array_tag(tag, 'f', out); }
