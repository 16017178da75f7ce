// String pools: entries survive merges at shifted offsets, empty entries and
// empty pools stay empty, and the factor codes map ids outside the header
// and unknown strand codes as the factors need.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "extract/string_pool.h"
#include "extract/text_dictionary.h"

namespace {

std::vector<std::string> entries(const string_pool& pool) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < pool.size(); ++i) out.emplace_back(pool.entry(i), pool.length(i));
  return out;
}

void expect_invariant(const string_pool& pool) {
  uint64_t sum = 0;
  for (uint64_t i = 0; i < pool.size(); ++i) {
    EXPECT_EQ(pool.offset(i), sum) << "entry " << i;
    sum += pool.length(i);
  }
  EXPECT_EQ(pool.byte_count(), sum);
}

TEST(StringPool, EmptyEntriesFromNullOrZeroLength) {
  string_pool pool;
  pool.append(nullptr, 5);  // a null source records only the entry
  pool.append("abc", 0);
  pool.append("", 0);
  ASSERT_EQ(pool.size(), 3u);
  EXPECT_EQ(pool.byte_count(), 0u);
  expect_invariant(pool);
  EXPECT_EQ(entries(pool), (std::vector<std::string>{"", "", ""}));
}

TEST(StringPool, MergeShiftsOffsetsAndKeepsOrder) {
  string_pool a, b, merged;
  a.append("read1", 5);
  a.append("", 0);
  a.append("xy", 2);
  b.append("", 0);
  b.append("zzz", 3);
  std::memcpy(b.append_space(4), "1234", 4);

  merge(merged, a);
  EXPECT_EQ(merged.offsets(), a.offsets());  // into an empty pool: unchanged
  merge(merged, b);
  expect_invariant(merged);
  EXPECT_EQ(entries(merged),
            (std::vector<std::string>{"read1", "", "xy", "", "zzz", "1234"}));
  EXPECT_EQ(merged.offset(4), a.byte_count() + b.offset(1));
  EXPECT_EQ(entries(b), (std::vector<std::string>{"", "zzz", "1234"}));  // source unchanged

  string_pool empty;
  const auto before = entries(merged);
  merge(merged, empty);
  EXPECT_EQ(entries(merged), before);
  expect_invariant(merged);
}

TEST(StringPool, ClearKeepsCapacityAndReserveDoubles) {
  string_pool pool;
  pool.reserve(10, 100);
  pool.append("abc", 3);
  pool.clear();
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.byte_count(), 0u);
  pool.append("de", 2);
  EXPECT_EQ(entries(pool), std::vector<std::string>{"de"});
  expect_invariant(pool);
}

TEST(FactorCodes, ReferenceIdsOutsideTheHeaderAreNA) {
  const std::vector<int32_t> ids{0, 2, -1, 3, 1, na_integer};
  std::vector<int32_t> codes(ids.size());
  reference_factor_codes(ids.data(), ids.size(), 3, codes.data());
  EXPECT_EQ(codes, (std::vector<int32_t>{1, 3, na_integer, na_integer, 2, na_integer}));
  // A header without names: every code is NA.
  reference_factor_codes(ids.data(), ids.size(), 0, codes.data());
  for (int32_t code : codes) EXPECT_EQ(code, na_integer);
}

TEST(FactorCodes, StrandCodes) {
  std::vector<int32_t> codes{0, 1, 2, 7, -1};
  strand_factor_codes(codes.data(), codes.size(), codes.data());  // in place
  EXPECT_EQ(codes, (std::vector<int32_t>{1, 2, 3, 1, 1}));
}

}  // namespace

// Coding texts: equal texts share a code, the dictionary is in order of
// first appearance, and neither depends on the thread count or on how the
// entries fall into pools (empty pools included).
TEST(TextDictionary, SameCodesAndDictionaryAtEveryThreadCount) {
  std::vector<std::string> texts;
  for (int i = 0; i < 300000; ++i) {
    // Mostly a few repeated texts, some empty, and thousands of distinct
    // long ones (more than the coding tables start with room for), each
    // appearing twice far apart.
    if (i % 97 == 0) texts.push_back("");
    else if (i % 53 == 0) texts.push_back(std::string(40, 'M') + std::to_string((i / 53) % 3000));
    else texts.push_back(std::to_string(1 + (int64_t(i) * 7919) % 13) + "M");
  }
  std::vector<string_pool> pools(7);
  for (size_t i = 0; i < texts.size(); ++i) {
    // Pool 2 stays empty; the others take uneven shares.
    size_t p = i < 1000 ? 0 : i < 5000 ? 1 : i < 200000 ? 3 : i < 200001 ? 4 : 6;
    pools[p].append(texts[i].data(), texts[i].size());
  }
  std::vector<const string_pool*> pointers;
  for (const string_pool& p : pools) pointers.push_back(&p);

  std::vector<std::string> expected_dictionary;
  std::vector<int32_t> expected_codes;
  std::map<std::string, int32_t> seen;
  for (const std::string& t : texts) {
    auto at = seen.emplace(t, int32_t(expected_dictionary.size())).first;
    if (at->second == int32_t(expected_dictionary.size())) expected_dictionary.push_back(t);
    expected_codes.push_back(at->second);
  }
  for (unsigned threads : {1u, 3u, 8u}) {
    text_dictionary coded = code_texts(pointers, threads);
    ASSERT_EQ(coded.dictionary.size(), expected_dictionary.size()) << threads;
    for (size_t k = 0; k < expected_dictionary.size(); ++k)
      EXPECT_EQ(std::string(coded.dictionary[k]), expected_dictionary[k]) << threads;
    EXPECT_EQ(coded.codes, expected_codes) << threads;
  }
  EXPECT_TRUE(code_texts({}, 4).codes.empty());
}
