// The per-record check (record_is_sound) takes shortcuts that the check
// which says why a record is damaged (check_record) does not: strings
// scanned eight bytes at a time, the record's last bytes read as one word,
// the core's fields read where they are needed. Both must judge every record
// alike, and give a sound one the same reference span and place.
#include <gtest/gtest.h>

#include <random>

#include "bam_fixture.h"
#include "reader/records/record_check.h"

namespace {

const uint32_t lengths[] = {1000, 60};

void expect_same_verdict(const fixture::bytes& record, const std::string& what) {
  const record_check detailed = check_record(record.data(), 2);
  record_check fast;
  const bool sound = record_is_sound(record.data(), fast, lengths, 2);
  ASSERT_EQ(sound, detailed.ok()) << what << ": " << describe_record_damage(detailed);
  if (!sound) return;
  EXPECT_EQ(fast.reference_bases, detailed.reference_bases) << what;
  EXPECT_EQ(fast.long_cigar_placeholder, detailed.long_cigar_placeholder) << what;
  EXPECT_EQ(fast.beyond_reference,
            lies_beyond_reference(record.data(), detailed, lengths, 2)) << what;
}

TEST(RecordCheckAgreement, StringsOfEveryLengthAroundTheWordSize) {
  for (size_t n = 0; n <= 40; ++n) {
    const std::string value(n, 'x');
    for (const bool last : {true, false}) {
      fixture::record r;
      const fixture::bytes after = last ? fixture::bytes() : fixture::tag_i("NM", 1);
      r.tags = fixture::tag_z("RG", value) + after;
      const std::string what = "length " + std::to_string(n) + (last ? ", last" : ", then NM");
      fixture::bytes sound = fixture::encode(r);
      expect_same_verdict(sound, what);
      EXPECT_TRUE(check_record(sound.data()).ok()) << what;
      // Without its NUL the string runs to the end of the record.
      r.tags = "RGZ" + value + after;
      expect_same_verdict(fixture::encode(r), what + ", no NUL");
      // A NUL inside leaves bytes that are no whole tag (or, before NM, a
      // tag of the unknown type 'x' or a cut one).
      if (n >= 1) {
        std::string early = value;
        early[n / 2] = '\0';
        r.tags = fixture::tag_z("RG", early) + after;
        expect_same_verdict(fixture::encode(r), what + ", NUL inside");
      }
    }
  }
}

// Every byte after block_size of a few sound records changed, one at a time
// and at random: whatever the change, both checks judge alike. block_size
// is left alone, since the buffer holds only the record's own bytes.
TEST(RecordCheckAgreement, ChangedBytesAreJudgedAlike) {
  std::vector<fixture::record> records(5);
  records[0].tags = fixture::tag_i("NM", 1) + fixture::tag_i("AS", 140) +
                    fixture::tag_z("MD", "4A5") + fixture::tag_z("RG", "lane1");
  records[1].cigar = {{'S', 3}, {'M', 4}, {'I', 1}, {'D', 2}, {'N', 50}, {'M', 2}};
  records[1].tags = fixture::tag_b_u32("ZB", {1, 2, 3}) + "XAAq" +
                    fixture::tag_z("XL", std::string(30, 'y'));
  records[2].cigar = {{'S', 10}, {'N', 700}};
  records[2].tags = fixture::tag_b_u32("CG", std::vector<uint32_t>(3, fixture::cigar_word('M', 5)));
  records[3].ref_id = 1;
  records[3].pos = 55;  // over the end of the 60-base reference
  records[3].seq = "";
  records[3].tags = fixture::tag_z("XE", "");
  records[4].flag = 4;
  records[4].cigar = {};
  records[4].pos = 999;
  records[4].next_ref_id = 1;  // the last reference: one past it is damage
  std::mt19937 random(2024);
  for (size_t k = 0; k < records.size(); ++k) {
    const fixture::bytes sound = fixture::encode(records[k]);
    expect_same_verdict(sound, "record " + std::to_string(k));
    for (size_t at = 4; at < sound.size(); ++at) {
      for (const int value : {0, 1, 0x7f, 0xff, int(random() & 0xff)}) {
        fixture::bytes changed = sound;
        changed[at] = char(value);
        expect_same_verdict(changed, "record " + std::to_string(k) + ", byte " +
                                         std::to_string(at) + " = " + std::to_string(value));
      }
    }
    for (int round = 0; round < 2000; ++round) {
      fixture::bytes changed = sound;
      for (int flips = 1 + int(random() % 4); flips > 0; --flips)
        changed[4 + random() % (sound.size() - 4)] ^= char(1u << (random() % 8));
      expect_same_verdict(changed, "record " + std::to_string(k) + ", round " +
                                       std::to_string(round));
    }
  }
}

}  // namespace
