// The region lookup must pick the same region as the plain scan in argument
// order, for every kind of region list: duplicates, nesting, touching ends,
// one-base regions and coordinates at the ends of the 32-bit range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "regions/which_region_map.h"
#include "regions/which_regions.h"

namespace {

// Checks region_lookup against two plain scans of the same list, one for the first overlapping
// region and one for all of them, then checks the map helpers and the per-strand maps. The random
// tests draw lists from awkward_regions, build one lookup per list and put many records to it; the
// hand-written tests pin literal answers, so they do not depend on the scans. Regions and records
// are closed intervals counted from 1, and an answer is a position in the argument list, or -1 for
// none. Record coordinates are 64-bit, so they may lie outside the range regions can hold.
constexpr int32_t int32_max = std::numeric_limits<int32_t>::max();

// Regions on [1, span] built to hit the awkward shapes: copies of earlier
// regions, regions nested in or touching an earlier one, and plain random ones.
std::vector<which_region> awkward_regions(std::mt19937& rng, int count, int32_t span) {
  std::uniform_int_distribution<int32_t> position(1, span);
  // Added to a start, so 0 gives a one-base region. With span 40 the most is 6, a region of seven
  // bases.
  std::uniform_int_distribution<int32_t> length(0, span / 8 + 1);
  std::uniform_int_distribution<int> shape(0, 5);
  std::vector<which_region> regions;
  // Takes 64-bit ends so that the sums below cannot wrap before they are clamped. The order
  // matters: cutting end to span can put it before start, so that check comes last. With span 40,
  // start 41 and end 44, the cut gives 40 and the last check makes the region [41, 41].
  auto add = [&](int64_t start, int64_t end) {
    if (start < 1) start = 1;
    if (end > span) end = span;
    if (end < start) end = start;
    regions.push_back(which_region{int32_t(start), int32_t(end), ""});
  };
  for (int i = 0; i < count; ++i) {
    // The other shapes need an earlier region to build on, so the first is a plain random one.
    // After that about one in six is.
    if (regions.empty() || shape(rng) == 0) {
      int32_t start = position(rng);
      add(start, int64_t(start) + length(rng));
      continue;
    }
    // Drawn from the whole list so far, derived regions included, so copies of copies and deeper
    // nesting build up.
    const which_region base = regions[std::uniform_int_distribution<size_t>(0, regions.size() - 1)(rng)];
    // A second, independent draw: here 0 means a duplicate, not a plain random region.
    switch (shape(rng)) {
      case 0: add(base.start, base.end); break;                              // duplicate
      // Trims a third off each side: [10, 20] gives [13, 17]. When end - start is below 3 the
      // third rounds to 0 and the result is another duplicate.
      case 1: add(base.start + (base.end - base.start) / 3, base.end - (base.end - base.start) / 3); break;  // nested
      case 2: add(base.end, int64_t(base.end) + length(rng)); break;         // touches its end
      // The start may fall below 1 here; add raises it.
      case 3: add(int64_t(base.start) - length(rng), base.start); break;     // touches its start
      case 4: add(int64_t(base.end) + 1, int64_t(base.end) + 1 + length(rng)); break;  // adjacent
      default: add(base.start - 5, int64_t(base.end) + 5); break;          // contains it
    }
  }
  return regions;
}

void expect_same_as_scan(const std::vector<which_region>& regions, int64_t start, int64_t end) {
  region_lookup lookup(regions);
  // EXPECT, not ASSERT, so the caller's remaining records are still tried after a mismatch.
  EXPECT_EQ(lookup.first_overlap(start, end), first_overlap_by_scan(regions, start, end))
      << "record [" << start << ", " << end << "] over " << regions.size() << " regions";
}

// Every overlapping region, each once, sorted for comparison with the scan.
std::vector<int> all_overlaps(const region_lookup& lookup, int64_t start, int64_t end) {
  std::vector<int> found;
  lookup.for_each_overlap(start, end, [&](int index) { found.push_back(index); });
  // The visiting order is left open, but sorting does not remove repeats: a region reported twice
  // still fails the comparison.
  std::sort(found.begin(), found.end());
  return found;
}

TEST(RegionLookup, AgreesWithTheScanOnRandomRegionsAndRecords) {
  // A fixed seed repeats the same lists and records on each run with the same standard library, so
  // a reported trial number can be replayed.
  std::mt19937 rng(20240611);
  for (int trial = 0; trial < 400; ++trial) {
    // Odd trials crowd the regions into 200 bases, where many overlap; even ones spread them over
    // 100000, where many records meet none.
    const int32_t span = trial % 2 ? 200 : 100000;
    // Sizes run from 1 to 60, with 500 more on every seventh trial: trial 0 has 501 regions, trial
    // 119 has 560.
    const int count = 1 + trial % 60 + (trial % 7 == 0 ? 500 : 0);
    const std::vector<which_region> regions = awkward_regions(rng, count, span);
    const region_lookup lookup(regions);
    // Reaches five bases past both ends of the span, so some records lie wholly outside it.
    std::uniform_int_distribution<int64_t> position(-5, int64_t(span) + 5);
    std::uniform_int_distribution<int64_t> length(1, span / 4 + 2);
    for (int q = 0; q < 400; ++q) {
      const int64_t start = position(rng);
      // Every third record is a single base. Both ends count, hence the - 1: start 10 and length 4
      // give [10, 13].
      const int64_t end = start + (q % 3 == 0 ? 0 : length(rng) - 1);
      ASSERT_EQ(lookup.first_overlap(start, end), first_overlap_by_scan(regions, start, end))
          << "trial " << trial << ", record [" << start << ", " << end << "]";
    }
    // records starting or ending on every region boundary
    for (const which_region& r : regions) {
      // Both sides of each boundary, where a strict comparison in place of an inclusive one would
      // show. For [10, 20] the edges are 9, 10, 20 and 21.
      for (int64_t edge : {int64_t(r.start) - 1, int64_t(r.start), int64_t(r.end), int64_t(r.end) + 1}) {
        ASSERT_EQ(lookup.first_overlap(edge, edge), first_overlap_by_scan(regions, edge, edge));
        ASSERT_EQ(lookup.first_overlap(edge, edge + 3),
                  first_overlap_by_scan(regions, edge, edge + 3));
        ASSERT_EQ(lookup.first_overlap(edge - 3, edge),
                  first_overlap_by_scan(regions, edge - 3, edge));
      }
    }
  }
}

TEST(RegionLookup, EveryRecordOnASmallGenome) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 50; ++trial) {
    const std::vector<which_region> regions = awkward_regions(rng, 1 + trial, 40);
    const region_lookup lookup(regions);
    // All 990 pairs with start <= end from -1 to 42, so no position is left to chance.
    for (int64_t start = -1; start <= 42; ++start)
      for (int64_t end = start; end <= 42; ++end)
        ASSERT_EQ(lookup.first_overlap(start, end), first_overlap_by_scan(regions, start, end))
            << "trial " << trial << ", record [" << start << ", " << end << "]";
  }
}

TEST(RegionLookup, AllOverlapsAgreeWithTheScan) {
  std::mt19937 rng(99);
  for (int trial = 0; trial < 300; ++trial) {
    const int32_t span = trial % 3 ? 300 : 50000;
    // Multiples of 9 are also multiples of 3, so the lists with 600 extra regions all fall on the
    // 50000-base span.
    const int count = 1 + trial % 40 + (trial % 9 == 0 ? 600 : 0);
    const std::vector<which_region> regions = awkward_regions(rng, count, span);
    const region_lookup lookup(regions);
    std::uniform_int_distribution<int64_t> position(-5, int64_t(span) + 5);
    std::uniform_int_distribution<int64_t> length(1, span / 3 + 2);
    for (int q = 0; q < 300; ++q) {
      const int64_t start = position(rng);
      const int64_t end = start + (q % 3 == 0 ? 0 : length(rng) - 1);
      ASSERT_EQ(all_overlaps(lookup, start, end), all_overlaps_by_scan(regions, start, end))
          << "trial " << trial << ", record [" << start << ", " << end << "]";
    }
    // Boundary records again, as single bases and as three-base records ending on the edge.
    for (const which_region& r : regions) {
      for (int64_t edge : {int64_t(r.start) - 1, int64_t(r.start), int64_t(r.end), int64_t(r.end) + 1}) {
        ASSERT_EQ(all_overlaps(lookup, edge, edge), all_overlaps_by_scan(regions, edge, edge));
        ASSERT_EQ(all_overlaps(lookup, edge - 2, edge), all_overlaps_by_scan(regions, edge - 2, edge));
      }
    }
  }
}

TEST(RegionLookup, AllOverlapsOfEveryRecordOnASmallGenome) {
  std::mt19937 rng(8);
  for (int trial = 0; trial < 40; ++trial) {
    const std::vector<which_region> regions = awkward_regions(rng, 1 + 2 * trial, 40);
    const region_lookup lookup(regions);
    for (int64_t start = -1; start <= 42; ++start)
      for (int64_t end = start; end <= 42; ++end)
        ASSERT_EQ(all_overlaps(lookup, start, end), all_overlaps_by_scan(regions, start, end))
            << "trial " << trial << ", record [" << start << ", " << end << "]";
  }
}

TEST(RegionLookup, AllOverlapsKeepDuplicatesAndNesting) {
  // a copy of A, B nested in A, C touching A's end, D at the top of the range
  const std::vector<which_region> regions = {{10, 20, "A"},
                                             {10, 20, "A2"},
                                             {12, 14, "B"},
                                             {20, 30, "C"},
                                             {int32_max, int32_max, "D"}};
  const region_lookup lookup(regions);
  EXPECT_EQ(all_overlaps(lookup, 13, 13), (std::vector<int>{0, 1, 2}));
  // Base 20 is the last of both copies of A and the first of C, so all three are found.
  EXPECT_EQ(all_overlaps(lookup, 20, 20), (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(all_overlaps(lookup, 1, 9), std::vector<int>{});
  // The end lies past the 32-bit maximum. Narrowed to 32 bits it would turn negative and the
  // record would meet nothing.
  EXPECT_EQ(all_overlaps(lookup, 1, int64_t(int32_max) + 5), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(all_overlaps(region_lookup(std::vector<which_region>{}), 1, 100), std::vector<int>{});
}

TEST(RegionLookup, FirstInArgumentOrderWins) {
  // B lies inside A but comes first; C is a copy of B.
  const std::vector<which_region> regions = {
      {50, 60, "B"}, {1, 1000, "A"}, {50, 60, "C"}, {61, 61, "D"}};
  const region_lookup lookup(regions);
  // Three regions cover base 55; the lowest position wins, not the narrowest region or the lowest
  // start.
  EXPECT_EQ(lookup.first_overlap(55, 55), 0);
  EXPECT_EQ(lookup.first_overlap(60, 70), 0);  // touches B's end
  EXPECT_EQ(lookup.first_overlap(61, 61), 1);  // A covers it before D
  EXPECT_EQ(lookup.first_overlap(1001, 2000), -1);
  // A's last base still counts, while the record above, one base further on, finds nothing.
  EXPECT_EQ(lookup.first_overlap(1000, 2000), 1);
}

TEST(RegionLookup, CoordinatesAtTheEndsOfTheIntegerRange) {
  const std::vector<which_region> regions = {
      {int32_max, int32_max, "last"}, {1, 1, "first"}, {int32_max - 10, int32_max, "tail"}};
  // Starts on both sides of each region boundary. From int32_max - 11, width 0 just misses the
  // tail region and width 1 reaches its first base.
  for (int64_t start : {int64_t(0), int64_t(1), int64_t(2), int64_t(int32_max) - 11,
                        int64_t(int32_max) - 1, int64_t(int32_max), int64_t(int32_max) + 1}) {
    for (int64_t width : {int64_t(0), int64_t(1), int64_t(500)}) {
      expect_same_as_scan(regions, start, start + width);
    }
  }
  // Both "last" and "tail" hold this base; "last" is given first.
  EXPECT_EQ(region_lookup(regions).first_overlap(int64_t(int32_max), int64_t(int32_max) + 100), 0);
}

TEST(RegionLookup, NoRegions) {
  EXPECT_EQ(region_lookup(std::vector<which_region>{}).first_overlap(1, 100), -1);
  // A sequence that was never given regions or indexed must answer too, with -1.
  EXPECT_EQ(which_sequence{}.first_overlap(1, 100), -1);
}

TEST(WhichRegionMap, ClampsStartsDropsEmptyRegionsAndMakesLabels) {
  which_region_map map;
  const std::string given = "peak";
  EXPECT_TRUE(add_which_region(map, "chr2", 0, 150, nullptr));
  // Kept, because raising the start to 1 leaves the one-base region [1, 1].
  EXPECT_TRUE(add_which_region(map, "chr2", -7, 1, &given));
  EXPECT_TRUE(add_which_region(map, "chr2", 5, 5, nullptr));
  EXPECT_FALSE(add_which_region(map, "chr2", 10, 9, nullptr));
  EXPECT_FALSE(add_which_region(map, "chr3", 1, -4, nullptr));
  // A refused region must not leave an empty entry for its sequence behind.
  EXPECT_EQ(map.count("chr3"), 0u);
  const std::vector<which_region>& regions = map.at("chr2").regions;
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_EQ(regions[0].start, 1);
  // The made label shows the clamped start, 1, not the 0 that was passed.
  EXPECT_EQ(regions[0].label, "chr2:1-150");
  EXPECT_EQ(regions[1].label, "peak");
  EXPECT_EQ(regions[2].label, "chr2:5-5");
}

TEST(WhichRegionMap, FindGivesTheFirstOverlappingLabel) {
  which_region_map map;
  const std::string a = "A", b = "B";
  add_which_region(map, "chr1", 100, 200, &a);
  add_which_region(map, "chr1", 150, 300, &b);
  add_which_region(map, "Chr1", 1, 1000, nullptr);
  // Indexing comes after the last add and before the first find.
  index_which_regions(map);

  std::string label = "unchanged";
  EXPECT_TRUE(find_which_region(map, "chr1", 160, 170, label));
  EXPECT_EQ(label, "A");
  EXPECT_TRUE(find_which_region(map, "chr1", 201, 201, label));
  EXPECT_EQ(label, "B");
  EXPECT_TRUE(find_which_region(map, "chr1", 90, 100, label));
  EXPECT_EQ(label, "A");
  // Reset because the finds above wrote to it; the two failing finds below must leave it as it is.
  label = "unchanged";
  EXPECT_FALSE(find_which_region(map, "chr1", 301, 400, label));
  EXPECT_FALSE(find_which_region(map, "chr9", 1, 400, label));
  EXPECT_EQ(label, "unchanged");
  EXPECT_TRUE(find_which_region(map, "Chr1", 5, 5, label));  // names are case-sensitive
  EXPECT_EQ(label, "Chr1:1-1000");
}

TEST(WhichRegionMap, MissingNamesAreListedOnceInOrderWithTheHeaderAndAHint) {
  const std::vector<std::string> header = {"chr1", "chr2"};
  std::vector<std::string> many;
  // Twelve names, to pass the ten that the message lists before it ends in an ellipsis.
  for (int i = 1; i <= 12; ++i) many.push_back(std::to_string(i));
  const std::string some = "; the header has 2 sequences: 'chr1', 'chr2'";
  // An empty message means that every region name is in the header.
  struct case_t {
    std::vector<std::string> regions;
    std::vector<std::string> header;
    std::string message;
  } cases[] = {
      {{"chr1", "chr2", "chr1"}, header, ""},
      {{"chrX", "chr1", "chrY", "chrX", "chrX"}, header,
       "seqlevels in `regions` not in BAM header: 'chrX', 'chrY'" + some},
      {{"CHR1"}, header, "seqlevels in `regions` not in BAM header: 'CHR1'" + some},
      {{"1", "2", "1"}, header,
       "seqlevels in `regions` not in BAM header: '1', '2'" + some +
           "; adding a \"chr\" prefix would match"},
      // a hint only when it mends every missing name
      {{"1", "3"}, header, "seqlevels in `regions` not in BAM header: '1', '3'" + some},
      {{"chr1"}, {"1"},
       "seqlevels in `regions` not in BAM header: 'chr1'; the header has 1 sequence: '1'; "
       "removing the \"chr\" prefix would match"},
      {{"chr1"}, many,
       "seqlevels in `regions` not in BAM header: 'chr1'; the header has 12 sequences: '1', "
       "'2', '3', '4', '5', '6', '7', '8', '9', '10', ...; removing the \"chr\" prefix would "
       "match"},
  };
  for (const case_t& c : cases)
    EXPECT_EQ(missing_seqlevels_message(c.regions, c.header), c.message);
}

TEST(StrandRegions, EachStrandMeetsItsOwnAndStrandlessRegions) {
  region_request request;
  // The first two regions have the same coordinates, so only the argument position tells which
  // strand's map holds which. The vectors run in parallel, one entry per region.
  request.seqnames = {"chr1", "chr1", "chr1", "chr2"};
  request.starts = {1, 1, 50, 1};
  request.ends = {100, 100, 60, 10};
  request.missing.assign(4, 0);
  request.seqname_missing.assign(4, 0);
  const std::vector<std::string> names = {"chr1", "chr2"};
  struct case_t {
    std::vector<char> strands;
    std::vector<int32_t> forward_chr1, reverse_chr1;  // argument positions
    bool reverse_chr2;
  } cases[] = {
      {{}, {0, 1, 2}, {0, 1, 2}, true},  // strands ignored: one map of every region
      {{'+', '-', '*', '+'}, {0, 2}, {1, 2}, false},
      {{'-', '-', '-', '-'}, {}, {0, 1, 2}, true},
  };
  for (const case_t& c : cases) {
    request.strands = c.strands;
    strand_regions regions;
    call_status status;
    ASSERT_TRUE(regions.build(request, status));
    const strand_regions_by_reference by_ref(regions, names);
    // A null sequence reads as no regions, which is what the third case expects for chr1 on the
    // forward strand.
    auto positions = [](const which_sequence* sequence) {
      std::vector<int32_t> out;
      if (sequence)
        for (const which_region& r : sequence->regions) out.push_back(r.argument_index);
      return out;
    };
    EXPECT_EQ(positions(by_ref.of_strand(false)[0]), c.forward_chr1);
    EXPECT_EQ(positions(by_ref.of_strand(true)[0]), c.reverse_chr1);
    // The pointer is null when the strand has no region on that sequence: in the second case
    // chr2's only region is on '+'.
    EXPECT_EQ(by_ref.of_strand(true)[1] != nullptr, c.reverse_chr2);
    // Compares addresses, not contents: without strands both calls must return the same map, and
    // with strands two separate ones.
    EXPECT_EQ(&regions.of_strand(true) == &regions.of_strand(false), c.strands.empty());
  }
}

}  // namespace
