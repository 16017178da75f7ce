// The call's log: lines kept in the order they were said, each level apart,
// and the reader's lines reaching the log it was handed, the same at every
// thread count.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bam_fixture.h"
#include "call/call_status.h"
#include "reader/blocks/byte_reader.h"
#include "summaries/summaries.h"

namespace {

TEST(CallLog, KeepsLinesInOrderAndSplitsWrites) {
  call_status status;
  status.note("first cause");
  status.warn("a warning\nthat spans lines");  // a warning stays whole
  status.log.write("two\nlines\n\n");          // a write is split, empty pieces dropped
  status.log.add(log_level::profile, "timing");
  status.log.add(log_level::message, "writer says");
  EXPECT_EQ(status.diagnostics(), (std::vector<std::string>{"first cause", "two", "lines"}));
  EXPECT_EQ(status.warnings(), (std::vector<std::string>{"a warning\nthat spans lines"}));
  EXPECT_EQ(status.log.text(log_level::profile), "timing\n");
  ASSERT_EQ(status.log.lines().size(), 6u);
  EXPECT_EQ(status.log.lines()[1].level, log_level::warning);
  EXPECT_EQ(status.log.lines()[4].text, "timing");
  status.log.clear(log_level::diagnostic);
  EXPECT_TRUE(status.diagnostics().empty());
  EXPECT_EQ(status.log.lines().size(), 3u);
  call_log other;
  other.add(log_level::diagnostic, "from a track");
  status.log.append(other);
  EXPECT_EQ(status.log.lines().back().text, "from a track");
}

// Two calls side by side each keep their own lines: nothing is shared.
TEST(CallLog, EachCallHasItsOwnLog) {
  omp_set_num_threads(8);
  const std::string good = fixture::bam_file("log_good", fixture::bytes("BAM\1", 4) +
                                                             fixture::bytes(8, '\0'));
  // Without its end-of-file block: the open fails with a line saying so.
  const std::string truncated = fixture::write_temp(
      fixture::join(fixture::bgzf_blocks(fixture::bytes("BAM\1", 4) + fixture::bytes(8, '\0'), 100)),
      "log_truncated");
  std::string first_lines;
  for (int threads : {1, 3, 8}) {
    call_status a, b;
    mapq_distribution({truncated, threads}, a);
    mapq_distribution({good, threads}, b);
    EXPECT_EQ(a.failure, "Failed to open BAM file");
    EXPECT_NE(a.log.text().find("EOF bit corrupt"), std::string::npos) << a.log.text();
    EXPECT_TRUE(b.ok()) << b.failure << b.log.text();
    EXPECT_TRUE(b.log.empty()) << b.log.text();
    if (threads == 1) first_lines = a.log.text();
    EXPECT_EQ(a.log.text(), first_lines) << threads;
  }
  std::remove(good.c_str());
  std::remove(truncated.c_str());
}

TEST(LocalFile, ReadsExactlyOrFails) {
  const std::string path = fixture::write_temp("0123456789", "local_file");
  std::unique_ptr<byte_reader> bytes = open_local_file(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->size(), 10u);
  char got[4] = {};
  EXPECT_TRUE(bytes->read_at(got, 3, 4));
  EXPECT_EQ(std::string(got, 4), "3456");
  EXPECT_FALSE(bytes->read_at(got, 8, 4));  // past the end: never a short read
  EXPECT_FALSE(bytes->identity().empty());
  const std::string other = fixture::write_temp("0123456789", "local_file_other");
  EXPECT_NE(open_local_file(other)->identity(), bytes->identity());
  EXPECT_FALSE(open_local_file("/nonexistent/nivostra/file"));
  std::remove(path.c_str());
  std::remove(other.c_str());
}

}  // namespace
