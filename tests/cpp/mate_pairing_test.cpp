// Mate pairing on columns built here: enough records for the sort to run
// on several threads, many pairs tied on their first mate's start.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <tuple>

#include "alignments/mate_pairing.h"

namespace {

struct test_record {
  int32_t start;
  int32_t mate_start;
  uint16_t flag;
  std::string name;
};

// `n_pairs` proper pairs on reference 0. Groups of eight pairs share their
// first mate's start; within a group the last mates lie at two starts, so
// pairs tie on the position of their later mate too. Records at one start
// come in a shuffled order, as a sorter may leave them.
alignment_columns paired_columns(int n_pairs, std::vector<test_record>& records) {
  std::mt19937 rng(5);
  std::vector<int> names(static_cast<size_t>(n_pairs));
  std::iota(names.begin(), names.end(), 0);
  std::shuffle(names.begin(), names.end(), rng);
  const uint16_t first_flag = 0x1 | 0x2 | 0x20 | 0x40, last_flag = 0x1 | 0x2 | 0x10 | 0x80;
  records.clear();
  for (int p = 0; p < n_pairs; ++p) {
    const int32_t start = 1 + (p / 8) * 3;
    const int32_t mate = start + 40 + (p % 2) * 3;
    const std::string name = "r" + std::to_string(names[size_t(p)]);
    records.push_back({start, mate, first_flag, name});
    records.push_back({mate, start, last_flag, name});
  }
  std::shuffle(records.begin(), records.end(), rng);
  std::stable_sort(records.begin(), records.end(),
                   [](const test_record& a, const test_record& b) { return a.start < b.start; });
  alignment_columns c;
  for (const test_record& r : records) {
    c.start.push_back(r.start);
    c.seqnames.append(1);
    c.strand.append((r.flag & 0x10) ? 2 : 1);
    c.qname.append(r.name.data(), r.name.size());
    c.flag.push_back(r.flag);
    c.mrnm.push_back(0);
    c.mpos.push_back(r.mate_start);
  }
  c.records = records.size();
  return c;
}

TEST(MatePairing, SameOrderAtEveryThreadCountAndTiesByLaterMateThenName) {
  std::vector<test_record> records;
  const int n_pairs = 40000;  // 80,000 records: the name sort runs in parallel
  const alignment_columns c = paired_columns(n_pairs, records);
  const mate_pairs one = pair_mates(c, 1);
  ASSERT_EQ(one.first.size(), size_t(n_pairs));
  EXPECT_TRUE(one.ambiguous.empty());
  for (unsigned threads : {2u, 3u, 8u}) {
    const mate_pairs several = pair_mates(c, threads);
    EXPECT_EQ(several.first, one.first) << threads;
    EXPECT_EQ(several.last, one.last) << threads;
  }

  // The order written out: first mate's start, then the start of the mate
  // later in the file (the records are sorted by start, so each start is
  // one run), then name, then the later mate's place.
  std::vector<std::tuple<int32_t, int32_t, std::string, int32_t>> expected, got;
  for (size_t k = 0; k < one.first.size(); ++k) {
    const test_record& first = records[size_t(one.first[k])];
    const test_record& last = records[size_t(one.last[k])];
    ASSERT_EQ(first.name, last.name);
    ASSERT_TRUE(first.flag & 0x40);
    const int32_t later = std::max(one.first[k], one.last[k]);
    got.emplace_back(first.start, records[size_t(later)].start, first.name, later);
  }
  expected = got;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

// Columns of records in the given file order: 'A' a first mate at 100
// whose mate is at 300, 'B' that mate; all named "r".
alignment_columns repeated_columns(const std::string& order) {
  alignment_columns c;
  for (char kind : order) {
    const bool first = kind == 'A';
    c.start.push_back(first ? 100 : 300);
    c.seqnames.append(1);
    c.strand.append(1);
    c.qname.append("r", 1);
    c.flag.push_back(first ? 0x43 : 0x83);
    c.mrnm.push_back(0);
    c.mpos.push_back(first ? 300 : 100);
  }
  c.records = order.size();
  return c;
}

TEST(MatePairing, RepeatedPairsPairByAlternateRunsOfTheFile) {
  struct repeat_case {
    std::string order;
    std::vector<int32_t> first, last, ambiguous;
  };
  const std::vector<repeat_case> cases = {
      {"ABABAB", {0, 2, 4}, {1, 3, 5}, {}},
      {"AAABBB", {}, {}, {0, 1, 2, 3, 4, 5}},
      {"BABA", {1, 3}, {0, 2}, {}},
      {"ABABA", {0, 2}, {1, 3}, {}},          // the last A is unmated
      {"AABABB", {}, {}, {0, 1, 2, 3, 4, 5}},  // runs AA|B and A|BB
      {"ABBABA", {3}, {4}, {0, 1, 2}},
  };
  for (const repeat_case& k : cases) {
    const alignment_columns c = repeated_columns(k.order);
    for (unsigned threads : {1u, 4u}) {
      const mate_pairs pairs = pair_mates(c, threads);
      EXPECT_EQ(pairs.first, k.first) << k.order;
      EXPECT_EQ(pairs.last, k.last) << k.order;
      EXPECT_EQ(pairs.ambiguous, k.ambiguous) << k.order;
    }
  }
}

}  // namespace
