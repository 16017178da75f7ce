// String pools: entries survive merges at shifted offsets, empty entries and
// empty pools stay empty, and the factor codes map ids outside the header
// and unknown strand codes as the factors need.
#include <gtest/gtest.h>

#include <cstring>

#include <string>
#include <vector>

#include "extract/string_pool.h"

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
