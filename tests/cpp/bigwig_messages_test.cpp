// The writer's diagnostic lines, as they reach the handle's messages.
#include <regex>

#include "bigwig_read.h"
#include "bigwig_test_support.h"

namespace {

using namespace bwtest;

// Provokes failures and one timing report and compares the text left in the handle's messages. The
// first test finalizes a small file but keeps the handle, so reads on it can be made to fail one
// by one, each checked through messages.back(). A failed open returns no handle, so its message
// goes to a vector of the caller. The close test looks at return codes only.
TEST(BigwigMessages, ReadPathFailures) {
  temp_file out("read_path.bw");
  bigwig_file* fp = open_writer(out.path, {{"a"}, {100}}, 0);
  ASSERT_NE(fp, nullptr);
  const char* a[] = {"a"};
  uint32_t s[] = {1}, e[] = {5};
  float v[] = {1};
  ASSERT_EQ(bwAddIntervals(fp, a, s, e, v, 1), 0);
  ASSERT_EQ(bwFinalize(fp), 0);

  EXPECT_EQ(bwGetOverlappingBlocks(fp, "chrZ", 0, 10), nullptr);
  EXPECT_EQ(fp->messages.back(), "[bwGetOverlappingBlocks] Non-existent contig: chrZ");

  EXPECT_EQ(readRTreeIdx(fp, 0), nullptr);  // offset 0 holds the file magic
  EXPECT_EQ(fp->messages.back(), "[readRTreeIdx] Mismatch in the magic number!");

  overlap_blocks* blocks = bwGetOverlappingBlocks(fp, "a", 0, 100);
  ASSERT_NE(blocks, nullptr);
  ASSERT_EQ(blocks->n, 1u);
  blocks->offset[0] += 1;  // not the start of a zlib stream
  EXPECT_EQ(bwGetOverlappingIntervalsCore(fp, blocks, 0, 0, 100), nullptr);
  EXPECT_EQ(fp->messages.back(), "[bwGetOverlappingIntervalsCore] Got an error");
  destroyBWOverlapBlock(blocks);
  abandon_writer(fp);

  std::vector<std::string> why;
  const std::string missing = temp_path("missing.bw");
  EXPECT_EQ(bwOpenForReading(missing.c_str(), &why), nullptr);
  EXPECT_EQ(why, (std::vector<std::string>{"[urlOpen] Couldn't open " + missing + " for reading"}));
}

TEST(BigwigMessages, CloseReportsAFailedFinish) {
  FILE* device = std::fopen("/dev/full", "w+b");
  if (!device) GTEST_SKIP() << "/dev/full is not available";
  bigwig_file* fp = bwOpenStream(device, {});
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(bwCreateHdr(fp, 0), 0);
  const char* names[] = {"a"};
  uint32_t lengths[] = {100};
  fp->cl = bwCreateChromList(names, lengths, 1);
  // Writes to /dev/full fail as if the disk were full. EXPECT instead of ASSERT lets the test go
  // on to bwClose, which also releases the handle.
  EXPECT_NE(bwWriteHdr(fp), 0) << "the device takes no bytes";
  EXPECT_NE(bwClose(fp), 0) << "finishing cannot write either";
}

TEST(BigwigMessages, FinalizeTimingLine) {
  temp_file out("timing.bw");
  writer_settings settings;
  settings.verbose = true;
  bigwig_file* fp = open_writer(out.path, {{"a"}, {1000}}, 10, settings);
  ASSERT_NE(fp, nullptr);
  track t{"a", {}, {}, {}};
  t.add(1, 5, 1.0f);
  add_track(fp, t);
  // The runs are handed over by hand because bwFinalize is called directly here, which keeps the
  // handle and its messages readable afterwards.
  fp->runs = runs_of_handles()[fp].runs();
  ASSERT_EQ(bwFinalize(fp), 0);
  // Exactly one message: a successful verbose run adds the timing line and nothing else.
  ASSERT_EQ(fp->messages.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      fp->messages[0],
      std::regex("\\[bwFinalize\\] makeZoom\\+constructZoomLevels\\(re-read\\)=[0-9]+\\.[0-9]s  "
                 "writeZoomLevels\\(compress\\)=[0-9]+\\.[0-9]s")))
      << fp->messages[0];
  abandon_writer(fp);
}

}  // namespace
