// Zoom levels: reductions, records, dropped levels, and the same levels
// whether built from whole-number or real runs, one level after the other
// or side by side.
#include <cmath>
#include <random>

#include "bigwig_test_support.h"

namespace {

using namespace bwtest;

class BigwigZoom : public ::testing::Test {};

void expect_record(const zoom_record& r, std::vector<double> expected) {
  EXPECT_EQ(r.tid, expected[0]);
  EXPECT_EQ(r.start, expected[1]);
  EXPECT_EQ(r.end, expected[2]);
  EXPECT_EQ(r.valid, expected[3]);
  EXPECT_EQ(r.min, expected[4]);
  EXPECT_EQ(r.max, expected[5]);
  EXPECT_EQ(r.sum, expected[6]);
  EXPECT_EQ(r.sum_squared, expected[7]);
}

TEST_F(BigwigZoom, SingleIntervalGivesOneLevelOfOneRecord) {
  temp_file out("single.bw");
  bigwig_file* fp = open_writer(out.path, {{"a"}, {1000}}, 10);
  ASSERT_NE(fp, nullptr);
  track t{"a", {}, {}, {}};
  t.add(0, 1000, 3.0f);
  add_track(fp, t);
  finish_writer(fp);
  std::vector<zoom_level> levels = zoom_levels(load(out.path));
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].reduction, 1000u);
  ASSERT_EQ(levels[0].records.size(), 1u);
  expect_record(levels[0].records[0], {0, 0, 1000, 1000, 3, 3, 3000, 9000});
}

TEST_F(BigwigZoom, RecordWindowsSpanTheReductionFromTheirFirstBase) {
  temp_file out("windows.bw");
  bigwig_file* fp = open_writer(out.path, {{"a", "b"}, {100, 100}}, 10);
  ASSERT_NE(fp, nullptr);
  track a{"a", {}, {}, {}}, b{"b", {}, {}, {}};
  a.add(0, 10, 1.0f);
  a.add(10, 20, 3.0f);
  for (uint32_t i = 0; i < 17; ++i) b.add(2 * i, 2 * i + 1, 1.0f);  // average width 1
  add_track(fp, a);
  add_track(fp, b);
  finish_writer(fp);
  std::vector<zoom_level> levels = zoom_levels(load(out.path));
  // Reductions 16 and 64 both fit in one buffer: the second adds none and is dropped.
  ASSERT_EQ(levels.size(), 1u);
  EXPECT_EQ(levels[0].reduction, 16u);
  ASSERT_GE(levels[0].records.size(), 3u);
  expect_record(levels[0].records[0], {0, 0, 16, 16, 1, 3, 28, 64});
  expect_record(levels[0].records[1], {0, 16, 20, 4, 3, 3, 12, 36});
  expect_record(levels[0].records[2], {1, 0, 15, 8, 1, 1, 8, 8});
}

TEST_F(BigwigZoom, ReductionsGrowByFourUpToTheLongestChromosome) {
  struct level_case {
    uint32_t requested;
    uint64_t width_sum, n_entries;
    std::vector<uint32_t> levels;
  };
  std::vector<level_case> cases = {
      {10, 50, 1, {800, 3200, 12800, 51200, 204800, 819200, 3276800, 13107200, 52428800, 209715200}},
      {4, 50, 1, {800, 3200, 12800, 51200}},
      {10, 3, 1, {48, 192, 768, 3072, 12288, 49152, 196608, 786432, 3145728, 12582912}},
      {10, 1, 2, {10, 40, 160, 640, 2560, 10240, 40960, 163840, 655360, 2621440}},
      {10, 0x10000000, 1, {}},  // 4 x average beyond 0x3FFFFFFF: no zoom levels
  };
  for (const level_case& c : cases) {
    SCOPED_TRACE(c.width_sum);
    temp_file out("levels.bw");
    bigwig_file* fp = open_writer(out.path, {{"a", "b"}, {1000, 250000000}}, c.requested);
    ASSERT_NE(fp, nullptr);
    fp->writer->width_sum = c.width_sum;
    fp->writer->n_entries = c.n_entries;
    ASSERT_EQ(makeZoomLevels(fp), 0);
    ASSERT_EQ(fp->hdr->n_levels, c.levels.size());
    for (size_t k = 0; k < c.levels.size(); ++k) {
      EXPECT_EQ(fp->hdr->zoom_hdrs->level[k], c.levels[k]);
    }
    abandon_writer(fp);
  }
}

TEST_F(BigwigZoom, LevelThatAddsNoBufferEndsTheLevels) {
  temp_file out("dropped.bw");
  bigwig_file* fp = open_writer(out.path, {{"a"}, {1000000}}, 10);
  ASSERT_NE(fp, nullptr);
  track t{"a", {}, {}, {}};
  for (uint32_t s = 0; s < 1000000; s += 20) t.add(s, s + 10, static_cast<float>(1 + s % 7));
  add_track(fp, t);
  finish_writer(fp);
  bytes_view f = load(out.path);
  std::vector<zoom_level> levels = zoom_levels(f);
  // 6250, 1563 and 391 records: 7, 2 and 1 buffers; the next level needs
  // one buffer too and is not written.
  ASSERT_EQ(levels.size(), 3u);
  std::vector<uint32_t> reductions, blocks;
  for (const zoom_level& z : levels) {
    reductions.push_back(z.reduction);
    blocks.push_back(z.n_blocks);
    uint64_t covered = 0;
    double sum = 0;
    for (size_t i = 0; i < z.records.size(); ++i) {
      const zoom_record& r = z.records[i];
      EXPECT_LE(r.end - r.start, z.reduction);
      if (i > 0) EXPECT_GE(r.start, z.records[i - 1].end);
      covered += r.valid;
      sum += r.sum;
    }
    EXPECT_EQ(covered, 500000u);
    EXPECT_NEAR(sum, f.f64(read_header(f).summary + 24), 1e-6 * sum);
  }
  EXPECT_EQ(reductions, (std::vector<uint32_t>{160, 640, 2560}));
  EXPECT_EQ(blocks, (std::vector<uint32_t>{7, 2, 1}));
  for (uint32_t k = 3; k < 10; ++k) EXPECT_EQ(f.u64(64 + 24 * k + 8), 0u) << "slot " << k;
}

TEST_F(BigwigZoom, ZeroRequestedLevelsWriteNone) {
  temp_file out("none.bw");
  bigwig_file* fp = open_writer(out.path, {{"a"}, {1000}}, 0);
  ASSERT_NE(fp, nullptr);
  track t{"a", {}, {}, {}};
  t.add(0, 10, 1.0f);
  add_track(fp, t);
  finish_writer(fp);
  bytes_view f = load(out.path);
  EXPECT_EQ(read_header(f).zoom_levels, 0);
  EXPECT_EQ(read_header(f).summary, 64u);
}

// The records of one level as the format defines them, one step at a
// time: a record starts at the first base it takes and spans at most
// `reduction` bases (fewer where the window would pass 2^32 - 1, counted
// from the step's start); a buffer holds 1023 records, and a step that
// finds it full closes the last record and starts a new buffer.
std::vector<zoom_record> model_records(const std::vector<track>& tracks, uint32_t reduction) {
  std::vector<zoom_record> out;
  zoom_record r{};
  bool open = false;
  double sum = 0, squares = 0;
  uint32_t in_buffer = 0;
  auto close = [&] {
    if (open) {
      r.sum = static_cast<float>(sum);
      r.sum_squared = static_cast<float>(squares);
      out.push_back(r);
    }
    open = false;
    sum = squares = 0;
  };
  for (uint32_t tid = 0; tid < tracks.size(); ++tid) {
    const track& t = tracks[tid];
    for (size_t i = 0; i < t.starts.size(); ++i) {
      const float v = t.values[i];
      for (uint32_t s = t.starts[i], e = t.ends[i]; s < e;) {
        uint64_t window = reduction;
        if (s + window > UINT32_MAX) window = UINT32_MAX - s;
        if (in_buffer == 1023) {
          close();
          in_buffer = 0;
        }
        uint32_t taken;
        if (open && r.tid == tid && r.start < e && s < uint64_t(r.start) + window) {
          const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(e, r.start + window));
          taken = end - s;
          r.end = end;
          r.valid += taken;
          r.min = std::min(r.min, v);
          r.max = std::max(r.max, v);
        } else {
          close();
          const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(e, s + window));
          taken = end - s;
          r = {tid, s, end, taken, v, v, 0, 0};
          open = true;
          ++in_buffer;
        }
        sum += static_cast<double>(static_cast<float>(taken) * v);
        squares += static_cast<double>(taken) * double(v) * double(v);
        s += taken;
      }
    }
  }
  close();
  return out;
}

// Runs of many sizes (some wider than a window) on a short chromosome,
// whose levels fill several buffers, and runs near the end of a chromosome
// of 2^32 - 1 bases, whose windows the 32-bit range cuts short.
TEST_F(BigwigZoom, RecordsAreThoseOfTheStepByStepDefinition) {
  const uint32_t top = UINT32_MAX;
  std::vector<track> tracks{{"a", {}, {}, {}}, {"top", {}, {}, {}}};
  std::mt19937 rng(11);
  for (uint32_t pos = 0; pos < 3000000;) {
    const uint32_t width = rng() % 10 == 0 ? 1 + rng() % 5000 : 1 + rng() % 120;
    tracks[0].add(pos, pos + width, static_cast<float>(1 + rng() % 40) / 4);
    pos += width + rng() % 150;
  }
  // Single bases every 2^30 keep the gaps within a run length.
  for (uint32_t k = 1; k < 4; ++k) tracks[1].add(k << 30, (k << 30) + 1, 1);
  for (uint32_t pos = top - 4000000; pos < top - 400;) {
    const uint32_t width = 1 + rng() % 200;
    tracks[1].add(pos, pos + width, static_cast<float>(1 + rng() % 9));
    pos += width + rng() % 100;
  }
  tracks[1].add(top - 5, top, 2);
  temp_file out("model.bw");
  bigwig_file* fp = open_writer(out.path, {{"a", "top"}, {3000000, top}}, 10);
  ASSERT_NE(fp, nullptr);
  for (const track& t : tracks) add_track(fp, t, 5000);
  finish_writer(fp);
  std::vector<zoom_level> levels = zoom_levels(load(out.path));
  ASSERT_GE(levels.size(), 2u);
  EXPECT_GT(levels[0].n_blocks, 2u);
  for (const zoom_level& level : levels) {
    SCOPED_TRACE(level.reduction);
    const std::vector<zoom_record> expected = model_records(tracks, level.reduction);
    ASSERT_EQ(level.records.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const zoom_record& e = expected[i];
      expect_record(level.records[i], {double(e.tid), double(e.start), double(e.end),
                                       double(e.valid), e.min, e.max, e.sum, e.sum_squared});
      if (testing::Test::HasFailure()) FAIL() << "record " << i;
    }
  }
}

// Coverage-like data: per chromosome a list of runs covering it, and the
// intervals of its positive runs.
struct coverage_data {
  chromosomes chroms;
  std::vector<std::vector<int32_t>> values, lengths;
  std::vector<track> tracks;
};

coverage_data make_coverage(uint32_t seed, uint32_t n_chroms, uint32_t max_runs) {
  coverage_data d;
  std::mt19937 rng(seed);
  for (uint32_t c = 0; c < n_chroms; ++c) {
    std::string name = "c" + std::to_string(c);
    d.chroms.names.push_back(name);
    track t{name, {}, {}, {}};
    std::vector<int32_t> v, l;
    uint32_t pos = 0;
    uint32_t runs = c == 1 ? 0 : 1 + rng() % max_runs;  // c1 has no coverage
    for (uint32_t j = 0; j < runs; ++j) {
      int32_t value = (j % 2) ? static_cast<int32_t>(1 + rng() % 40) : 0;
      int32_t length = static_cast<int32_t>(1 + rng() % 300);
      if (value > 0) t.add(pos, pos + length, static_cast<float>(value));
      v.push_back(value);
      l.push_back(length);
      pos += length;
    }
    v.push_back(0);
    l.push_back(500);
    pos += 500;
    d.chroms.lengths.push_back(pos);
    d.values.push_back(v);
    d.lengths.push_back(l);
    d.tracks.push_back(t);
  }
  return d;
}

// Zoom levels from the whole-number runs, or (whole_runs false) from the
// real-valued runs of the intervals added.
void write_coverage(const std::string& path, const coverage_data& d, bool whole_runs,
                    bool parallel) {
  writer_settings settings;
  settings.parallel = parallel;
  settings.threads = parallel ? 8 : 1;
  bigwig_file* fp = open_writer(path, d.chroms, 10, settings);
  ASSERT_NE(fp, nullptr);
  for (const track& t : d.tracks) {
    if (!t.starts.empty()) add_track(fp, t, 5000);
  }
  std::vector<const int32_t*> values, lengths;
  std::vector<int32_t> counts;
  for (size_t c = 0; c < d.values.size(); ++c) {
    values.push_back(d.values[c].data());
    lengths.push_back(d.lengths[c].data());
    counts.push_back(static_cast<int32_t>(d.values[c].size()));
  }
  zoom_runs runs;
  runs.values = values.data();
  runs.lengths = lengths.data();
  runs.counts = counts.data();
  finish_writer(fp, whole_runs ? &runs : nullptr);
}

// Zoom records from whole-number or real runs, levels filled one after the
// other or side by side (in parallel mode, next to the data block
// compression): always the same file.
TEST_F(BigwigZoom, WholeAndRealRunsGiveTheSameFile) {
  coverage_data d = make_coverage(5, 6, 200000);
  temp_file reference("reference.bw"), other("other.bw");
  write_coverage(reference.path, d, false, false);
  std::vector<uint8_t> expected = read_bytes(reference.path);
  EXPECT_GE(read_header(bytes_view{expected}).zoom_levels, 3);
  struct mode {
    bool runs, parallel;
  };
  for (mode m : {mode{true, false}, mode{true, true}, mode{false, true}}) {
    SCOPED_TRACE(std::to_string(m.runs) + std::to_string(m.parallel));
    write_coverage(other.path, d, m.runs, m.parallel);
    EXPECT_TRUE(read_bytes(other.path) == expected);
  }
}

}  // namespace
