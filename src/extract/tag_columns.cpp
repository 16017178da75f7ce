/*
 * Turns the auxiliary tags of BAM records into typed columns. read_tag_values finds the requested
 * tags of a record in one walk, or falls back to read_tag_value and the view's accessors, and
 * fills one tag_value per tag. tag_column::add stores such a value, raising the column's kind when
 * the value calls for it and rewriting what the column already holds. merge brings two columns to
 * a common kind before joining them. The two reading routes must agree on each value, so a change
 * to one belongs in the other as well.
 */
#include "extract/tag_columns.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <type_traits>

const std::string tag_na_sentinel = "__NIVOSTRA_TAG_NA__";

double na_real_value() {
  // R's NA_real_: a NaN whose low word is 1954.
  const uint64_t bits = 0x7FF00000000007A2ULL;
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Accepts any NaN, not only the pattern above, so the test does not depend on the payload bits. A
// stored float that is NaN therefore counts as missing too.
bool is_na_real(double x) { return std::isnan(x); }

namespace {

// Keeps six significant digits, so 1234567 becomes "1.23457e+06". It appends, which is why
// format_tag_number clears its output first.
void append_g(double x, std::string& out) {
  char buffer[32];
  int n = std::snprintf(buffer, sizeof buffer, "%g", x);
  if (n > 0) out.append(buffer, size_t(n));
}

// One array element as text: an integer with all its digits, a float with
// the fewest digits that read back as the same float (0.1f is "0.1", not
// "0.100000001"), so the text loses nothing of the stored value.
template <class T>
void append_element(T x, std::string& out) {
  char buffer[32];
  std::to_chars_result done;
  if constexpr (std::is_floating_point_v<T>) {
    done = std::to_chars(buffer, buffer + sizeof buffer, x);
  } else {
    // int64_t holds the full range of the integer element types, so a uint32_t of 4294967295 keeps
    // its value; 32 bytes are ample for its digits.
    done = std::to_chars(buffer, buffer + sizeof buffer, int64_t(x));
  }
  if (done.ec == std::errc()) out.append(buffer, done.ptr);
}

// Elements of a "B" array joined by ",", or false when the array cannot be
// read with its element type.
template <class T>
bool append_array(bam_record& view, const std::string& tag, std::string& out) {
  std::vector<T> elements;
  if (view.tag_B(tag, elements) < 0) return false;
  // Elements 1, 2, 3 give "1,2,3". An array with no elements adds nothing and still succeeds, so
  // it reads as an empty string and not as missing.
  for (size_t i = 0; i < elements.size(); ++i) {
    if (i) out.push_back(',');
    append_element(elements[i], out);
  }
  return true;
}

bool array_text(bam_record& view, const std::string& tag, std::string& out) {
  // A negative stored count cannot be stepped over; the index keeps such an
  // array with no elements, which must not read as an empty array.
  int32_t stored_count;
  // The count follows two name bytes, the type byte and the subtype byte, hence the 4. It may sit
  // at an unaligned address, so it is copied out instead of being read through a pointer.
  std::memcpy(&stored_count, view.record + view.tag_offset(tag) + 4, sizeof stored_count);
  if (stored_count < 0) return false;
  switch (view.tag_subtype(tag)) {
    case 'c': return append_array<int8_t>(view, tag, out);
    case 'C': return append_array<uint8_t>(view, tag, out);
    case 's': return append_array<int16_t>(view, tag, out);
    case 'S': return append_array<uint16_t>(view, tag, out);
    case 'i': return append_array<int32_t>(view, tag, out);
    case 'I': return append_array<uint32_t>(view, tag, out);
    case 'f': return append_array<float>(view, tag, out);
    default: return false;
  }
}

// The text of a string-typed tag ("A", "B", "Z", and "H" as its hex text);
// anything that cannot be read gives the sentinel.
void string_text(bam_record& view, const std::string& tag, char type, std::string& out) {
  out.clear();
  bool ok = false;
  if (type == 'A') {
    const char c = view.record[view.tag_offset(tag) + 3];
    if (c != 0) {
      out.push_back(c);
      ok = true;
    }
  } else if (type == 'Z' || type == 'H') {
    // The index has found the string's NUL inside the record; its length
    // counts that NUL.
    const uint32_t length = view.tag_length(tag);
    const char* text = view.record + view.tag_offset(tag) + 3;
    // A stored "AB" has length 3 and keeps 2 bytes. An empty string has length 1 and keeps 0,
    // giving "" and not the sentinel.
    uint32_t kept = length;
    if (kept > 0 && text[kept - 1] == '\0') --kept;
    out.assign(text, kept);
    ok = true;
  } else if (type == 'B') {
    ok = array_text(view, tag, out);
  }
  // Assigning, not appending, also discards any text written before a failure.
  if (!ok) out = tag_na_sentinel;
}

void set_number(tag_value& value, double number, bool is_integer, bool fits) {
  value.what = tag_value::type::number;
  value.number = number;
  value.is_integer = is_integer;
  value.fits = fits;
}

}  // namespace

void read_tag_value(bam_record& view, const std::string& tag, tag_value& value) {
  const char type = view.tag_type(tag);
  switch (type) {
    case 'C': set_number(value, view.tag_C(tag), true, true); return;
    case 'S': set_number(value, view.tag_S(tag), true, true); return;
    case 'I': {
      const uint32_t x = view.tag_I(tag);
      // 2147483648 is one past the limit: it stays an integer and is exact as a double, but fits
      // becomes false, which later marks the whole column as too wide for R integers.
      set_number(value, x, true, x <= uint32_t(INT32_MAX));
      return;
    }
    case 'c': set_number(value, view.tag_c(tag), true, true); return;
    case 's': set_number(value, view.tag_s(tag), true, true); return;
    case 'i': set_number(value, view.tag_i(tag), true, true); return;
    case 'f': set_number(value, view.tag_f(tag), false, false); return;
    case 'A': case 'B': case 'H': case 'Z':
      value.what = tag_value::type::string;
      string_text(view, tag, type, value.text);
      return;
    default:
      value.what = tag_value::type::missing;
      return;
  }
}

namespace {

// Tag values follow each other without padding, so they can start at any address; memcpy reads
// them without needing alignment. The bytes are taken in the host's order.
template <class T>
T load(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

template <class T>
void append_elements(const char* at, uint32_t count, std::string& out) {
  for (uint32_t i = 0; i < count; ++i) {
    if (i) out.push_back(',');
    append_element(load<T>(at + uint64_t(i) * sizeof(T)), out);
  }
}

// One value from its place in the record, by the rules of read_tag_value.
void value_at(const char* record, const tag_entry& e, tag_value& value) {
  // Skips the two name bytes and the type byte. For a "B" array this is the subtype, with the
  // count at +1 and the elements at +5.
  const char* at = record + e.pos + 3;
  switch (e.type) {
    case 'C': set_number(value, load<uint8_t>(at), true, true); return;
    case 'S': set_number(value, load<uint16_t>(at), true, true); return;
    case 'I': {
      const uint32_t x = load<uint32_t>(at);
      set_number(value, x, true, x <= uint32_t(INT32_MAX));
      return;
    }
    case 'c': set_number(value, load<int8_t>(at), true, true); return;
    case 's': set_number(value, load<int16_t>(at), true, true); return;
    case 'i': set_number(value, load<int32_t>(at), true, true); return;
    case 'f': set_number(value, load<float>(at), false, false); return;
    default: break;
  }
  value.what = tag_value::type::string;
  std::string& out = value.text;
  out.clear();
  if (e.type == 'A') {
    if (*at != 0) out.push_back(*at); else out = tag_na_sentinel;
  } else if (e.type == 'Z' || e.type == 'H') {
    uint32_t kept = e.length;
    if (kept > 0 && at[kept - 1] == '\0') --kept;
    // The same negative count check as in array_text. Failing it leads to the sentinel branch, so
    // such an array is not mistaken for an empty one.
    out.assign(at, kept);
  } else if (e.type == 'B' && load<int32_t>(at + 1) >= 0) {
    const char* elements = at + 5;
    switch (e.subtype) {
      case 'c': append_elements<int8_t>(elements, e.length, out); break;
      case 'C': append_elements<uint8_t>(elements, e.length, out); break;
      case 's': append_elements<int16_t>(elements, e.length, out); break;
      case 'S': append_elements<uint16_t>(elements, e.length, out); break;
      case 'i': append_elements<int32_t>(elements, e.length, out); break;
      case 'I': append_elements<uint32_t>(elements, e.length, out); break;
      case 'f': append_elements<float>(elements, e.length, out); break;
      default: out = tag_na_sentinel;
    }
  } else {
    out = tag_na_sentinel;
  }
}

}  // namespace

void read_tag_values(bam_record& view, const std::vector<std::string>& tags,
                     std::vector<tag_value>& values) {
  // Entries that survive the resize keep their text buffers, so passing the same vector for each
  // record saves allocations.
  values.resize(tags.size());
  // Bounds the two stack arrays below. A request for more tags skips the walk and reads each tag
  // through the view.
  constexpr size_t max_fast_tags = 16;
  tag_entry found[max_fast_tags];
  bool seen[max_fast_tags] = {};
  bool fast = tags.size() <= max_fast_tags;
  const char* record = view.record;
  // block_size does not count its own four bytes, while offsets here start at the beginning of the
  // record.
  const uint64_t end = uint64_t(view.block_size) + 4;
  size_t remaining = tags.size();
  if (fast && remaining != 0 && view.tag_size != 0) {
    const tag_walk_end how =
        walk_tags(record, view.first_tag_offset(), end, [&](const tag_entry& entry) {
          for (size_t t = 0; t < tags.size(); ++t) {
            // The seen test makes the first occurrence win. The loop does not stop at a match, so
            // a tag requested twice has both places filled from one entry. Names must have two
            // characters.
            if (!seen[t] && tags[t][0] == record[entry.pos] && tags[t][1] == record[entry.pos + 1]) {
              seen[t] = true;
              found[t] = entry;
              --remaining;
            }
          }
          return remaining != 0;
        });
    fast = how != tag_walk_end::unknown_type;  // the view's accessors report it
  }
  if (!fast) {
    for (size_t t = 0; t < tags.size(); ++t) read_tag_value(view, tags[t], values[t]);
    return;
  }
  for (size_t t = 0; t < tags.size(); ++t) {
    // Only `what` is set for an absent tag; number and text may still hold an earlier record's
    // values, so readers must check `what` first.
    if (seen[t]) value_at(record, found[t], values[t]);
    else values[t].what = tag_value::type::missing;
  }
}

void format_tag_number(double number, bool is_integer, std::string& out) {
  out.clear();
  if (is_integer) {
    // Integers avoid %g, which would turn 2147483648 into "2.14748e+09".
    out = std::to_string(static_cast<long long>(number));
  } else {
    append_g(double(float(number)), out);
  }
}

void tag_column::reset() {
  kind_ = tag_kind::none;
  count_ = 0;
  fits_int_ = true;
  numbers_.clear();
  integer_flags_.clear();
  strings_.clear();
}

void tag_column::release() {
  reset();
  // clear() in reset keeps the capacity; swapping with an empty temporary is what frees it.
  std::vector<double>().swap(numbers_);
  std::vector<uint8_t>().swap(integer_flags_);
  strings_.release();
}

void tag_column::reserve(uint64_t records) {
  if (kind_ == tag_kind::string)
    strings_.reserve(strings_.size() + records, 0);
  else
    numbers_.reserve(numbers_.size() + records);
}

// Must not be called on a string column. Records counted while the kind was none have no stored
// number, so they are filled in here: three missing values and then 7 give NA, NA, NA, 7. On
// rising to real, the earlier entries are flagged as integers, since no float can have come
// before. kind_ changes last because both steps test the old kind.
void tag_column::become_numeric(tag_kind kind) {
  if (kind_ == tag_kind::none) numbers_.assign(count_, na_real_value());
  if (kind == tag_kind::real && kind_ != tag_kind::real) integer_flags_.assign(count_, 1);
  if (kind > kind_) kind_ = kind;
}

void tag_column::convert_to_strings() {
  if (kind_ == tag_kind::string) return;
  strings_.clear();
  if (kind_ == tag_kind::none) {
    for (uint64_t i = 0; i < count_; ++i)
      strings_.append(tag_na_sentinel.data(), tag_na_sentinel.size());
  } else {
    // An integer column keeps no flags, so this must be tested before integer_flags_ is indexed
    // below.
    const bool all_integer = kind_ == tag_kind::integer;
    std::string text;
    for (size_t i = 0; i < numbers_.size(); ++i) {
      const double number = numbers_[i];
      if (is_na_real(number)) {
        strings_.append(tag_na_sentinel.data(), tag_na_sentinel.size());
      } else {
        format_tag_number(number, all_integer || integer_flags_[i], text);
        strings_.append(text.data(), text.size());
      }
    }
    std::vector<double>().swap(numbers_);
    std::vector<uint8_t>().swap(integer_flags_);
  }
  kind_ = tag_kind::string;
}

// The values missing, 5, 2.5, "x" take the column through each kind: nothing stored; then NA, 5 as
// integers; then NA, 5, 2.5 as reals with flags 1, 1, 0; then the strings sentinel, "5", "2.5",
// "x".
void tag_column::add(const tag_value& value) {
  switch (value.what) {
    case tag_value::type::number:
      if (kind_ == tag_kind::string) {
        std::string text;
        format_tag_number(value.number, value.is_integer, text);
        strings_.append(text.data(), text.size());
      } else {
        become_numeric(value.is_integer ? tag_kind::integer : tag_kind::real);
        if (!value.fits) fits_int_ = false;
        numbers_.push_back(value.number);
        if (kind_ == tag_kind::real) integer_flags_.push_back(value.is_integer);
      }
      break;
    case tag_value::type::string:
      convert_to_strings();
      strings_.append(value.text.data(), value.text.size());
      break;
    case tag_value::type::missing:
      if (kind_ == tag_kind::string)
        strings_.append(tag_na_sentinel.data(), tag_na_sentinel.size());
      else if (kind_ != tag_kind::none) {
        // While the kind is none a missing value is only counted; become_numeric or
        // convert_to_strings supplies its entry later.
        numbers_.push_back(na_real_value());
        if (kind_ == tag_kind::real) integer_flags_.push_back(1);
      }
      break;
  }
  // Must come after the switch: the conversions fill in count_ entries for the earlier records,
  // and this record has already added its own.
  ++count_;
}

void merge(tag_column& destination, tag_column& source) {
  // Relies on tag_kind's numeric order. Both sides are raised to this kind first, so their stores
  // can be joined end to end; if both are none, only the counts add up.
  const tag_kind kind = std::max(destination.kind_, source.kind_);
  if (kind == tag_kind::string) {
    destination.convert_to_strings();
    source.convert_to_strings();
    merge(destination.strings_, source.strings_);
  } else if (kind != tag_kind::none) {
    destination.become_numeric(kind);
    source.become_numeric(kind);
    if (!source.fits_int_) destination.fits_int_ = false;
    destination.numbers_.insert(destination.numbers_.end(), source.numbers_.begin(),
                                source.numbers_.end());
    if (kind == tag_kind::real)
      destination.integer_flags_.insert(destination.integer_flags_.end(),
                                        source.integer_flags_.begin(),
                                        source.integer_flags_.end());
  }
  // Added last, because the conversions above use the destination's old count to fill in its
  // missing rows.
  destination.count_ += source.count_;
}

tag_column_shape merged_shape(const std::vector<const tag_column*>& columns) {
  tag_column_shape shape;
  for (const tag_column* column : columns) {
    shape.kind = std::max(shape.kind, column->kind());
    // A column of kind none holds no numbers and so has no say in the fit. An empty list gives
    // kind none with fits_int true.
    if (column->kind() != tag_kind::none && !column->fits_int()) shape.fits_int = false;
  }
  return shape;
}
