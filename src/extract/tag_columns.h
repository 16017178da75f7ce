// Auxiliary tags as table columns. A column's type is settled only by the
// values read: a tag may be absent from some records, hold integers in one
// record and text in another, and hold integers beyond R's integer range. A
// tag_column therefore keeps a kind that only rises (nothing yet, integers,
// reals, strings) both while a slot is filled and when slots are merged, so
// the merged column has the kind its values call for whatever the slots saw.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "extract/string_pool.h"
#include "reader/records/record_view.h"

// Stands for a missing value in a string column; R turns it into NA.
extern const std::string tag_na_sentinel;

enum class tag_kind : uint8_t { none = 0, integer = 1, real = 2, string = 3 };

// One record's value of one tag.
struct tag_value {
  enum class type : uint8_t { missing, number, string };
  type what = type::missing;
  double number = 0;
  bool is_integer = true;
  bool fits = true;  // false for "I" values above 2^31 - 1 and for "f"
  std::string text;  // for strings; its capacity is reused record to record
};

// Reads `tag` of a valid record into `value`. A tag that is absent, or whose
// value would lie past the record's end, is missing.
void read_tag_value(bam_record& view, const std::string& tag, tag_value& value);

// The values of several tags of one valid record, as read_tag_value would
// give them one by one, found in one walk over the record's tags instead of
// through the view's tag index (whose map costs allocations per record).
// The walk keeps the index's rules: the first occurrence of a tag counts,
// and a value that would lie past the record's end ends the walk. Records
// whose tags the index would report on (an unknown type) are read through
// the index, so that its message is given as before.
void read_tag_values(bam_record& view, const std::vector<std::string>& tags,
                     std::vector<tag_value>& values);

class tag_column {
 public:
  void reset();
  void add(const tag_value& value);
  // Reserves room for that many more records in the store the kind uses.
  void reserve(uint64_t records);

  tag_kind kind() const { return kind_; }
  uint64_t count() const { return count_; }
  bool fits_int() const { return fits_int_; }
  const std::vector<double>& numbers() const { return numbers_; }
  const string_pool& strings() const { return strings_; }
  // Moves the strings out (once the kind is string), leaving the column empty.
  string_pool take_strings() { return std::move(strings_); }
  // Gives the stores' memory back once the column has been turned into R.
  void release();
  // Turns the column into strings (kind string), as a merge with a string
  // column would.
  void to_strings() { convert_to_strings(); }

 private:
  tag_kind kind_ = tag_kind::none;
  uint64_t count_ = 0;
  bool fits_int_ = true;
  std::vector<double> numbers_;  // count_ entries while kind is integer or real
  // While kind is real: whether each number came from an integer type, so
  // that turning the column into strings writes every number by its own
  // type. Without it a number's text would depend on the kinds of the
  // values before it, and so on how the records fell into slots.
  std::vector<uint8_t> integer_flags_;
  string_pool strings_;  // count_ entries once kind is string

  void become_numeric(tag_kind kind);
  void convert_to_strings();
  friend void merge(tag_column& destination, tag_column& source);
};

// Appends a slot's records to the merged column; `source` may be converted.
void merge(tag_column& destination, tag_column& source);

// The kind and integer fit of the column that merging `columns` in order
// would give, without merging them.
struct tag_column_shape {
  tag_kind kind = tag_kind::none;
  bool fits_int = true;
};
tag_column_shape merged_shape(const std::vector<const tag_column*>& columns);

// Text of a number as string columns hold it: integers in decimal (the value
// truncated to 64 bits), others rounded to single precision and written as
// printf's %g.
void format_tag_number(double number, bool is_integer, std::string& out);

// The NaN payload that marks a missing number (R's NA_real_ bit pattern), so
// that the numbers can be copied into an R double vector as they are.
double na_real_value();
bool is_na_real(double x);
