// Writers side by side: two writers in two threads give the files of their
// serial runs, a failed or stopped writer leaves the other writing, the
// settings of one export never reach the next, and the strands of one
// export written side by side are the files of single-strand exports.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "bam_fixture.h"
#include "bigwig_test_support.h"
#include "coverage/bigwig_export.h"

namespace {

using namespace bwtest;

// Varied coverage of a few chromosomes as runs (gaps of value 0).
struct coverage_case {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  std::vector<std::vector<int32_t>> values, run_lengths;
};

// With `wider_after_first`, the runs of every chromosome but the first are
// five times as long.
coverage_case make_case(uint32_t seed, bool wider_after_first = false) {
  coverage_case c;
  std::mt19937 rng(seed);
  for (int k = 0; k < 4; ++k) {
    c.names.push_back("chr" + std::to_string(k));
    std::vector<int32_t> v, l;
    uint32_t pos = 0;
    const uint32_t runs = 20000 + rng() % 60000;
    const int32_t widen = wider_after_first && k > 0 ? 5 : 1;
    for (uint32_t j = 0; j < runs; ++j) {
      v.push_back(j % 3 == 0 ? 0 : int32_t(1 + rng() % 60));
      l.push_back(widen * int32_t(1 + rng() % 40));
      pos += uint32_t(l.back());
    }
    c.lengths.push_back(pos);
    c.values.push_back(v);
    c.run_lengths.push_back(l);
  }
  return c;
}

// How write_case hands the runs over: at finish() only, or also before the
// items (prepare_zoom), and whether the items are one per run of positive
// value or miss one.
struct write_mode {
  bool prepare = true;
  bool drop_an_item = false;
  // The zoom levels filled chromosome by chromosome as each is written
  // (zoom_so_far), on levels guessed from the first.
  bool so_far = false;
};

// Writes `c` through a bigwig_writer; `fail_at` > 0 makes the stop check say
// stop at its fail_at-th question. Returns whether finish() succeeded.
bool write_case(const std::string& path, const coverage_case& c, unsigned threads,
                int fail_at = 0, write_mode mode = {}) {
  std::vector<const int32_t*> values, lengths;
  std::vector<int32_t> counts;
  for (size_t r = 0; r < c.names.size(); ++r) {
    values.push_back(c.values[r].data());
    lengths.push_back(c.run_lengths[r].data());
    counts.push_back(int32_t(c.values[r].size()));
  }
  zoom_runs runs;
  runs.values = values.data();
  runs.lengths = lengths.data();
  runs.counts = counts.data();
  bigwig_writer_settings settings;
  settings.threads = threads;
  int asked = 0;
  if (fail_at > 0) settings.should_stop = [&] { return ++asked == fail_at; };
  bigwig_writer writer(settings);
  if (!writer.open(open_stream(path), c.names, c.lengths)) return false;
  if (mode.prepare && !writer.prepare_zoom(runs)) return false;
  for (size_t r = 0; r < c.names.size(); ++r) {
    std::vector<uint32_t> s, e;
    std::vector<float> v;
    uint32_t pos = 0;
    for (size_t j = 0; j < c.values[r].size(); ++j) {
      const uint32_t next = pos + uint32_t(c.run_lengths[r][j]);
      if (c.values[r][j] > 0) {
        s.push_back(pos);
        e.push_back(next);
        v.push_back(float(c.values[r][j]));
      }
      pos = next;
    }
    if (mode.drop_an_item && r == 0) {
      s.pop_back();
      e.pop_back();
      v.pop_back();
    }
    // Two calls per chromosome: the section goes on across them.
    const uint32_t half = uint32_t(s.size() / 2);
    if (!writer.add_intervals(c.names[r].c_str(), s.data(), e.data(), v.data(), half) ||
        !writer.append_intervals(s.data() + half, e.data() + half, v.data() + half,
                                 uint32_t(s.size()) - half))
      return false;
    // Only the chromosomes written so far are in the tables it reads.
    if (mode.so_far) {
      std::vector<int32_t> so_far_counts(counts.begin(), counts.begin() + r + 1);
      so_far_counts.resize(counts.size(), 0);
      zoom_runs written = runs;
      written.counts = so_far_counts.data();
      EXPECT_TRUE(writer.zoom_so_far(written, uint32_t(r)));
    }
  }
  const bool ok = writer.finish(runs);
  if (!ok && fail_at > 0) EXPECT_EQ(writer.error().code, bigwig_errc::stopped);
  return ok;
}

// Zoom levels filled by the writer's threads while the items are written
// are those finish() makes; when the items are not what the runs predict,
// finish() makes them anew, and the file is again the same. A writer given
// the runs and then dropped stops its threads without a fault.
TEST(BigwigWriters, ZoomLevelsMadeBesideTheItemsAreThoseOfFinish) {
  const coverage_case c = make_case(5);
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop);
    temp_file at_finish("at_finish.bw");
    ASSERT_TRUE(write_case(at_finish.path, c, 1, 0, {false, drop}));
    const std::vector<uint8_t> expected = read_bytes(at_finish.path);
    EXPECT_GT(read_header(bytes_view{expected}).zoom_levels, 1);
    for (unsigned threads : {2u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      temp_file beside("beside.bw");
      ASSERT_TRUE(write_case(beside.path, c, threads, 0, {true, drop}));
      EXPECT_TRUE(read_bytes(beside.path) == expected);
    }
  }
  for (unsigned threads : {2u, 8u}) {
    temp_file dropped("dropped.bw");
    std::vector<const int32_t*> values, lengths;
    std::vector<int32_t> counts;
    for (size_t r = 0; r < c.names.size(); ++r) {
      values.push_back(c.values[r].data());
      lengths.push_back(c.run_lengths[r].data());
      counts.push_back(int32_t(c.values[r].size()));
    }
    zoom_runs runs;
    runs.values = values.data();
    runs.lengths = lengths.data();
    runs.counts = counts.data();
    bigwig_writer_settings settings;
    settings.threads = threads;
    bigwig_writer writer(settings);
    ASSERT_TRUE(writer.open(open_stream(dropped.path), c.names, c.lengths));
    ASSERT_TRUE(writer.prepare_zoom(runs));
    EXPECT_NE(writer.handle()->early, nullptr) << "the team was given the levels";
  }
}

// Zoom levels filled chromosome by chromosome on levels guessed from the
// first one are those finish() makes, when the guess holds (the averages of
// the first chromosome and of the file give the same levels) and when it
// does not (the later chromosomes have wider runs): the file is the same.
TEST(BigwigWriters, ZoomLevelsFilledChromosomeByChromosomeAreThoseOfFinish) {
  for (bool wider : {false, true}) {
    SCOPED_TRACE(wider);
    const coverage_case c = make_case(9, wider);
    auto average = [&](size_t chroms) {
      uint64_t n = 0, bases = 0;
      for (size_t r = 0; r < chroms; ++r)
        for (size_t j = 0; j < c.values[r].size(); ++j)
          if (c.values[r][j] > 0) ++n, bases += uint64_t(c.run_lengths[r][j]);
      return bases / n;
    };
    EXPECT_EQ(average(1) != average(c.names.size()), wider) << "the guess fails when wider";
    temp_file at_finish("at_finish.bw");
    ASSERT_TRUE(write_case(at_finish.path, c, 1, 0, {false, false, false}));
    const std::vector<uint8_t> expected = read_bytes(at_finish.path);
    EXPECT_GT(read_header(bytes_view{expected}).zoom_levels, 1);
    for (unsigned threads : {1u, 3u, 8u}) {
      SCOPED_TRACE(threads);
      temp_file so_far("so_far.bw");
      ASSERT_TRUE(write_case(so_far.path, c, threads, 0, {false, false, true}));
      EXPECT_TRUE(read_bytes(so_far.path) == expected);
    }
  }
}

TEST(BigwigWriters, TwoWritersInTwoThreadsWriteTheirSerialFiles) {
  const coverage_case a = make_case(1), b = make_case(2);
  temp_file serial_a("serial_a.bw"), serial_b("serial_b.bw");
  ASSERT_TRUE(write_case(serial_a.path, a, 1));
  ASSERT_TRUE(write_case(serial_b.path, b, 1));
  const std::vector<uint8_t> expected_a = read_bytes(serial_a.path);
  const std::vector<uint8_t> expected_b = read_bytes(serial_b.path);
  EXPECT_GT(read_header(bytes_view{expected_a}).zoom_levels, 1);
  for (unsigned threads : {1u, 3u}) {
    SCOPED_TRACE(threads);
    temp_file out_a("side_a.bw"), out_b("side_b.bw");
    bool ok_a = false, ok_b = false;
    std::thread ta([&] { ok_a = write_case(out_a.path, a, threads); });
    std::thread tb([&] { ok_b = write_case(out_b.path, b, threads); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ok_a && ok_b);
    EXPECT_TRUE(read_bytes(out_a.path) == expected_a);
    EXPECT_TRUE(read_bytes(out_b.path) == expected_b);
  }
}

TEST(BigwigWriters, AStoppedOrFailedWriterLeavesTheOtherWriting) {
  const coverage_case a = make_case(3), b = make_case(4);
  temp_file serial_b("serial_b.bw");
  ASSERT_TRUE(write_case(serial_b.path, b, 3));
  const std::vector<uint8_t> expected_b = read_bytes(serial_b.path);
  for (int stop_at : {1, 2, 3}) {
    SCOPED_TRACE(stop_at);
    temp_file out_a("stopped_a.bw"), out_b("going_b.bw");
    bool ok_a = true, ok_b = false;
    std::thread ta([&] { ok_a = write_case(out_a.path, a, 3, stop_at); });
    std::thread tb([&] { ok_b = write_case(out_b.path, b, 3); });
    ta.join();
    tb.join();
    EXPECT_FALSE(ok_a);
    ASSERT_TRUE(ok_b);
    EXPECT_TRUE(read_bytes(out_b.path) == expected_b);
  }
  // A writer whose items are refused fails with a typed error, the other goes on.
  temp_file out_a("refused_a.bw"), out_b("going_b.bw");
  bool ok_b = false;
  std::thread tb([&] { ok_b = write_case(out_b.path, b, 3); });
  {
    bigwig_writer writer(bigwig_writer_settings{});
    ASSERT_TRUE(writer.open(open_stream(out_a.path), a.names, a.lengths));
    uint32_t s[] = {5}, e[] = {9};
    float v[] = {1};
    EXPECT_FALSE(writer.add_intervals("no such chromosome", s, e, v, 1));
    EXPECT_EQ(writer.error().code, bigwig_errc::intervals);
    EXPECT_EQ(writer.error().what, "writing intervals failed");
    EXPECT_FALSE(writer.finish(zoom_runs()));
    EXPECT_EQ(writer.error().code, bigwig_errc::intervals) << "the first failure is kept";
  }
  tb.join();
  ASSERT_TRUE(ok_b);
  EXPECT_TRUE(read_bytes(out_b.path) == expected_b);
}

// Records on both strands over two references, for exports.
std::string export_bam() {
  using namespace fixture;
  std::vector<reference> refs = {{"chr1", 300000}, {"chr2", 120000}};
  bytes stream = header(refs);
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    record r;
    r.name = "r" + std::to_string(i);
    r.ref_id = i % 4 == 3 ? 1 : 0;
    r.pos = int32_t(rng() % (r.ref_id ? 110000 : 290000));
    r.flag = (i % 3 == 0) ? 16 : 0;
    r.cigar = {{'M', 20 + rng() % 60}};
    r.seq = std::string(r.cigar[0].second, 'A');
    stream += encode(r);
  }
  return bam_file("writer_export", stream, 30000);
}

bool run_export(const std::string& bam, const std::vector<std::string>& paths,
                const std::vector<strand_track>& tracks, int threads, int level = 1,
                int zooms = 10) {
  scan_request request;
  request.path = bam;
  request.n_threads = threads;
  bigwig_export_options options;
  options.out_path = paths[0];
  options.more_out_paths.assign(paths.begin() + 1, paths.end());
  options.coverage.tracks = tracks;
  options.compress_level = level;
  options.zoom_levels = zooms;
  call_status status;
  const bool ok = export_coverage_bigwig(request, options, status);
  EXPECT_TRUE(ok) << status.failure;
  return ok;
}

TEST(BigwigWriters, SettingsOfOneExportNeverReachTheNext) {
  const std::string bam = export_bam();
  temp_file first("first.bw"), level9("level9.bw"), second("second.bw");
  ASSERT_TRUE(run_export(bam, {first.path}, {strand_track::both}, 3));
  ASSERT_TRUE(run_export(bam, {level9.path}, {strand_track::both}, 3, 9, 0));
  ASSERT_TRUE(run_export(bam, {second.path}, {strand_track::both}, 3));
  EXPECT_EQ(read_header(load(level9.path)).zoom_levels, 0);
  EXPECT_FALSE(read_bytes(level9.path) == read_bytes(first.path));
  EXPECT_TRUE(read_bytes(second.path) == read_bytes(first.path));
  unlink(bam.c_str());
}

TEST(BigwigWriters, StrandsWrittenSideBySideAreTheSingleStrandFiles) {
  const std::string bam = export_bam();
  temp_file plus("plus.bw"), minus("minus.bw");
  ASSERT_TRUE(run_export(bam, {plus.path}, {strand_track::plus}, 1));
  ASSERT_TRUE(run_export(bam, {minus.path}, {strand_track::minus}, 1));
  const std::vector<uint8_t> expected_plus = read_bytes(plus.path);
  const std::vector<uint8_t> expected_minus = read_bytes(minus.path);
  EXPECT_FALSE(expected_plus == expected_minus);
  for (int threads : {1, 2, 5, 8}) {
    SCOPED_TRACE(threads);
    temp_file both_plus("both_plus.bw"), both_minus("both_minus.bw");
    ASSERT_TRUE(run_export(bam, {both_plus.path, both_minus.path},
                           {strand_track::plus, strand_track::minus}, threads));
    EXPECT_TRUE(read_bytes(both_plus.path) == expected_plus);
    EXPECT_TRUE(read_bytes(both_minus.path) == expected_minus);
  }
  unlink(bam.c_str());
}

}  // namespace
