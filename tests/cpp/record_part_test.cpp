// The records a part of a split call owns: every record belongs to exactly
// one of a file's parts, under the start rule and under the pair rule, and
// the parts of a scan add up to the whole file.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "bam_fixture.h"
#include "counting/part_mates.h"
#include "regions/record_part.h"
#include "summaries/summaries.h"

namespace {

constexpr int64_t everything = int64_t(1) << 31;

bam_core core_at(int32_t ref, int32_t pos, int32_t next_ref, int32_t next_pos,
                 uint16_t flag = flag_paired) {
  bam_core core{};
  core.refID = ref;
  core.pos = pos;
  core.next_refID = next_ref;
  core.next_pos = next_pos;
  core.flag = flag;
  return core;
}

// Three parts of two references: chr0 [0, 1000), chr0 [1000, end) with
// chr1, and the unplaced records in the last.
std::vector<record_part> three_parts() {
  return {record_part({{0, 0, 1000}}, false, 2),
          record_part({{0, 1000, everything}, {1, 0, everything}}, false, 2),
          record_part({}, true, 2)};
}

int owners(const std::vector<record_part>& parts, const bam_core& core) {
  int n = 0;
  for (const record_part& part : parts) n += part.owns(core);
  return n;
}

TEST(RecordPart, EveryRecordBelongsToOnePartByWhereItStarts) {
  const std::vector<record_part> parts = three_parts();
  for (const bam_core& core :
       {core_at(0, 0, 0, 0), core_at(0, 999, 1, 5), core_at(0, 1000, 0, 5),
        core_at(0, -1, -1, -1), core_at(1, 2000000000, 0, 0), core_at(-1, -1, -1, -1),
        core_at(7, 10, 0, 0)}) {
    EXPECT_EQ(owners(parts, core), 1) << core.refID << ":" << core.pos;
  }
  EXPECT_TRUE(parts[0].owns(core_at(0, 999, 1, 5)));
  EXPECT_TRUE(parts[1].owns(core_at(0, 1000, 0, 5)));
  // A reference outside the header sorts with the unplaced records.
  EXPECT_TRUE(parts[2].owns(core_at(7, 10, 0, 0)));
}

TEST(RecordPart, TheSecondPassTakesTheMatesBeyondAPartWhosePairStartsInIt) {
  record_part beyond = three_parts()[0];
  beyond.rule = part_rule::mates_beyond;
  EXPECT_TRUE(beyond.owns(core_at(1, 10, 0, 900)));
  // Not the part's own records, not a pair that starts elsewhere, not a
  // record that is not paired.
  EXPECT_FALSE(beyond.owns(core_at(0, 900, 1, 10)));
  EXPECT_FALSE(beyond.owns(core_at(1, 10, 0, 1500)));
  EXPECT_FALSE(beyond.owns(core_at(1, 10, 0, 900, 0)));
  // An unplaced record named by a mate of the part.
  EXPECT_TRUE(beyond.owns(core_at(-1, -1, 0, 900)));
}

TEST(PartMates, DeferredRecordsAreAloneUnlessTheirEarlierMateNamesThem) {
  record_part part({{0, 1000, 2000}}, false, 1);
  part_mates mates(part, 2);
  // At 1500, one record whose mate at 500 names it, one whose mate does not.
  const bam_core named = core_at(0, 1500, 0, 500), lone = core_at(0, 1600, 0, 600);
  EXPECT_FALSE(mates.takes(0, named));
  EXPECT_FALSE(mates.takes(1, lone));
  // A record with its mate beyond the part, and one that is not paired.
  EXPECT_TRUE(mates.takes(0, core_at(0, 1200, 0, 2500)));
  EXPECT_TRUE(mates.takes(0, core_at(0, 1200, 0, 0, 0)));
  mates.end_first_pass();
  ASSERT_TRUE(mates.any_beyond());
  EXPECT_EQ(mates.beyond_positions().windows().size(), 1u);
  EXPECT_EQ(mates.check_positions().windows().size(), 2u);
  mates.current = part_mates::pass::check;
  mates.found(0, core_at(0, 500, 0, 1500));
  mates.found(1, core_at(0, 600, 0, 1700));  // names another position
  mates.end_check_pass();
  ASSERT_TRUE(mates.any_lone());
  mates.current = part_mates::pass::lone;
  EXPECT_TRUE(mates.takes(0, lone));
  EXPECT_FALSE(mates.takes(0, named));
  EXPECT_FALSE(mates.takes(0, core_at(0, 1200, 0, 0, 0)));
}

// The parts of a scan: the MAPQ histograms of the parts add up to that of
// the whole file, at any thread count.
TEST(RecordPart, TheHistogramsOfAScansPartsAddUpToTheWhole) {
  const std::vector<fixture::reference> refs = {{"chr1", 3000}, {"chr2", 800}};
  std::mt19937 rng(3);
  std::vector<fixture::record> records;
  for (int i = 0; i < 3000; ++i) {
    fixture::record r;
    r.name = "q" + std::to_string(i);
    r.ref_id = i % 50 == 0 ? -1 : int32_t(rng() % 2);
    r.pos = r.ref_id < 0 ? -1 : int32_t(rng() % 700);
    r.mapq = uint8_t(rng() % 60);
    r.cigar = {{'M', 10}};
    records.push_back(r);
  }
  fixture::bytes stream = fixture::header(refs);
  for (const fixture::record& r : records) stream += fixture::encode(r);
  const std::string path = fixture::bam_file("record_part", stream, 2000);
  for (int threads : {1, 4}) {
    call_status status;
    const scan_request whole{path, threads, {0, 0, 0}, {}};
    const mapq_histogram all = mapq_distribution(whole, status);
    std::map<int, uint64_t> expected, added;
    for (size_t i = 0; i < all.mapq.size(); ++i) expected[all.mapq[i]] = all.count[i];
    for (const record_part& part :
         {record_part({{0, 0, 333}}, false, 2), record_part({{0, 333, everything}}, false, 2),
          record_part({{1, 0, everything}}, true, 2)}) {
      scan_request request = whole;
      request.part = &part;
      const mapq_histogram got = mapq_distribution(request, status);
      ASSERT_TRUE(status.ok()) << status.failure;
      for (size_t i = 0; i < got.mapq.size(); ++i) added[got.mapq[i]] += got.count[i];
    }
    EXPECT_EQ(added, expected) << "threads " << threads;
  }
}

}  // namespace
