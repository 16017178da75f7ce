// The walk along the regions and the search of the sorted regions against a
// plain scan, for records in position order, in any order, and moving
// between two references.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "regions/region_sweep.h"

namespace {

std::vector<sweep_region> random_regions(std::mt19937& rng, int n, int32_t length) {
  std::vector<sweep_region> regions;
  for (int i = 0; i < n; ++i) {
    // Mostly short regions, some long ones that later records still reach,
    // and duplicates.
    const int32_t start = 1 + int32_t(rng() % uint32_t(length));
    const int32_t width = i % 40 == 0 ? int32_t(rng() % 20000) : int32_t(rng() % 300);
    regions.push_back({start, start + width, i});
    if (i % 25 == 0) regions.push_back({start, start + width, i});
  }
  return regions;
}

std::map<int32_t, int> scan(const std::vector<sweep_region>& regions, int64_t start, int64_t end) {
  std::map<int32_t, int> hits;
  for (const sweep_region& r : regions)
    if (r.start <= end && r.end >= start) ++hits[r.id];
  return hits;
}

struct query {
  int ref;
  int64_t start, end;
};

void expect_like_scan(const std::vector<query>& queries,
                      const std::vector<std::vector<sweep_region>>& regions) {
  std::vector<sorted_regions> sorted;
  for (const auto& r : regions) sorted.emplace_back(r);
  region_sweep sweep;
  for (const query& q : queries) {
    const std::map<int32_t, int> expected = scan(regions[q.ref], q.start, q.end);
    std::map<int32_t, int> found, searched;
    auto search = [&](int64_t start, int64_t end, auto&& visit) {
      sorted[q.ref].search(start, end, visit);
    };
    sweep.for_each_overlap(sorted[q.ref], q.start, q.end, search,
                           [&](int32_t id) { ++found[id]; });
    ASSERT_EQ(found, expected) << "ref " << q.ref << " " << q.start << "-" << q.end;
    sorted[q.ref].search(q.start, q.end, [&](const sweep_region& r) { ++searched[r.id]; });
    ASSERT_EQ(searched, expected) << "search, ref " << q.ref << " " << q.start << "-" << q.end;
  }
}

TEST(RegionSweep, FindsWhatAPlainScanFindsInAnyOrderOfRecords) {
  std::mt19937 rng(7);
  const std::vector<std::vector<sweep_region>> regions = {random_regions(rng, 600, 100000),
                                                          random_regions(rng, 50, 20000)};
  std::vector<query> queries;
  for (int i = 0; i < 6000; ++i) {
    const int ref = i % 97 < 10 ? 1 : 0;
    const int64_t start = 1 + int64_t(rng() % (ref ? 21000 : 101000));
    queries.push_back({ref, start, start + int64_t(rng() % (i % 13 == 0 ? 3000 : 150))});
  }
  std::vector<query> sorted = queries;
  std::stable_sort(sorted.begin(), sorted.end(), [](const query& a, const query& b) {
    return a.ref != b.ref ? a.ref < b.ref : a.start < b.start;
  });
  expect_like_scan(sorted, regions);
  // Mostly sorted, with steps back now and then.
  std::vector<query> stepping = sorted;
  for (size_t i = 0; i + 5 < stepping.size(); i += 37) std::swap(stepping[i], stepping[i + 5]);
  expect_like_scan(stepping, regions);
  // Unsorted: the walk gives up and searches, with the same results.
  expect_like_scan(queries, regions);
}

}  // namespace
