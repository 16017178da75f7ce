// A bigWig export stopped at any of its stop checks (coverage sorting,
// interval batches, zoom rounds, the finishing steps) reports the interrupt,
// leaves an existing target byte for byte and no temporary behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bam_fixture.h"
#include "coverage/bigwig_export.h"

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int entries_in(const std::string& dir) {
  int n = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) n += std::string(e->d_name) != "." && e->d_name != std::string("..");
    closedir(d);
  }
  return n;
}

// Records spread over three references, with overlaps, so that every step
// of the export has work.
std::string export_fixture() {
  using namespace fixture;
  std::vector<reference> refs = {{"chr1", 200000}, {"chr2", 150000}, {"chr3", 5000}};
  bytes stream = header(refs);
  for (int i = 0; i < 6000; ++i) {
    record r;
    r.name = "r" + std::to_string(i);
    r.ref_id = i % 3 == 2 ? 1 : 0;
    r.pos = (i * 37) % 190000;
    r.cigar = {{'M', 30}, {'D', 3}, {'M', 20}};
    r.seq = std::string(50, 'A');
    stream += encode(r);
  }
  return bam_file("export_stop", stream, 20000);
}

// (threads, bin size): bins are written after the pass, single bases
// beside it.
class ExportStopTest : public ::testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(ExportStopTest, StoppingAtAnyCheckLeavesTheOldFile) {
  const int threads = std::get<0>(GetParam());
  const int bin_size = std::get<1>(GetParam());
  const std::string bam = export_fixture();
  char pattern[] = "/tmp/nivostra-export-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string target = dir + "/out.bw";
  std::ofstream(target) << "old track";

  int calls = 0;
  int stop_at = 0;
  scan_request request;
  request.path = bam;
  request.n_threads = threads;
  request.should_stop = [&] { return ++calls == stop_at; };
  bigwig_export_options options;
  options.out_path = target;
  options.bin_size = uint32_t(bin_size);

  // Stop at the first check, then the second, ... until a run gets through.
  bool finished = false;
  for (stop_at = 1; stop_at < 1000 && !finished; ++stop_at) {
    calls = 0;
    call_status status;
    finished = export_coverage_bigwig(request, options, status);
    if (finished) break;
    ASSERT_TRUE(status.interrupted) << "stop at check " << stop_at << ": " << status.failure;
    EXPECT_EQ(status.failure, "interrupted");
    EXPECT_EQ(read_all(target), "old track") << "stop at check " << stop_at;
    EXPECT_EQ(entries_in(dir), 1) << "stop at check " << stop_at;
  }
  ASSERT_TRUE(finished);
  // After the pass: sorting, the open file, the batches, the finishing
  // steps, each checked. Beside it the writers' checks are on their own
  // threads and see what the calling thread was told: between the pass's
  // sorting rounds, while it waits for the writers and at the end.
  EXPECT_GE(stop_at, bin_size > 1 ? 6 : 3);
  EXPECT_NE(read_all(target), "old track");
  EXPECT_EQ(entries_in(dir), 1);
  unlink(target.c_str());
  rmdir(dir.c_str());
  unlink(bam.c_str());
}

INSTANTIATE_TEST_SUITE_P(Threads, ExportStopTest,
                         ::testing::Combine(::testing::Values(1, 3), ::testing::Values(1, 2)));

// Strands written side by side: a stop asked at any point stops every
// writer and leaves every target as it was; a call not stopped replaces
// both.
TEST(ExportStopSideBySide, AStopLeavesEveryTarget) {
  const std::string bam = export_fixture();
  char pattern[] = "/tmp/nivostra-export-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string plus = dir + "/plus.bw", minus = dir + "/minus.bw";
  std::ofstream(plus) << "old plus";
  std::ofstream(minus) << "old minus";
  bool finished = false;
  int stop_from = 1;
  for (; stop_from < 1000 && !finished; ++stop_from) {
    int calls = 0;
    scan_request request;
    request.path = bam;
    request.n_threads = 4;
    request.should_stop = [&] { return ++calls >= stop_from; };
    bigwig_export_options options;
    options.out_path = plus;
    options.more_out_paths = {minus};
    options.coverage.tracks = {strand_track::plus, strand_track::minus};
    call_status status;
    finished = export_coverage_bigwig(request, options, status);
    if (finished) break;
    EXPECT_TRUE(status.interrupted) << "stop from check " << stop_from << ": " << status.failure;
    EXPECT_EQ(status.failure, "interrupted");
    EXPECT_EQ(read_all(plus), "old plus");
    EXPECT_EQ(read_all(minus), "old minus");
    EXPECT_EQ(entries_in(dir), 2);
  }
  ASSERT_TRUE(finished);
  EXPECT_GE(stop_from, 3) << "the checks before and after the writers";
  EXPECT_NE(read_all(plus), "old plus");
  EXPECT_NE(read_all(minus), "old minus");
  EXPECT_EQ(entries_in(dir), 2);
  unlink(plus.c_str());
  unlink(minus.c_str());
  rmdir(dir.c_str());
  unlink(bam.c_str());
}

// The hook before the files are put in place sees every warning of the
// call, and when it throws (the R side's warning turned into an error)
// every target stays as it was and no temporary is left, for one track and
// for tracks written side by side.
TEST(ExportBeforeCommit, AThrowingHookLeavesEveryTarget) {
  using namespace fixture;
  // A header shorter than its records: the scan warns of them.
  bytes stream = header({{"chr1", 1000}});
  for (int i = 0; i < 500; ++i) {
    record r;
    r.name = "r" + std::to_string(i);
    r.pos = i * 3;
    r.flag = i % 2 ? 16 : 0;
    stream += encode(r);
  }
  const std::string bam = bam_file("export_hook", stream, 4000);
  char pattern[] = "/tmp/nivostra-export-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  const std::string plus = dir + "/plus.bw", minus = dir + "/minus.bw";
  for (const bool two : {false, true}) {
    std::ofstream(plus) << "old plus";
    std::ofstream(minus) << "old minus";
    scan_request request;
    request.path = bam;
    request.n_threads = 3;
    bigwig_export_options options;
    options.out_path = plus;
    if (two) {
      options.more_out_paths = {minus};
      options.coverage.tracks = {strand_track::plus, strand_track::minus};
    }
    std::vector<std::string> seen;
    options.before_commit = [&](call_status& status) {
      seen = status.warnings();
      throw std::runtime_error("a warning turned into an error");
    };
    call_status status;
    EXPECT_THROW(export_coverage_bigwig(request, options, status), std::runtime_error);
    ASSERT_EQ(seen.size(), 1u) << two;
    EXPECT_NE(seen[0].find("beyond the end"), std::string::npos) << seen[0];
    EXPECT_EQ(read_all(plus), "old plus") << two;
    EXPECT_EQ(read_all(minus), "old minus") << two;
    EXPECT_EQ(entries_in(dir), 2) << two;
    // Without the throw, the files are replaced after the hook.
    options.before_commit = [&](call_status& s) { s.log.clear(log_level::warning); };
    call_status done;
    ASSERT_TRUE(export_coverage_bigwig(request, options, done)) << done.failure;
    EXPECT_TRUE(done.warnings().empty());
    EXPECT_NE(read_all(plus), "old plus");
    EXPECT_EQ(read_all(minus) != "old minus", two);
  }
  unlink(plus.c_str());
  unlink(minus.c_str());
  rmdir(dir.c_str());
  unlink(bam.c_str());
}

}  // namespace
