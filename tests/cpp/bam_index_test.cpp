// The index reader against samtools' own answers: for random regions, the
// records that start inside our ranges and overlap the region are exactly
// the records `samtools view` returns, for the BAI and the CSI samtools
// writes of one file. Then damaged indexes (every truncation, broken
// counts) and ranges that do not fit the BAM file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "bam_fixture.h"
#include "index/bam_index.h"
#include "reader/batches/bam_reader.h"
#include "reader/batches/record_scan.h"

namespace {

using fixture::record;

struct placed_record {
  std::string name;
  int32_t ref = -1;
  int64_t begin = 0;  // 0-based, half-open
  int64_t end = 0;
  bool unmapped = false;
  uint64_t voffset = 0;
};

struct indexed_file {
  std::string bam;
  std::vector<fixture::reference> refs;
  std::vector<placed_record> records;
};

bool have_samtools() { return std::system("samtools --version > /dev/null 2>&1") == 0; }

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  pclose(pipe);
  return out;
}

int64_t span_of(const record& r) {
  int64_t span = 0;
  for (const auto& op : r.cigar)
    if (std::string("MDN=X").find(op.first) != std::string::npos) span += op.second;
  return span > 0 ? span : 1;
}

// A sorted file whose records reach every level of the binning scheme: short
// reads in clusters, reads with long skips (up to tens of megabases), reads
// at both ends of a reference, placed unmapped mates, a reference with no
// reads, and unplaced unmapped reads at the end. Small BGZF blocks make many
// blocks, so that ranges start inside blocks and share them.
indexed_file make_indexed_file(const std::string& name) {
  indexed_file f;
  f.refs = {{"chrA", 1000000}, {"chrEmpty", 50000}, {"chrBig", 200000000}, {"chrC", 70000}};
  std::mt19937 rng(7);
  std::vector<record> records;
  auto add = [&](int32_t ref, int32_t pos, std::vector<std::pair<char, uint32_t>> cigar,
                 uint16_t flag = 0) {
    record r;
    r.name = "r" + std::to_string(records.size());
    r.ref_id = ref;
    r.pos = pos;
    r.flag = flag;
    r.cigar = cigar;
    r.seq = "ACGTACGTAC";
    if (flag & 4) r.cigar.clear();
    records.push_back(r);
  };
  auto cluster = [&](int32_t ref, int32_t from, int32_t to, int n) {
    const int64_t length = f.refs[size_t(ref)].length;
    std::uniform_int_distribution<int32_t> pos(from, to);
    std::uniform_int_distribution<int> shape(0, 19);
    std::vector<int32_t> starts(static_cast<size_t>(n));
    for (int32_t& s : starts) s = pos(rng);
    std::sort(starts.begin(), starts.end());
    for (int32_t s : starts) {
      switch (shape(rng)) {
        case 0: add(ref, s, {{'M', 5}, {'N', 20000}, {'M', 5}}); break;
        case 1:
          if (s + 3000010 < length) add(ref, s, {{'M', 5}, {'N', 3000000}, {'M', 5}});
          break;
        case 2: add(ref, s, {}, 4); break;  // placed unmapped mate
        case 3: add(ref, s, {{'S', 10}}); break;  // no reference span
        default: add(ref, s, {{'M', 10}});
      }
    }
  };
  add(0, 0, {{'M', 10}});
  cluster(0, 0, 995000, 1500);
  add(0, 999990, {{'M', 10}});  // ends at the reference's end
  cluster(2, 1000, 5000000, 400);
  add(2, 16380, {{'M', 5}, {'N', 60000000}, {'M', 5}});  // a level-1 bin
  cluster(2, 16381, 20000000, 200);
  cluster(2, 130000000, 131000000, 300);
  add(2, 199999990, {{'M', 10}});
  cluster(3, 100, 69000, 500);
  // The records of chrBig must stay sorted after the long read's insertion.
  std::stable_sort(records.begin(), records.end(), [](const record& a, const record& b) {
    return a.ref_id != b.ref_id ? uint32_t(a.ref_id) < uint32_t(b.ref_id) : a.pos < b.pos;
  });
  for (int i = 0; i < 20; ++i) add(-1, -1, {}, 4);

  std::string stream = fixture::header(f.refs, "@HD\tVN:1.6\tSO:coordinate\n");
  std::vector<size_t> record_at;
  for (const record& r : records) {
    record_at.push_back(stream.size());
    stream += fixture::encode(r);
  }
  const size_t per_block = 1500;
  const std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, per_block);
  std::vector<uint64_t> block_offset;
  uint64_t at = 0;
  for (const fixture::bytes& b : blocks) {
    block_offset.push_back(at);
    at += b.size();
  }
  f.bam = fixture::write_temp(fixture::join(blocks) + fixture::eof_block(), name);
  for (size_t i = 0; i < records.size(); ++i) {
    const record& r = records[i];
    placed_record p;
    p.name = r.name;
    p.ref = r.ref_id;
    p.begin = r.pos;
    p.end = r.pos + span_of(r);
    p.unmapped = (r.flag & 4) != 0;
    p.voffset = block_offset[record_at[i] / per_block] << 16 | (record_at[i] % per_block);
    f.records.push_back(p);
  }
  return f;
}

// What our ranges select for one region: the records the reader hands out
// (those starting inside a range, up to the first that lies past the
// range's last region) that are mapped and overlap the region. `handed`
// counts the records handed out, overlapping or not.
std::set<std::string> selected(const indexed_file& f, const std::vector<virtual_range>& ranges,
                               const reference_interval& region, size_t* handed = nullptr) {
  std::set<std::string> names;
  for (const virtual_range& range : ranges) {
    for (const placed_record& r : f.records) {
      if (r.voffset < range.begin || r.voffset >= range.end) continue;
      if (range.past_last_region(r.ref, r.begin)) break;
      if (handed) ++*handed;
      if (r.unmapped || r.ref != region.ref) continue;
      if (r.end <= region.begin || r.begin >= region.end) continue;
      names.insert(r.name);
    }
  }
  return names;
}

std::set<std::string> samtools_names(const indexed_file& f, const std::string& index,
                                     const std::string& region) {
  const std::string out = run("samtools view -F 4 -X " + f.bam + " " + index + " '" + region +
                              "' | cut -f1");
  std::set<std::string> names;
  size_t from = 0;
  for (size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1)
    names.insert(out.substr(from, nl - from));
  return names;
}

class BamIndexAgainstSamtools : public ::testing::TestWithParam<const char*> {};

TEST_P(BamIndexAgainstSamtools, RangesHoldExactlyTheRecordsSamtoolsReturns) {
  if (!have_samtools()) GTEST_SKIP() << "samtools is not installed; it is the reference";
  const std::string flag = GetParam();
  const indexed_file f = make_indexed_file("index_oracle" + flag);
  const std::string index = f.bam + (flag == "-c" ? ".csi" : ".bai");
  ASSERT_EQ(std::system(("samtools index " + flag + " " + f.bam + " " + index).c_str()), 0);
  bam_index parsed;
  std::string why;
  ASSERT_TRUE(read_bam_index(index, parsed, why)) << why;
  EXPECT_EQ(parsed.format, flag == "-c" ? index_format::csi : index_format::bai);
  ASSERT_EQ(parsed.references.size(), f.refs.size());

  // Random regions, plus the awkward ones: whole references, both ends, a
  // reference with no reads, one base, past the last read.
  std::vector<reference_interval> regions = {
      {0, 0, 1}, {0, 999999, 1000000}, {0, 0, 1000000}, {1, 0, 50000}, {2, 0, 200000000},
      {2, 199999995, 200000000}, {2, 40000000, 40010000}, {2, 150000000, 150001000},
      {3, 69990, 70000}, {2, 16379, 16381}, {0, 999000, 1000000}};
  std::mt19937 rng(11);
  for (int i = 0; i < 60; ++i) {
    const int32_t ref = std::uniform_int_distribution<int32_t>(0, 3)(rng);
    const int64_t length = f.refs[size_t(ref)].length;
    const int64_t width = std::vector<int64_t>{1, 100, 20000, 1000000}[size_t(i % 4)];
    const int64_t begin = std::uniform_int_distribution<int64_t>(0, length - 1)(rng);
    regions.push_back({ref, begin, std::min(length, begin + width)});
  }
  for (const reference_interval& region : regions) {
    const std::string text = f.refs[size_t(region.ref)].name + ":" +
                             std::to_string(region.begin + 1) + "-" + std::to_string(region.end);
    const std::vector<virtual_range> ranges = ranges_for_regions(parsed, {region});
    EXPECT_EQ(selected(f, ranges, region), samtools_names(f, index, text)) << text;
    for (size_t k = 1; k < ranges.size(); ++k)
      EXPECT_GT(ranges[k].begin_block(), ranges[k - 1].end_block()) << text;
  }
  // All regions at once: one sorted list whose ranges share no block, that
  // still holds every record of every region.
  const std::vector<virtual_range> all = ranges_for_regions(parsed, regions);
  for (size_t k = 1; k < all.size(); ++k) EXPECT_GT(all[k].begin_block(), all[k - 1].end_block());
  for (const reference_interval& region : regions)
    EXPECT_EQ(selected(f, all, region), selected(f, ranges_for_regions(parsed, {region}), region));
  // Many regions in no order, found by a team: the ranges of one thread.
  std::vector<reference_interval> many;
  for (int i = 0; i < 30000; ++i) {
    const int32_t ref = std::uniform_int_distribution<int32_t>(0, 3)(rng);
    const int64_t length = f.refs[size_t(ref)].length;
    const int64_t begin = std::uniform_int_distribution<int64_t>(0, length - 1)(rng);
    many.push_back({ref, begin, std::min(length, begin + 1 + i % 3000)});
  }
  auto fields = [](const std::vector<virtual_range>& ranges) {
    std::vector<std::tuple<uint64_t, uint64_t, int32_t, int64_t>> out;
    for (const virtual_range& r : ranges) out.emplace_back(r.begin, r.end, r.last_reference, r.last_end);
    return out;
  };
  const std::vector<virtual_range> alone = ranges_for_regions(parsed, many, 1);
  EXPECT_EQ(fields(alone), fields(ranges_for_regions(parsed, many, 6)));
  for (size_t k = 1; k < alone.size(); ++k)
    EXPECT_GT(alone[k].begin_block(), alone[k - 1].end_block());
  for (size_t i = 0; i < many.size(); i += 300)
    EXPECT_EQ(selected(f, alone, many[i]), selected(f, ranges_for_regions(parsed, {many[i]}), many[i]));
  // The stop at the last region matters: without it the ranges of a region
  // hand out more records, none of which overlaps it.
  size_t handed = 0, handed_unbounded = 0;
  for (const reference_interval& region : regions) {
    const std::vector<virtual_range> bounded = ranges_for_regions(parsed, {region});
    std::vector<virtual_range> unbounded = bounded;
    for (virtual_range& r : unbounded) r.last_reference = -1;
    EXPECT_EQ(selected(f, bounded, region, &handed),
              selected(f, unbounded, region, &handed_unbounded));
  }
  EXPECT_LT(handed, handed_unbounded);
  std::string not_fit;
  const uint64_t size = uint64_t(std::ifstream(f.bam, std::ios::binary | std::ios::ate).tellg());
  EXPECT_TRUE(check_ranges_against_file(f.bam, size, all, not_fit)) << not_fit;
  std::remove(index.c_str());
  std::remove(f.bam.c_str());
}

// The records the reader hands out for `ranges`, in the order it hands
// them out, with passes of a few hundred bytes when `small`.
std::vector<std::string> read_through(const indexed_file& f, const std::vector<virtual_range>& ranges,
                                      unsigned threads, bool small) {
  bam_reader reader;
  if (small) {
    reader.pass_quantum = 2000;
    reader.fill_passes = 2;
  }
  std::vector<std::string> names;
  EXPECT_EQ(reader.open(f.bam, threads, ranges), 0) << reader.log().text();
  std::vector<std::vector<std::string>> slots(reader.slot_count());
  const scan_result result = scan_records(
      reader, [&](unsigned s, bam_record& r) { slots[s].push_back(r.read_name()); },
      [&] {
        for (auto& slot : slots) {
          names.insert(names.end(), slot.begin(), slot.end());
          slot.clear();
        }
      });
  EXPECT_EQ(result, scan_result::finished) << reader.log().text();
  EXPECT_EQ(reader.compressed_position(), reader.total_bytes());
  return names;
}

TEST(BamIndexReading, TheReaderStopsEachRangeAtTheFirstRecordPastItsLastRegion) {
  if (!have_samtools()) GTEST_SKIP() << "samtools is not installed; it makes the index";
  const indexed_file f = make_indexed_file("index_stop");
  const std::string index = f.bam + ".bai";
  ASSERT_EQ(std::system(("samtools index -b " + f.bam + " " + index).c_str()), 0);
  bam_index parsed;
  std::string why;
  ASSERT_TRUE(read_bam_index(index, parsed, why)) << why;
  // Small regions deep inside long chunks, two sharing one, one across a
  // bin boundary, one on the reference with no reads and one past the last.
  const std::vector<std::vector<reference_interval>> cases = {
      {{0, 500000, 500100}},
      {{0, 300000, 300050}, {0, 300400, 300420}},
      {{0, 16380, 16390}, {2, 2000000, 2000500}},
      {{2, 16379, 16381}, {3, 30000, 30010}},
      {{1, 100, 200}, {0, 999995, 1000000}}};
  size_t handed = 0, unbounded = 0;
  for (const std::vector<reference_interval>& regions : cases) {
    const std::vector<virtual_range> ranges = ranges_for_regions(parsed, regions);
    // Expected: every record of the ranges up to the first past the last
    // region of its range, in file order.
    std::vector<std::string> expected;
    for (const virtual_range& range : ranges) {
      bool past = false;
      for (const placed_record& r : f.records) {
        if (r.voffset < range.begin || r.voffset >= range.end) continue;
        ++unbounded;
        past = past || range.past_last_region(r.ref, r.begin);
        if (!past) expected.push_back(r.name);
      }
    }
    handed += expected.size();
    for (unsigned threads : {1u, 4u})
      for (bool small : {false, true})
        EXPECT_EQ(read_through(f, ranges, threads, small), expected)
            << regions.front().begin << ", " << threads << " threads, small " << small;
  }
  // The stop matters: without it the ranges hold several times as many.
  EXPECT_LT(3 * handed, unbounded);
  std::remove(index.c_str());
  std::remove(f.bam.c_str());
}

// The index samtools writes agrees with its own pseudo-bins; each way of
// making it lie while every part stays well-formed is found, on the
// reference it was done to.
TEST_P(BamIndexAgainstSamtools, LiesAgainstThePseudoBinsAreFound) {
  if (!have_samtools()) GTEST_SKIP() << "samtools is not installed; it makes the index";
  const std::string flag = GetParam();
  const indexed_file f = make_indexed_file("index_summaries" + flag);
  const std::string index = f.bam + (flag == "-c" ? ".csi" : ".bai");
  ASSERT_EQ(std::system(("samtools index " + flag + " " + f.bam + " " + index).c_str()), 0);
  bam_index good;
  std::string why;
  ASSERT_TRUE(read_bam_index(index, good, why)) << why;
  // chrEmpty has neither bins nor a pseudo-bin.
  for (size_t r : {0, 2, 3}) ASSERT_TRUE(good.references[r].summary.present) << r;
  EXPECT_FALSE(good.references[1].summary.present);
  ASSERT_TRUE(index_agrees_with_summaries(good, why)) << why;

  const bool csi = good.format == index_format::csi;
  auto emptied = [](bam_index& x) {
    for (index_bin& bin : x.references[0].bins)
      for (index_chunk& chunk : bin.chunks) chunk.end = chunk.begin;
  };
  auto bins_moved = [](bam_index& x) { x.references[1].bins = x.references[0].bins; };
  auto other_chunks = [](bam_index& x) { x.references[3].bins = x.references[0].bins; };
  auto bound_past = [csi](bam_index& x) {
    uint64_t last = 0;
    for (const index_bin& bin : x.references[3].bins)
      for (const index_chunk& chunk : bin.chunks) last = std::max(last, chunk.end);
    if (csi) {
      for (index_bin& bin : x.references[3].bins) bin.loffset = last + (1 << 16);
    } else {
      for (uint64_t& bound : x.references[3].linear) bound = last + (1 << 16);
    }
  };
  auto spans_swapped = [](bam_index& x) {
    std::swap(x.references[0].summary, x.references[2].summary);
  };
  auto count_lost = [](bam_index& x) {
    x.references[2].summary.mapped = 0;
    x.references[2].summary.unmapped = 0;
  };
  struct lie {
    const char* name;
    std::function<void(bam_index&)> make;
    std::string why;
  } lies[] = {
      {"chunks emptied", emptied, "reference 1 has"},
      {"a reference without records given chunks", bins_moved,
       "reference 2 has chunks but, unlike the others, no count"},
      {"chunks of another reference", other_chunks, "chunks of reference 4 lie outside"},
      {"lower bounds past the chunks", bound_past, "of reference 4 points past the records"},
      {"spans of two references swapped", spans_swapped, "chunks of reference 1 lie outside"},
      {"the records of a reference not counted", count_lost,
       "reference 3 has chunks but no records"},
  };
  for (const lie& l : lies) {
    bam_index lying = good;
    l.make(lying);
    EXPECT_FALSE(index_agrees_with_summaries(lying, why)) << l.name;
    EXPECT_NE(why.find(l.why), std::string::npos) << l.name << ": " << why;
  }
}

INSTANTIATE_TEST_SUITE_P(BaiAndCsi, BamIndexAgainstSamtools, ::testing::Values("-b", "-c"));

TEST(BamIndex, EmptyOrOutsideRegionsGiveNoRanges) {
  bam_index index;
  index.references.resize(1);
  index.references[0].bins.push_back(index_bin{4681, 0, {{1 << 16, 2 << 16}}});
  EXPECT_TRUE(ranges_for_regions(index, {{0, 10, 10}, {1, 0, 100}, {-1, 0, 100}}).empty());
  EXPECT_EQ(ranges_for_regions(index, {{0, 0, 100}}).size(), 1u);
}

// A BAI of one reference with one leaf bin holding `chunks` (in block
// offsets), in the order given, and one linear entry.
std::string one_bin_bai(const std::vector<std::pair<uint64_t, uint64_t>>& chunks,
                        uint64_t linear_block) {
  fixture::bytes b = "BAI\1";
  fixture::put_i32(b, 1);
  fixture::put_i32(b, 1);
  fixture::put_u32(b, 4681);
  fixture::put_i32(b, int32_t(chunks.size()));
  for (const auto& c : chunks) {
    const uint64_t begin = c.first << 16, end = c.second << 16;
    b.append(reinterpret_cast<const char*>(&begin), 8);
    b.append(reinterpret_cast<const char*>(&end), 8);
  }
  fixture::put_i32(b, 1);
  const uint64_t linear = linear_block << 16;
  b.append(reinterpret_cast<const char*>(&linear), 8);
  return b;
}

// Chunks are looked up by binary search once sorted; an index that lists
// them out of order, or nested, still gives every chunk that meets the
// region, cut at the linear index.
TEST(BamIndex, ChunksInAnyOrderAreAllFound) {
  struct chunk_case {
    std::vector<std::pair<uint64_t, uint64_t>> chunks;
    uint64_t linear_block;
    std::vector<std::pair<uint64_t, uint64_t>> expected;
  };
  const std::vector<chunk_case> cases = {
      {{{30, 40}, {10, 20}, {50, 60}}, 0, {{10, 20}, {30, 40}, {50, 60}}},
      {{{30, 40}, {10, 20}, {50, 60}}, 35, {{35, 40}, {50, 60}}},
      // Sorted by begin, the ends fall and rise again: (15, 90) holds
      // records past the linear index although (10, 20) before it does not.
      {{{35, 40}, {15, 90}, {10, 20}, {42, 45}, {25, 30}}, 50, {{50, 90}}},
  };
  for (const chunk_case& c : cases) {
    bam_index index;
    std::string why;
    ASSERT_TRUE(parse_bam_index(one_bin_bai(c.chunks, c.linear_block), index, why)) << why;
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const virtual_range& r : ranges_for_regions(index, {{0, 0, 100}}))
      got.emplace_back(r.begin >> 16, r.end >> 16);
    EXPECT_EQ(got, c.expected) << c.linear_block;
  }
}

// A small BAI: two references, a few bins and linear entries.
std::string small_bai() {
  fixture::bytes b = "BAI\1";
  fixture::put_i32(b, 2);
  for (int ref = 0; ref < 2; ++ref) {
    fixture::put_i32(b, 2);  // bins
    fixture::put_u32(b, 4681);
    fixture::put_i32(b, 1);
    uint64_t begin = uint64_t(100 + ref) << 16, end = uint64_t(200 + ref) << 16;
    b.append(reinterpret_cast<const char*>(&begin), 8);
    b.append(reinterpret_cast<const char*>(&end), 8);
    fixture::put_u32(b, 37450);  // pseudo-bin
    fixture::put_i32(b, 2);
    b.append(32, '\0');
    fixture::put_i32(b, 1);  // linear index
    b.append(reinterpret_cast<const char*>(&begin), 8);
  }
  return b;
}

TEST(BamIndex, EveryTruncationAndBrokenCountIsRefused) {
  const std::string good = small_bai();
  bam_index index;
  std::string why;
  ASSERT_TRUE(parse_bam_index(good, index, why)) << why;
  ASSERT_EQ(index.references.size(), 2u);
  EXPECT_EQ(index.references[1].bins.size(), 1u);  // the pseudo-bin is left out
  uint64_t unplaced = 5;
  EXPECT_TRUE(parse_bam_index(good + std::string(reinterpret_cast<char*>(&unplaced), 8), index,
                              why));
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(parse_bam_index(good.substr(0, n), index, why)) << n;
    EXPECT_FALSE(why.empty());
  }
  struct damage {
    size_t at;
    int32_t value;
    const char* expected;
  };
  const std::vector<damage> table = {
      {0, 0x00414d42, "wrong magic"},       {4, -1, "negative"},
      {4, 0x7fffffff, "truncated"},         {8, -3, "negative bin count"},
      {8, 0x10000000, "truncated"},         {12, 40000, "beyond the binning scheme"},
      {16, -1, "negative chunk count"},     {16, 0x7fffffff, "truncated"},
      {76, -1, "negative"},                 {76, 0x7fffffff, "truncated"},
  };
  for (const damage& d : table) {
    std::string bad = good;
    std::memcpy(&bad[d.at], &d.value, 4);
    EXPECT_FALSE(parse_bam_index(bad, index, why)) << d.at;
    EXPECT_NE(why.find(d.expected), std::string::npos) << d.at << ": " << why;
  }
  std::string swapped = good;  // a chunk whose end is before its begin
  std::memcpy(&swapped[20], good.data() + 28, 8);
  std::memcpy(&swapped[28], good.data() + 20, 8);
  EXPECT_FALSE(parse_bam_index(swapped, index, why));
  EXPECT_FALSE(parse_bam_index(good + "xyz", index, why));
}

TEST(BamIndex, CsiHeaderMustBeABinningScheme) {
  for (const std::vector<int32_t>& header :
       std::vector<std::vector<int32_t>>{{0, 5, 0}, {14, -1, 0}, {14, 10, 0}, {40, 9, 0},
                                         {14, 5, -1}, {14, 5, 100}}) {
    fixture::bytes b = "CSI\1";
    for (int32_t v : header) fixture::put_i32(b, v);
    fixture::put_i32(b, 0);
    bam_index index;
    std::string why;
    EXPECT_FALSE(parse_bam_index(b, index, why)) << header[0] << " " << header[1];
  }
}

TEST(BamIndex, CompressedIndexCutShortIsRefused) {
  const std::string bai = small_bai();
  const std::string packed = fixture::bgzf_block(bai);
  const std::string path = fixture::write_temp(packed.substr(0, packed.size() - 10), "cut_csi");
  bam_index index;
  std::string why;
  EXPECT_FALSE(read_bam_index(path, index, why));
  EXPECT_NE(why.find("truncated"), std::string::npos) << why;
  std::remove(path.c_str());
  EXPECT_FALSE(read_bam_index("/nonexistent/x.bai", index, why));
  EXPECT_NE(why.find("cannot be opened"), std::string::npos);
}

TEST(BamIndex, RangesMustFitTheBamFile) {
  const std::string stream = fixture::header({{"chr1", 1000}}) + std::string(5000, 'x');
  const std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, 2000);
  const std::string path = fixture::write_temp(fixture::join(blocks) + fixture::eof_block(),
                                               "range_fit");
  const uint64_t size = fixture::join(blocks).size() + fixture::eof_block().size();
  const uint64_t second = blocks[0].size();
  std::string why;
  EXPECT_TRUE(check_ranges_against_file(path, size, {{second << 16 | 7, size << 16}}, why)) << why;
  EXPECT_FALSE(check_ranges_against_file(path, size, {{(second + 3) << 16, size << 16}}, why));
  EXPECT_NE(why.find("middle of a BGZF block"), std::string::npos) << why;
  EXPECT_FALSE(check_ranges_against_file(path, size, {{0, (size + 1) << 16}}, why));
  EXPECT_NE(why.find("beyond the end"), std::string::npos) << why;
  EXPECT_FALSE(check_ranges_against_file(path, size, {{size << 16, size << 16 | 1}}, why));
  std::remove(path.c_str());
}

}  // namespace
