// The bigWig export beside the coverage pass: the engine hands on each
// reference once a later one's records come (and never on a file that goes
// back), and the files written beside the pass are byte for byte those
// written after it, at several thread counts, on files of many batches.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bam_fixture.h"
#include "coverage/bigwig_export.h"
#include "coverage/coverage_engine.h"

namespace {

const std::vector<fixture::reference> refs = {
    {"chr1", 30000}, {"chr2", 20000}, {"bare", 5000}, {"chr3", 12000}, {"chrM", 600}};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Records on every reference but "bare", in reference order unless
// `back_at` is set: then the record at that index goes back to chr1.
// Spliced, deleted and clipped reads on both strands, some past the end of
// chrM, and unmapped records at the end.
std::vector<fixture::record> sorted_records(int per_ref, unsigned seed, int back_at = -1) {
  std::mt19937 rng(seed);
  std::vector<fixture::record> out;
  for (int32_t ref : {0, 1, 3, 4}) {
    std::vector<int32_t> starts;
    for (int i = 0; i < per_ref; ++i) starts.push_back(int32_t(rng() % refs[ref].length));
    std::sort(starts.begin(), starts.end());
    for (int32_t pos : starts) {
      fixture::record r;
      r.name = "q" + std::to_string(out.size());
      r.ref_id = ref;
      r.pos = pos;
      r.flag = uint16_t(rng() % 2 ? 16 : 0);
      switch (rng() % 3) {
        case 0: r.cigar = {{'M', 60}}; r.seq = std::string(60, 'A'); break;
        case 1: r.cigar = {{'S', 3}, {'M', 20}, {'N', 400}, {'M', 17}}; r.seq = std::string(40, 'C'); break;
        default: r.cigar = {{'M', 12}, {'D', 5}, {'M', 13}}; r.seq = std::string(25, 'G'); break;
      }
      out.push_back(r);
    }
  }
  for (int i = 0; i < 20; ++i) {
    fixture::record r;
    r.name = "u" + std::to_string(i);
    r.ref_id = -1;
    r.pos = -1;
    r.flag = 4;
    r.cigar = {};
    out.push_back(r);
  }
  if (back_at >= 0) {
    out[size_t(back_at)].ref_id = 0;
    out[size_t(back_at)].pos = 100;
  }
  return out;
}

std::string bam_of(const std::vector<fixture::record>& records, const std::string& name) {
  return fixture::bam_file_of(refs, records, name, 3000);
}

// Passes of a few hundred bytes: a file of many batches.
void use_small_buffers(bam_reader& reader) {
  reader.pass_quantum = 2000;
  reader.fill_passes = 2;
}

scan_request request_for(const std::string& bam, int threads) {
  scan_request request;
  request.path = bam;
  request.n_threads = threads;
  request.reader_setup = use_small_buffers;
  return request;
}

// What the engine handed on, as runs.
struct handed_runs {
  coverage_handoff handoff;
  std::vector<std::vector<int32_t>> values, lengths;
  std::vector<uint32_t> ref_lengths;
  handed_runs() {
    handoff.begin = [this](const std::vector<std::string>&, const std::vector<uint32_t>& l) {
      ref_lengths = l;
    };
    handoff.take = [this](int32_t r, std::vector<reference_segments_of_slots>& per_track) {
      EXPECT_EQ(size_t(r), values.size()) << "references in order";
      values.emplace_back();
      lengths.emplace_back();
      runs_of_segments(per_track[0], ref_lengths[r], values.back(), lengths.back());
    };
  }
};

TEST(CoverageHandoff, ReferencesGoOnInOrderWithTheRunsOfTheWholePass) {
  const std::string bam = bam_of(sorted_records(300, 7), "handoff_sorted");
  for (int threads : {1, 3, 8}) {
    call_status plain_status, status;
    coverage_runs plain;
    ASSERT_TRUE(compute_coverage(request_for(bam, threads), plain_status, plain));
    handed_runs handed;
    coverage_options options;
    options.handoff = &handed.handoff;
    std::vector<coverage_runs> tracks;
    ASSERT_TRUE(compute_coverage_tracks(request_for(bam, threads), options, status, tracks));
    // The unmapped records at the end follow chrM: every reference goes on.
    EXPECT_FALSE(handed.handoff.out_of_order);
    ASSERT_EQ(handed.handoff.handed, int32_t(refs.size())) << threads;
    for (size_t r = 0; r < refs.size(); ++r) {
      EXPECT_EQ(handed.values[r], plain.values[r]) << refs[r].name << " at " << threads;
      EXPECT_EQ(handed.lengths[r], plain.run_lengths[r]) << refs[r].name << " at " << threads;
      EXPECT_TRUE(tracks[0].values[r].empty()) << "left to the handoff";
    }
  }
  unlink(bam.c_str());
}

TEST(CoverageHandoff, AFileThatGoesBackIsSaidToAndHandsOnNothingAfter) {
  // Back to chr1 from chr3: chr1 and chr2 have gone on already.
  const std::vector<fixture::record> records = sorted_records(300, 8, 700);
  const std::string bam = bam_of(records, "handoff_back");
  handed_runs handed;
  coverage_options options;
  options.handoff = &handed.handoff;
  std::vector<coverage_runs> tracks;
  call_status status;
  ASSERT_TRUE(compute_coverage_tracks(request_for(bam, 3), options, status, tracks));
  EXPECT_TRUE(handed.handoff.out_of_order);
  EXPECT_GT(handed.handoff.handed, 0);
  EXPECT_LT(handed.handoff.handed, 4);
  unlink(bam.c_str());
}

// The export written beside the pass against the one written after it.
struct export_case {
  const char* what;
  int back_at;  // -1: in order
  bool two_strands;
  bool zeros;
  double factor;  // 0: none
};

class OverlappedExport : public ::testing::TestWithParam<export_case> {};

TEST_P(OverlappedExport, WritesTheBytesOfTheExportAfterThePass) {
  const export_case c = GetParam();
  const std::string bam = bam_of(sorted_records(400, 11, c.back_at), std::string("overlap_") + c.what);
  char pattern[] = "/tmp/nivostra-overlap-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  auto export_to = [&](const std::string& name, int threads, bool beside) {
    bigwig_export_options options;
    options.out_path = dir + "/" + name + "_plus.bw";
    if (c.two_strands) {
      options.more_out_paths = {dir + "/" + name + "_minus.bw"};
      options.coverage.tracks = {strand_track::plus, strand_track::minus};
    }
    options.zeros = c.zeros;
    if (c.factor > 0) {
      options.scaling.mode = track_scaling::kind::factor;
      options.scaling.given_factor = c.factor;
    }
    options.zoom_levels = 4;
    options.beside_pass = beside;
    call_status status;
    EXPECT_TRUE(export_coverage_bigwig(request_for(bam, threads), options, status))
        << status.failure;
    // The warnings of one pass, once, on either path.
    EXPECT_EQ(status.warnings().size(), 1u) << c.what << " at " << threads;
    std::string bytes = read_all(options.out_path);
    if (c.two_strands) bytes += read_all(options.more_out_paths[0]);
    unlink(options.out_path.c_str());
    if (c.two_strands) unlink(options.more_out_paths[0].c_str());
    return bytes;
  };
  const std::string after = export_to("after", 3, false);
  ASSERT_GT(after.size(), 1000u);
  for (int threads : {1, 3, 8})
    EXPECT_TRUE(export_to("beside", threads, true) == after) << c.what << " at " << threads;
  rmdir(dir.c_str());
  unlink(bam.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OverlappedExport,
    ::testing::Values(export_case{"sorted", -1, false, false, 0},
                      export_case{"strands", -1, true, false, 0},
                      export_case{"zeros_factor", -1, false, true, 2.5},
                      export_case{"back_late", 700, false, false, 0},
                      export_case{"back_early", 3, true, false, 0}),
    [](const ::testing::TestParamInfo<export_case>& info) { return std::string(info.param.what); });

}  // namespace
