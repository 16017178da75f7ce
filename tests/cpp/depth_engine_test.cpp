// The depth engine against a per-base count written out plainly: random
// sorted pairs whose mates overlap (deletions, skips, insertions, clips),
// read in many small batches and in one, at 1 and 4 threads.
#include "depth/depth_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "bam_fixture.h"

namespace {

using fixture::record;
using cigar_ops = std::vector<std::pair<char, uint32_t>>;

// Random pairs are written to a BAM file and go through compute_depth, while plain_depth counts
// the same records base by base and feeds its depths to a depth_summarizer; the two sets of
// summaries must be equal. The records have to be in coordinate order, since the engine refuses
// other files, as the last test checks. refs gives both the header and the size of the plain
// count, and its third entry has bases but no reads.
const std::vector<fixture::reference> refs = {{"a", 3000}, {"b", 2000}, {"empty", 500}};

std::vector<record> random_records(unsigned seed) {
  std::mt19937 rng(seed);
  const std::vector<cigar_ops> shapes = {{{'M', 100}},
                                         {{'M', 40}, {'D', 5}, {'M', 60}},
                                         {{'M', 30}, {'N', 200}, {'M', 70}},
                                         {{'S', 10}, {'M', 90}},
                                         {{'M', 50}, {'I', 3}, {'=', 47}}};
  std::vector<record> out;
  for (int i = 0; i < 400; ++i) {
    const int32_t ref = int32_t(rng() % 2);
    // plain_depth indexes without a bounds check, so the margin of 500 matters: a mate starts at
    // most 149 later and the longest shape spans 300. On b the last start is 1499, its mate's is
    // 1648 and the last base 1947, below 2000.
    const int32_t pos = int32_t(rng() % (refs[ref].length - 500));  // every read inside
    const int32_t mate_pos = pos + int32_t(rng() % 150);
    record first, second;
    first.name = second.name = "p" + std::to_string(i);
    first.ref_id = second.ref_id = first.next_ref_id = second.next_ref_id = ref;
    first.pos = second.next_pos = pos;
    second.pos = first.next_pos = mate_pos;
    first.cigar = shapes[rng() % shapes.size()];
    second.cigar = shapes[rng() % shapes.size()];
    first.seq = second.seq = "";
    const bool proper = rng() % 5 != 0;
    first.flag = uint16_t(0x1 | 0x20 | 0x40 | (proper ? 0x2 : 0));
    second.flag = uint16_t(0x1 | 0x10 | 0x80 | (proper ? 0x2 : 0));
    first.tlen = mate_pos + 100 - pos;
    second.tlen = -first.tlen;
    out.push_back(first);
    if (rng() % 7 != 0) out.push_back(second);  // some mates missing
  }
  // The sort is stable so that a first mate stays ahead of its second when both start at the same
  // position.
  std::stable_sort(out.begin(), out.end(), [](const record& x, const record& y) {
    return x.ref_id != y.ref_id ? x.ref_id < y.ref_id : x.pos < y.pos;
  });
  return out;
}

std::string write_bam(const std::vector<record>& records, const std::string& name) {
  fixture::bytes stream = fixture::header(refs);
  for (const record& r : records) stream += fixture::encode(r);
  return fixture::bam_file(name, stream, 500);
}

// Bases each record covers (M, = and X), a proper pair's mates counted once.
std::vector<std::vector<int32_t>> plain_depth(const std::vector<record>& records) {
  std::vector<std::vector<int32_t>> depth;
  for (const auto& r : refs) depth.emplace_back(r.length, 0);
  std::map<std::string, std::vector<std::pair<int32_t, int64_t>>> pairs;
  for (const record& r : records) {
    int64_t pos = r.pos;
    std::vector<int64_t> bases;
    for (const auto& op : r.cigar) {
      // Deletions and skips move the position without counting, so 40M 5D 60M at 10 gives 10 to 49
      // and 55 to 114.
      if (op.first == 'M' || op.first == '=' || op.first == 'X')
        for (uint32_t k = 0; k < op.second; ++k) bases.push_back(pos + k);
      if (std::string("MDN=X").find(op.first) != std::string::npos) pos += op.second;
    }
    for (int64_t b : bases) {
      // Only proper pairs are merged by name. Where other mates overlap, both count, and a proper
      // read whose mate is missing counts by itself.
      if (r.flag & 0x2) {
        pairs[r.name].emplace_back(r.ref_id, b);
      } else {
        ++depth[r.ref_id][b];
      }
    }
  }
  for (auto& pair : pairs) {
    std::sort(pair.second.begin(), pair.second.end());
    // unique drops only equal neighbours, hence the sort before it. Mates on 100 to 199 and 150 to
    // 249 give 200 entries, of which 150 stay, each adding 1.
    pair.second.erase(std::unique(pair.second.begin(), pair.second.end()), pair.second.end());
    for (const auto& base : pair.second) ++depth[base.first][base.second];
  }
  return depth;
}

depth_options summary_options() {
  depth_options options;
  options.window = 100;
  options.thresholds = {1, 2, 3};
  // Each edge opens a band that ends before the next edge: depth 0, then 1 and 2, then 3 and
  // above.
  options.quantize = {0, 1, 3, open_band_edge};
  return options;
}

TEST(DepthEngine, EqualsAPlainCountInAnyBatchesAndThreads) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::vector<record> records = random_records(seed);
    const std::string path = write_bam(records, "depth_engine_" + std::to_string(seed));
    const depth_options options = summary_options();

    // The expected summaries: the plain depths fed to the summarizer.
    depth_result first;
    call_status status;
    // Only the regions and lengths of this run are used, so that the expected summaries cover the
    // same windows.
    ASSERT_TRUE(compute_depth(scan_request{path, 1}, options, status, first)) << status.failure;
    depth_settings settings;
    settings.regions = first.regions;
    settings.thresholds = options.thresholds;
    settings.quantize = options.quantize;
    depth_summarizer sink(settings, first.lengths);
    const std::vector<std::vector<int32_t>> depth = plain_depth(records);
    // Bases go in by reference and then by position, zero depths included, because they belong in
    // the histogram and in the lowest band.
    for (size_t r = 0; r < depth.size(); ++r)
      for (size_t i = 0; i < depth[r].size(); ++i) sink.add(int32_t(r), int64_t(i), 1, depth[r][i]);
    sink.finish();
    const depth_summaries& expected = sink.result();

    for (int threads : {1, 4}) {
      for (bool small : {false, true}) {
        scan_request request{path, threads};
        // In small batches the mates of a pair can arrive apart, and the summaries must not show
        // it.
        if (small) {
          request.reader_setup = [](bam_reader& reader) {
            reader.pass_quantum = 300;
            reader.fill_passes = 2;
            reader.max_decompress = 1500;
          };
        }
        depth_result got;
        call_status run_status;
        ASSERT_TRUE(compute_depth(request, options, run_status, got)) << run_status.failure;
        const depth_summaries& s = got.summaries;
        for (size_t r = 0; r < refs.size(); ++r) {
          EXPECT_EQ(s.genome[r].histogram, expected.genome[r].histogram) << r;
          EXPECT_EQ(s.genome[r].bases, expected.genome[r].bases) << r;
        }
        EXPECT_EQ(s.region_values, expected.region_values);
        EXPECT_EQ(s.region_thresholds, expected.region_thresholds);
        EXPECT_EQ(s.quantized.start, expected.quantized.start);
        EXPECT_EQ(s.quantized.end, expected.quantized.end);
        EXPECT_EQ(s.quantized.band, expected.quantized.band);
        EXPECT_EQ(got.has_records, (std::vector<char>{1, 1, 0}));
      }
    }
  }
}

TEST(DepthEngine, RefusesAFileNotSortedByCoordinate) {
  std::vector<record> records = random_records(4);
  // Reversal puts b ahead of a and makes the positions fall within each reference.
  std::reverse(records.begin(), records.end());
  const std::string path = write_bam(records, "depth_unsorted");
  for (int threads : {1, 4}) {
    depth_result got;
    call_status status;
    EXPECT_FALSE(compute_depth(scan_request{path, threads}, summary_options(), status, got));
    EXPECT_NE(status.failure.find("not sorted by coordinate"), std::string::npos);
  }
}

}  // namespace
