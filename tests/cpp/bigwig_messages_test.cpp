// The writer's diagnostic lines, as they reach the message sink.
#include <regex>
#include <sys/stat.h>

#include "bigwig_test_support.h"

namespace {

using namespace bwtest;

TEST(BigwigMessages, OpeningFailures) {
  message_capture messages;
  std::string dir = temp_path("a_directory");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  EXPECT_EQ(bwOpen(dir.c_str(), NULL, "w"), nullptr);
  EXPECT_EQ(messages.text(), "[urlOpen] Couldn't open " + dir + " for writing\n");
  rmdir(dir.c_str());

  captured_messages().clear();
  std::string missing = temp_path("missing.bw");
  EXPECT_EQ(urlOpen(missing.c_str(), NULL, "r"), nullptr);
  EXPECT_EQ(messages.text(), "[urlOpen] Couldn't open " + missing + " for reading\n");
}

TEST(BigwigMessages, ReadPathFailures) {
  message_capture messages;
  temp_file out("read_path.bw");
  bigwig_file* fp = open_writer(out.path, {{"a"}, {100}}, 0);
  ASSERT_NE(fp, nullptr);
  const char* a[] = {"a"};
  uint32_t s[] = {1}, e[] = {5};
  float v[] = {1};
  ASSERT_EQ(bwAddIntervals(fp, a, s, e, v, 1), 0);
  ASSERT_EQ(bwFinalize(fp), 0);

  EXPECT_EQ(bwGetOverlappingBlocks(fp, "chrZ", 0, 10), nullptr);
  EXPECT_EQ(messages.text(), "[bwGetOverlappingBlocks] Non-existent contig: chrZ\n");

  captured_messages().clear();
  EXPECT_EQ(readRTreeIdx(fp, 0), nullptr);  // offset 0 holds the file magic
  EXPECT_EQ(messages.text(), "[readRTreeIdx] Mismatch in the magic number!\n");

  captured_messages().clear();
  overlap_blocks* blocks = bwGetOverlappingBlocks(fp, "a", 0, 100);
  ASSERT_NE(blocks, nullptr);
  ASSERT_EQ(blocks->n, 1u);
  blocks->offset[0] += 1;  // not the start of a zlib stream
  EXPECT_EQ(bwGetOverlappingIntervalsCore(fp, blocks, 0, 0, 100), nullptr);
  EXPECT_EQ(messages.text(), "[bwGetOverlappingIntervalsCore] Got an error\n");
  destroyBWOverlapBlock(blocks);
  fp->is_write = 0;
  bwClose(fp);
}

TEST(BigwigMessages, CloseReportsAFailedFinish) {
  message_capture messages;
  bigwig_file* fp = bwOpen("/dev/full", NULL, "w");
  if (!fp) GTEST_SKIP() << "/dev/full is not available";
  ASSERT_EQ(bwCreateHdr(fp, 0), 0);
  const char* names[] = {"a"};
  uint32_t lengths[] = {100};
  fp->cl = bwCreateChromList(names, lengths, 1);
  EXPECT_NE(bwWriteHdr(fp), 0) << "the device takes no bytes";
  captured_messages().clear();
  bwClose(fp);  // finalises, which cannot write either
  EXPECT_EQ(messages.text(),
            "[bwClose] There was an error while finishing writing a bigWig file! The output "
            "is likely truncated.\n");
}

TEST(BigwigMessages, FinalizeTimingLine) {
  message_capture messages;
  temp_file out("timing.bw");
  bigwig_file* fp = open_writer(out.path, {{"a"}, {1000}}, 10);
  ASSERT_NE(fp, nullptr);
  const char* a[] = {"a"};
  uint32_t s[] = {1}, e[] = {5};
  float v[] = {1};
  ASSERT_EQ(bwAddIntervals(fp, a, s, e, v, 1), 0);
  bwsVerbose = 1;
  finish_writer(fp);
  bwsVerbose = 0;
  EXPECT_TRUE(std::regex_match(
      messages.text(),
      std::regex("\\[bwFinalize\\] makeZoom\\+constructZoomLevels\\(re-read\\)=[0-9]+\\.[0-9]s  "
                 "writeZoomLevels\\(compress\\)=[0-9]+\\.[0-9]s\n")))
      << messages.text();
}

}  // namespace
