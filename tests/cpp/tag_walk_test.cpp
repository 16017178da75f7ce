// The one tag walk: tags after a hex (H) tag are read by the record view's
// accessors and by the tag columns of the record table and the alignments
// (read_tag_values), wherever the H tag stands among B arrays and Z text.
#include <gtest/gtest.h>

#include "bam_fixture.h"
#include "extract/tag_columns.h"
#include "reader/records/record_view.h"
#include "reader/records/tag_walk.h"

namespace {

// The view is handed pointers into both members, so a placed_record has to outlive the view made
// from it and must not be moved while that view is in use.
struct placed_record {
  fixture::bytes bytes;
  std::string messages;
  bam_record view() {
    // The core starts 4 bytes in, after the field holding the record's length; the minimum length
    // given to the view is computed from this core.
    const bam_core& core = *reinterpret_cast<const bam_core*>(bytes.data() + 4);
    return bam_record(&bytes[0], uint32_t(record_minimum_length(core)), &messages);
  }
};

// Tags are taken as raw bytes, so a damaged area can be passed as easily as a sound one. The
// messages start empty, so any text found there later came from the view.
placed_record with_tags(const fixture::bytes& tags) {
  fixture::record r;
  r.tags = tags;
  return placed_record{fixture::encode(r), ""};
}

TEST(TagWalk, TagsAroundAHexTagAreReadWhereverItStands) {
  // Six digits and a NUL: tag_length counts the NUL and gives 7, while read_tag_values must give
  // the text without it.
  const fixture::bytes hex = "XHH" + std::string("1AE901") + '\0';
  const fixture::bytes array = fixture::tag_b_u32("XB", {4, 5});
  const fixture::bytes text = fixture::tag_z("XZ", "text");
  const fixture::bytes nm = fixture::tag_i("NM", 7);
  struct layout {
    const char* what;
    fixture::bytes tags;
  };
  const std::vector<layout> layouts = {
      {"H first", hex + nm + array + text},
      {"H in the middle", array + nm + hex + text},
      {"H between B and Z", nm + array + hex + text},
      {"H last", text + array + nm + hex},
      {"two H tags", hex + array + "XIH" + std::string("FF") + '\0' + nm + text},
  };
  // No layout stores its tags in this order, so values[k] can only be right if it follows the
  // wanted list and not the record.
  const std::vector<std::string> wanted = {"NM", "XZ", "XB", "XH"};
  for (const layout& l : layouts) {
    placed_record record = with_tags(l.tags);
    bam_record view = record.view();
    EXPECT_EQ(view.tag_i("NM"), 7) << l.what;
    EXPECT_EQ(view.tag_type("XZ"), 'Z') << l.what;
    EXPECT_EQ(view.tag_type("XH"), 'H') << l.what;
    EXPECT_EQ(view.tag_length("XH"), 7u) << l.what;
    std::vector<uint32_t> elements;
    EXPECT_EQ(view.tag_B("XB", elements), 2) << l.what;

    std::vector<tag_value> values;
    read_tag_values(view, wanted, values);
    // Stops the test on a wrong size, before the fixed indices below could read past the end.
    ASSERT_EQ(values.size(), wanted.size());
    EXPECT_EQ(values[0].what, tag_value::type::number) << l.what;
    EXPECT_EQ(values[0].number, 7) << l.what;
    EXPECT_EQ(values[1].text, "text") << l.what;
    EXPECT_EQ(values[2].text, "4,5") << l.what;
    EXPECT_EQ(values[3].text, "1AE901") << l.what;
    EXPECT_EQ(record.messages, "") << l.what;
  }
}

TEST(TagWalk, ADamagedTagAreaEndsTheWalkInsideTheRecord) {
  struct damage {
    const char* what;
    fixture::bytes tags;
    tag_walk_end end;
    // Counts the callback's calls. A tag that is cut short is not handed to the callback, but one
    // of unknown type, or an array of unknown element type, is handed over before the walk stops
    // on it. With NM in front, that gives 1 and 2.
    size_t tags_seen;
  };
  const fixture::bytes nm = fixture::tag_i("NM", 1);
  const std::vector<damage> cases = {
      {"an H tag without its NUL", nm + "XHH1AE9", tag_walk_end::cut_short, 1},
      {"a value cut by the record's end", nm + "XIi" + std::string(2, '\1'), tag_walk_end::cut_short, 1},
      {"an array longer than the record", fixture::tag_b_u32("XB", {1, 2}, 1000), tag_walk_end::cut_short, 0},
      {"an array of an unknown element type", nm + "XBBq" + std::string(4, '\0'),
       tag_walk_end::unsteppable_array, 2},
      {"a tag of an unknown type", nm + "XYq" + std::string(4, 'a'), tag_walk_end::unknown_type, 2},
      {"stray bytes", nm + "XY", tag_walk_end::cut_short, 1},
  };
  for (const damage& d : cases) {
    placed_record record = with_tags(d.tags);
    bam_record view = record.view();
    size_t seen = 0;
    const tag_walk_end end = walk_tags(view.record, view.first_tag_offset(),
                                       uint64_t(view.block_size) + 4, [&](const tag_entry& e) {
                                         // The two name bytes and the type byte must lie inside
                                         // the record before the callback may look at them.
                                         EXPECT_LE(e.pos + 3, view.block_size + 4) << d.what;
                                         ++seen;
                                         return true;
                                       });
    EXPECT_EQ(end, d.end) << d.what;
    EXPECT_EQ(seen, d.tags_seen) << d.what;
    // NM stands ahead of the damage and must still be found. The oversized array is the one case
    // without NM: no tag is seen and the accessor gives 0.
    EXPECT_EQ(view.tag_i("NM"), d.tags_seen ? 1 : 0) << d.what;
  }
  // The unknown type is reported once per record, however often it is asked.
  placed_record unknown = with_tags(nm + "XYq" + std::string(4, 'a'));
  bam_record view = unknown.view();
  view.has_tag("ZZ");
  view.has_tag("XY");
  // The whole string is compared, so a second copy of the message would fail here.
  EXPECT_EQ(unknown.messages, "Tag error - type qfor tagXYnot defined\n");
}

TEST(TagWalk, IntegerTagsAreReadAtTheirStoredWidthAndSign) {
  struct stored {
    fixture::bytes tag;
    bool integer;
    int64_t value;
  };
  // Values are little-endian: the bytes fe ff are 0xfffe, which is -2 as type s and 65534 as type
  // S.
  const std::vector<stored> cases = {
      {fixture::bytes("XVc") + '\xfe', true, -2},
      {fixture::bytes("XVC") + '\xfe', true, 254},
      {fixture::bytes("XVs") + '\xfe' + '\xff', true, -2},
      {fixture::bytes("XVS") + '\xfe' + '\xff', true, 65534},
      {fixture::tag_i("XV", -70000), true, -70000},
      {fixture::bytes("XVI") + '\xfe' + '\xff' + '\xff' + '\xff', true, 4294967294},
      {fixture::bytes("XVA") + 'x', false, 0},
      {fixture::bytes("XVf") + std::string(4, '\0'), false, 0},
      {fixture::tag_z("XV", "12"), false, 0},
  };
  for (const stored& c : cases) {
    placed_record record = with_tags(fixture::tag_z("RG", "a") + c.tag);
    bam_record view = record.view();
    int64_t value = 0;
    // The last three cases expect integer to be false, which is also its starting value; seen
    // proves that the walk reached the tag at all.
    bool integer = false, seen = false;
    walk_tags(view.record, view.first_tag_offset(), uint64_t(view.block_size) + 4,
              [&](const tag_entry& e) {
                // Steps over the RG tag in front, so the tested tag is not the first one;
                // returning false below ends the walk at it.
                if (view.record[e.pos] != 'X') return true;
                seen = true;
                integer = tag_integer(view.record, e, value);
                return false;
              });
    EXPECT_TRUE(seen) << c.tag;
    EXPECT_EQ(integer, c.integer) << c.tag;
    if (c.integer) EXPECT_EQ(value, c.value) << c.tag;
  }
}

}  // namespace
