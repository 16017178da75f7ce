// Tag columns, sequence and quality columns, read from records built byte by
// byte. The central property of the tag columns: cutting a run of values
// into slots anywhere and merging the slots gives the same column as adding
// every value to one column, whatever kinds each slot saw.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bam_fixture.h"
#include "extract/seq_qual_columns.h"
#include "extract/tag_columns.h"

namespace {

// A default tag_value counts as missing; the cases below rely on that.
tag_value missing() { return tag_value{}; }
// The caller states whether x fits a signed 32-bit integer; nothing here works it out. A value
// such as 4294967295 therefore has to be passed with fits = false.
tag_value integer(double x, bool fits = true) {
  tag_value v;
  v.what = tag_value::type::number;
  v.number = x;
  v.fits = fits;
  return v;
}
// Built from integer() with fits = false, so a real never claims to fit an int, even when its
// value is whole.
tag_value real(double x) {
  tag_value v = integer(x, false);
  v.is_integer = false;
  return v;
}
tag_value text(const std::string& s) {
  tag_value v;
  v.what = tag_value::type::string;
  v.text = s;
  return v;
}

// The column's values as text, "NA" for missing, so columns of every kind
// compare in one way.
std::vector<std::string> shown(const tag_column& c) {
  std::vector<std::string> out;
  // With no value seen there is no number or string to list, so the length comes from count()
  // alone.
  if (c.kind() == tag_kind::none) return std::vector<std::string>(c.count(), "NA");
  // Entries are taken as stored, so a missing value in a string column appears as tag_na_sentinel,
  // not as "NA". The expected lists of string cases use the sentinel for that reason.
  if (c.kind() == tag_kind::string) {
    for (uint64_t i = 0; i < c.strings().size(); ++i)
      out.emplace_back(c.strings().entry(i), c.strings().length(i));
    return out;
  }
  for (double x : c.numbers()) {
    std::string s;
    // The NA test has to come first, since NA is itself a double and would otherwise be formatted
    // as a number.
    if (is_na_real(x)) s = "NA"; else format_tag_number(x, c.kind() == tag_kind::integer, s);
    out.push_back(s);
  }
  return out;
}

// The reference result: one column that sees the values in order, with no merge.
tag_column sequential(const std::vector<tag_value>& values) {
  tag_column c;
  for (const tag_value& v : values) c.add(v);
  return c;
}

// Each cut is the end index of a slot, and the size of values closes the last one. Cuts must not
// decrease, or values would be added twice. A repeated cut gives an empty slot: {0, 0, 2, 2} over
// two values makes [0,0), [0,0), [0,2), [2,2), [2,2).
tag_column by_slots(const std::vector<tag_value>& values, const std::vector<size_t>& cuts) {
  tag_column merged;
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(values.size());
  for (size_t end : ends) {
    tag_column slot;
    for (size_t i = from; i < end; ++i) slot.add(values[i]);
    // Slots are merged in input order, which keeps the rows in order; the first merge goes into a
    // column that has seen nothing.
    merge(merged, slot);
    from = end;
  }
  return merged;
}

struct kind_case {
  const char* name;
  std::vector<tag_value> values;
  std::vector<size_t> cuts;  // slot boundaries
  tag_kind kind;
  // Compared only when kind is integer; in other rows the value has no effect.
  bool fits_int;
  std::vector<std::string> expected;
};

TEST(TagColumn, KindRulesAcrossSlotBoundaries) {
  const std::string na = tag_na_sentinel;
  // Most rows put the value that decides the kind in a different slot from the others, so merge
  // has to convert what it already holds. In the second string row, 3 and a missing value are seen
  // apart from "x" and must still end as "3" and the sentinel. Reals turn to text with six
  // significant digits, hence 1.23457e+06.
  const std::vector<kind_case> cases = {
      {"absent everywhere", {missing(), missing(), missing()}, {1, 2}, tag_kind::none, true,
       {"NA", "NA", "NA"}},
      {"integers only in the last slot", {missing(), missing(), integer(7)}, {2},
       tag_kind::integer, true, {"NA", "NA", "7"}},
      {"a number before a string in a later slot", {integer(3), missing(), text("x")}, {1},
       tag_kind::string, true, {"3", na, "x"}},
      {"a string slot before a number slot", {text("x"), integer(-4), real(0.5)}, {1},
       tag_kind::string, true, {"x", "-4", "0.5"}},
      {"an empty slot of missing values before strings", {missing(), text("a")}, {1},
       tag_kind::string, true, {na, "a"}},
      {"an I value above 2^31 - 1 in the last slot",
       {integer(5), integer(-2147483648.0), integer(4294967295.0, false)}, {1, 2},
       tag_kind::integer, false, {"5", "-2147483648", "4294967295"}},
      {"a real in one slot, integers in another", {real(1.5), integer(2), missing()}, {1},
       tag_kind::real, false, {"1.5", "2", "NA"}},
      {"reals of a million or more in exponent form", {real(1234567.0), text("s")}, {1},
       tag_kind::string, false, {"1.23457e+06", "s"}},
      {"empty slots at either end", {integer(1), integer(2)}, {0, 0, 2, 2},
       tag_kind::integer, true, {"1", "2"}},
  };
  for (const kind_case& c : cases) {
    SCOPED_TRACE(c.name);
    tag_column merged = by_slots(c.values, c.cuts);
    EXPECT_EQ(merged.kind(), c.kind);
    EXPECT_EQ(merged.count(), c.values.size());
    if (c.kind == tag_kind::integer) EXPECT_EQ(merged.fits_int(), c.fits_int);
    // The written list pins the values themselves; the comparison after it pins the slot property,
    // which two equally wrong columns could satisfy alone.
    EXPECT_EQ(shown(merged), c.expected);
    EXPECT_EQ(shown(merged), shown(sequential(c.values)));
  }
}

TEST(TagColumn, AnyCutIntoSlotsEqualsOneColumn) {
  // The fixed seed makes a failing trial number reproducible.
  std::mt19937 rng(17);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<tag_value> values;
    const int n = 1 + int(rng() % 20);
    for (int i = 0; i < n; ++i) {
      // Out of ten draws, three are missing, one is a string, one a real, one an integer too large
      // for an int, and four are integers from -1000 to 1000. Strings stay rare enough that some
      // columns remain numeric.
      switch (rng() % 10) {
        case 0: case 1: case 2: values.push_back(missing()); break;
        case 3: values.push_back(text("t" + std::to_string(i))); break;
        case 4: values.push_back(real(i + 0.25)); break;
        case 5: values.push_back(integer(3e9, false)); break;
        // The cast to int comes before the subtraction because rng() is unsigned: 5 - 1000 would
        // wrap to a huge positive number.
        default: values.push_back(integer(double(int(rng() % 2001) - 1000)));
      }
    }
    // Positions are visited in rising order, as by_slots needs. Cuts at 0 and at values.size() are
    // possible and give an empty first or last slot.
    std::vector<size_t> cuts;
    for (size_t at = 0; at <= values.size(); ++at)
      if (rng() % 3 == 0) cuts.push_back(at);
    const tag_column one = sequential(values);
    const tag_column merged = by_slots(values, cuts);
    ASSERT_EQ(merged.kind(), one.kind()) << "trial " << trial;
    // fits_int only matters while the column is numeric.
    if (one.kind() != tag_kind::string)
      ASSERT_EQ(merged.fits_int(), one.fits_int()) << "trial " << trial;
    ASSERT_EQ(shown(merged), shown(one)) << "trial " << trial;
  }
}

// A view of one encoded record, as the reader would make it.
struct record_view {
  // Declared before view because view is built from a pointer into these bytes; they must not be
  // resized or moved while view is in use.
  fixture::bytes bytes;
  bam_record view;
  explicit record_view(const fixture::record& r) : bytes(fixture::encode(r)) {
    bam_core core;
    // The first 4 bytes are the record's block size, so the core starts at offset 4. Copying it
    // out avoids any alignment demand on the buffer.
    std::memcpy(&core, bytes.data() + 4, sizeof core);
    view = bam_record(&bytes[0], uint32_t(record_minimum_length(core)), nullptr);
  }
};

fixture::bytes tag_f(const std::string& tag, float v) {
  fixture::bytes b = tag + "f";
  b.append(reinterpret_cast<const char*>(&v), 4);
  return b;
}
// The count is written as given, independent of v.size(), so that a case can claim 1000 elements
// and hold one.
fixture::bytes tag_bf(const std::string& tag, const std::vector<float>& v, int32_t count) {
  fixture::bytes b = tag + "Bf";
  fixture::put_i32(b, count);
  for (float x : v) b.append(reinterpret_cast<const char*>(&x), 4);
  return b;
}

TEST(TagValue, EveryTypeAndValuesPastTheRecordEnd) {
  using fixture::bytes;
  bytes c_minus = "XcC";  // type letter c, value -5
  // Byte 2, after the two tag letters, is the type letter. It makes the difference between signed
  // and unsigned: the value byte 0xFB is -5 as c and 251 as C.
  c_minus[2] = 'c';
  c_minus.push_back(char(-5));
  bytes big_i = "XI";
  big_i += "I";
  // Above 2147483647, so a reader that took it as signed would give -1294967296.
  fixture::put_u32(big_i, 3000000000u);
  struct tag_case {
    const char* name;
    bytes tags;
    std::string tag;
    tag_value::type what;
    std::string shown;  // number in decimal, or the text
  };
  // Two outcomes are easy to confuse. A value cut off by the record's end is missing, while an A
  // of code 0 and a B with a negative count are strings holding the sentinel. Array floats keep
  // the digits they need: six digits would turn 123456.79 into 123457.
  const std::vector<tag_case> cases = {
      {"c", c_minus, "Xc", tag_value::type::number, "-5"},
      {"I above 2^31 - 1", big_i, "XI", tag_value::type::number, "3000000000"},
      {"f", tag_f("XF", 0.5f), "XF", tag_value::type::number, "0.5"},
      {"A", bytes("XAAq"), "XA", tag_value::type::string, "q"},
      {"A of code 0", bytes("XAA") + '\0', "XA", tag_value::type::string, tag_na_sentinel},
      {"empty Z", fixture::tag_z("XZ", ""), "XZ", tag_value::type::string, ""},
      {"B:f", tag_bf("XB", {0.5f, 2.0f}, 2), "XB", tag_value::type::string, "0.5,2"},
      {"empty B", tag_bf("XB", {}, 0), "XB", tag_value::type::string, ""},
      {"B:I", fixture::tag_b_u32("XB", {1, 3000000000u}), "XB", tag_value::type::string,
       "1,3000000000"},
      {"B:f with more than 6 digits", tag_bf("XB", {0.1f, 123456.79f}, 2), "XB",
       tag_value::type::string, "0.1,123456.79"},
      {"H", bytes("XHH1AE3") + '\0', "XH", tag_value::type::string, "1AE3"},
      {"tag after an H", bytes("XHH1AE3") + '\0' + fixture::tag_i("NM", 4), "NM",
       tag_value::type::number, "4"},
      {"absent", fixture::tag_i("NM", 1), "MD", tag_value::type::missing, ""},
      // Values that would be read past the record's end are missing.
      {"i cut short", bytes("XIi\1\2"), "XI", tag_value::type::missing, ""},
      {"Z without its NUL", bytes("XZZabc"), "XZ", tag_value::type::missing, ""},
      {"B claiming more elements than it holds", tag_bf("XB", {1.0f}, 1000), "XB",
       tag_value::type::missing, ""},
      {"B claiming a negative count", tag_bf("XB", {}, -1), "XB",
       tag_value::type::string, tag_na_sentinel},
  };
  for (const tag_case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::record r;
    r.tags = c.tags;
    record_view rv(r);
    // A damaged tag must not make the whole record invalid; only the tag's own value is affected.
    ASSERT_TRUE(rv.view.valid());
    tag_value value;
    read_tag_value(rv.view, c.tag, value);
    EXPECT_EQ(value.what, c.what);
    // The one-walk reader of several tags gives the same values, the tag
    // asked for twice and beside one that is absent.
    {
      // A separate view, so that nothing the first read left behind in rv can help this one.
      record_view fresh(r);
      std::vector<tag_value> values;
      // No case stores ZQ, so the first result must be missing, and the results must follow the
      // order of the request.
      read_tag_values(fresh.view, {"ZQ", c.tag, c.tag}, values);
      ASSERT_EQ(values.size(), 3u);
      EXPECT_EQ(values[0].what, tag_value::type::missing);
      for (size_t k = 1; k < 3; ++k) {
        EXPECT_EQ(values[k].what, value.what);
        if (value.what == tag_value::type::string) EXPECT_EQ(values[k].text, value.text);
        if (value.what == tag_value::type::number) {
          EXPECT_EQ(values[k].number, value.number);
          EXPECT_EQ(values[k].is_integer, value.is_integer);
          EXPECT_EQ(values[k].fits, value.fits);
        }
      }
    }
    if (c.what == tag_value::type::number) {
      std::string s;
      format_tag_number(value.number, value.is_integer, s);
      EXPECT_EQ(s, c.shown);
    } else if (c.what == tag_value::type::string) {
      EXPECT_EQ(value.text, c.shown);
    }
  }
}

TEST(TagValue, OneWalkEqualsTheIndexOnRecordsWithManyTags) {
  using fixture::bytes;
  // Several tags, one stored twice, and a record whose last tag is cut
  // short: every requested tag must read as through the view's index.
  bytes twice = fixture::tag_i("NM", 4) + fixture::tag_z("MD", "10A5") + fixture::tag_i("NM", 9);
  bytes cut = fixture::tag_i("NM", 1) + bytes("XIi\1");
  bytes array_first = fixture::tag_b_u32("ZB", {7, 8}) + tag_f("ZF", 2.5f) + bytes("XAAx");
  const std::vector<std::string> asked = {"NM", "MD", "XI", "ZB", "ZF", "XA", "RG"};
  for (const bytes& tags : {twice, cut, array_first, bytes()}) {
    fixture::record r;
    r.tags = tags;
    // One view per reader, so neither depends on state left by the other.
    record_view walk(r), index(r);
    std::vector<tag_value> values;
    read_tag_values(walk.view, asked, values);
    for (size_t t = 0; t < asked.size(); ++t) {
      SCOPED_TRACE(asked[t]);
      tag_value one;
      read_tag_value(index.view, asked[t], one);
      EXPECT_EQ(values[t].what, one.what);
      // When the value is not a string the text is compared with itself, so its content does not
      // matter then.
      EXPECT_EQ(values[t].text, one.what == tag_value::type::string ? one.text : values[t].text);
      if (one.what == tag_value::type::number) EXPECT_EQ(values[t].number, one.number);
    }
  }
}

TEST(SeqQual, DirectAndCompactBytesOfOddAndEmptySequences) {
  fixture::record r;
  r.seq = "=ACGTN=";  // odd length, "=" at both ends
  record_view rv(r);
  string_pool direct, quality, compact_seq, compact_qual;
  append_direct_seq(direct, rv.view);
  append_direct_qual(quality, rv.view);
  append_compact_seq(compact_seq, rv.view);
  append_compact_qual(compact_qual, rv.view);
  // Bases keep their BAM codes (A 1, C 2, G 4, T 8, N 15), except "=", whose code 0 is written as
  // 16 so that no byte is zero.
  EXPECT_EQ(std::string(direct.entry(0), direct.length(0)),
            std::string({16, 1, 2, 4, 8, 15, 16}));
  EXPECT_EQ(std::string(quality.entry(0), quality.length(0)), std::string(7, char(30 + 33)));
  // Two bases share a byte, so 7 bases take 4 bytes, the last one half used.
  ASSERT_EQ(compact_seq.length(0), 4u);
  std::string decoded;
  ASSERT_TRUE(decode_compact_seq(reinterpret_cast<const uint8_t*>(compact_seq.entry(0)), 4, 7,
                                 decoded));
  EXPECT_EQ(decoded, "=ACGTN=");
  // Three bytes hold at most 6 bases, too few for 7, so decoding must refuse.
  EXPECT_FALSE(decode_compact_seq(reinterpret_cast<const uint8_t*>(compact_seq.entry(0)), 3, 7,
                                  decoded));
  // Extra bytes are ignored.
  ASSERT_TRUE(decode_compact_seq(reinterpret_cast<const uint8_t*>(compact_seq.entry(0)), 4, 3,
                                 decoded));
  EXPECT_EQ(decoded, "=AC");

  fixture::record empty;
  empty.seq = "";
  // The CIGAR is cleared as well, so that no operation claims bases the sequence lacks.
  empty.cigar = {};
  record_view ev(empty);
  // Appended to the same pools as before, which makes the empty record entry 1 and shows that it
  // still takes an entry.
  append_compact_seq(compact_seq, ev.view);
  append_direct_seq(direct, ev.view);
  EXPECT_EQ(compact_seq.length(1), 0u);
  EXPECT_EQ(direct.length(1), 0u);
}

TEST(SeqQual, QualityDecoding) {
  std::string out;
  const uint8_t absent[] = {255, 255, 255};
  decode_compact_qual(absent, 3, out);
  EXPECT_EQ(out, "*");
  // Only a run made up wholly of 255 reads as "*". Beside real qualities, 255 becomes "!" just
  // like 0, and 40 becomes character 73, "I".
  const uint8_t mixed[] = {255, 0, 40};
  decode_compact_qual(mixed, 3, out);
  EXPECT_EQ(out, "!!I");
  // Length 0 gives an empty string, not "*", and replaces the text left in out by the previous
  // call.
  decode_compact_qual(mixed, 0, out);
  EXPECT_EQ(out, "");
}

TEST(SeqQual, StringSetGroupsStayUnderTheLimit) {
  string_pool pool;
  for (const char* s : {"aaaa", "", "bbb", "cc", "dddd", "e"}) pool.append(s, std::strlen(s));
  const string_set_layout one = lay_out_string_set(pool);
  EXPECT_TRUE(one.groups.empty());
  // Starts count from 1, and an empty string takes the start of the string after it: both are 5
  // here.
  EXPECT_EQ(one.starts, (std::vector<int32_t>{1, 5, 5, 8, 10, 14}));
  EXPECT_EQ(one.widths, (std::vector<int32_t>{4, 0, 3, 2, 4, 1}));

  // With a limit of 6, "aaaa" and "" use 4 bytes and "bbb" would make 7, so a group opens at byte
  // 4. "bbb" and "cc" use 5, and "dddd" opens the next at byte 9. Strings are never divided
  // between groups.
  const string_set_layout split = lay_out_string_set(pool, 6);
  EXPECT_EQ(split.groups, (std::vector<int32_t>{1, 1, 2, 2, 3, 3}));
  EXPECT_EQ(split.group_base, (std::vector<uint64_t>{0, 4, 9}));
  // Starts begin again at 1 in each group, while group_base counts from 0. A string's offset in
  // the pool is base + start - 1: for "e", 9 + 5 - 1 = 13.
  EXPECT_EQ(split.starts, (std::vector<int32_t>{1, 5, 1, 4, 1, 5}));
  EXPECT_EQ(split.widths, one.widths);
  for (size_t g = 0; g < split.group_base.size(); ++g) {
    // The last group has no successor, so it ends at the pool's 14 bytes; the groups hold 4, 5 and
    // 5.
    const uint64_t end = g + 1 < split.group_base.size() ? split.group_base[g + 1] : pool.byte_count();
    EXPECT_LE(end - split.group_base[g], 6u);
  }
}

}  // namespace
