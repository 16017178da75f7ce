// The read-ahead: spans read by worker threads beside the caller, and a
// reader opened again and again, the way a test suite or a long session
// reuses one. A worker that took a job of an earlier file would write into a
// freed buffer, count the new span down wrongly (a hang) or fail it.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <unistd.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bam_fixture.h"
#include "reader/batches/bam_reader.h"
#include "reader/blocks/block_source.h"
#include "reader/blocks/span_reader.h"

namespace {

// Bytes that differ from file to file and from offset to offset.
std::string patterned_file(size_t size, int seed) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = char((i * 131 + size_t(seed) * 7919) >> 3);
  return fixture::write_temp(content, "span_" + std::to_string(seed));
}

TEST(SpanReader, ReopenedReaderNeverSeesAnEarlierFilesSpan) {
  const std::vector<size_t> sizes = {1, 7, 4096, 65537, 300000};
  std::vector<std::string> paths;
  for (size_t k = 0; k < sizes.size(); ++k) paths.push_back(patterned_file(sizes[k], int(k)));
  std::vector<std::string> expected;
  for (size_t k = 0; k < sizes.size(); ++k) {
    std::string all(sizes[k], '\0');
    std::ifstream(paths[k], std::ios::binary).read(&all[0], std::streamsize(all.size()));
    expected.push_back(all);
  }
  span_reader reader;
  for (int round = 0; round < 600; ++round) {
    const size_t k = size_t(round) % sizes.size();
    const unsigned slices = 1 + unsigned(round) % 4;
    ASSERT_TRUE(reader.open(paths[k], slices)) << "round " << round;
    // Two spans per open: the whole file, then its second half.
    std::vector<char> whole(sizes[k] + 1, 'x');
    reader.start(whole.data(), 0, sizes[k]);
    ASSERT_TRUE(reader.wait()) << "round " << round;
    ASSERT_EQ(std::string(whole.data(), sizes[k]), expected[k]) << "round " << round;
    EXPECT_EQ(whole[sizes[k]], 'x') << "round " << round;
    const size_t half = sizes[k] / 2;
    std::vector<char> tail(sizes[k] - half);
    reader.start(tail.data(), half, tail.size());
    ASSERT_TRUE(reader.wait()) << "round " << round;
    ASSERT_EQ(std::string(tail.begin(), tail.end()), expected[k].substr(half));
    // Every other round closes with a span still in flight.
    if (round % 2) reader.start(whole.data(), 0, sizes[k]);
    reader.close();
  }
  for (const std::string& p : paths) std::remove(p.c_str());
}

TEST(SpanReader, SpanPastTheEndFailsAndEveryWaitReturns) {
  const std::string path = patterned_file(1000, 9);
  span_reader reader;
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(reader.open(path, 4));
    std::vector<char> buffer(2000);
    reader.start(buffer.data(), 500, 1000);  // the file ends 500 bytes in
    EXPECT_FALSE(reader.wait());
    reader.start(buffer.data(), 0, 1000);  // a failed span leaves the next one sound
    EXPECT_TRUE(reader.wait());
  }
  std::remove(path.c_str());
}

TEST(SpanReader, ReopenedBamReaderReadsEachFileWhole) {
  omp_set_num_threads(8);
  // Files of different sizes: one block, a few blocks, many passes of the
  // small sizes below.
  std::vector<std::string> paths;
  std::vector<int> counts = {0, 3, 200, 2000};
  for (int n : counts) {
    std::vector<fixture::record> records;
    for (int i = 0; i < n; ++i) {
      fixture::record r;
      r.name = "r" + std::to_string(i);
      r.pos = i;
      records.push_back(r);
    }
    fixture::bytes stream = fixture::header({{"chr1", 100000}});
    for (const fixture::record& r : records) stream += fixture::encode(r);
    paths.push_back(fixture::bam_file("reopen_" + std::to_string(n), stream, 211));
  }
  bam_reader reader;
  reader.pass_quantum = 1024;
  reader.fill_passes = 2;
  for (int round = 0; round < 300; ++round) {
    const size_t k = size_t(round) % paths.size();
    const unsigned threads = std::vector<unsigned>{1, 3, 8}[size_t(round / 4) % 3];
    ASSERT_EQ(reader.open(paths[k], threads), 0) << "round " << round;
    int seen = 0;
    for (;;) {
      const int rc = reader.next_batch();
      ASSERT_NE(rc, -1) << "round " << round;
      if (rc == 1) break;
      for (unsigned s = 0; s < reader.slot_count(); ++s)
        while (reader.next_record(s).valid()) ++seen;
    }
    ASSERT_EQ(seen, counts[k]) << "round " << round << ", " << threads << " threads";
    // Half the rounds open the next file without clearing first.
    if (round % 2) reader.close();
  }
  for (const std::string& p : paths) std::remove(p.c_str());
}

// Threads of this process that carry the reading threads' name. A thread
// that has just been joined can stay listed for a moment, so a count above
// `at_most` is read again until it settles.
int reading_threads(int at_most) {
  int count = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return -1;
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::string name;
      std::ifstream(std::string("/proc/self/task/") + entry->d_name + "/comm") >> name;
      count += name == span_reader::reading_thread_name;
    }
    closedir(tasks);
    if (count <= at_most) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return count;
}

TEST(SpanReader, ReadingThreadsCountInTheCallsThreads) {
  if (access("/proc/self/task", R_OK) != 0) GTEST_SKIP() << "needs /proc to list a process's threads";
  omp_set_num_threads(8);
  fixture::bytes stream = fixture::header({{"chr1", 100000}});
  for (int i = 0; i < 50; ++i) stream += fixture::encode(fixture::record{});
  const std::string path = fixture::bam_file("reading_threads", stream);
  for (unsigned threads : {1u, 4u, 8u, 1u}) {
    bam_reader reader;
    ASSERT_EQ(reader.open(path, threads), 0);
    const int expected = int(std::min(threads, reader.read_slices));
    EXPECT_EQ(reading_threads(expected), expected) << threads << " threads";
    reader.close();
    EXPECT_EQ(reading_threads(0), 0) << "closing the file ends them";
  }
  std::remove(path.c_str());
}

}  // namespace

namespace {

// The block source over byte spans: the stream it hands on is the spans'
// bytes end to end, read ahead in passes by several slices or on the
// caller's thread, and each stream offset maps back to its place in the
// file. A skip drops the bytes before its offset, held or still to read.
TEST(BlockSource, SpansReadEndToEndAndMapBackToTheFile) {
  const size_t size = 300000;
  const std::string path = patterned_file(size, 41);
  std::string all(size, '\0');
  std::ifstream(path, std::ios::binary).read(&all[0], std::streamsize(size));
  const std::vector<std::vector<byte_span>> cases = {
      {{10, 20}, {20, 35}, {100, 4000}, {250000, size}},  // touching, then to the end
      {{0, size}},                                        // the whole file
      {{5, 6}, {299999, size}},                           // single bytes
      {{1000, 90000}, {90001, 200000}},                   // ending mid-file
  };
  for (const auto& spans : cases) {
    std::string whole;
    for (const byte_span& s : spans) whole += all.substr(s.begin, s.end - s.begin);
    for (unsigned slices : {1u, 3u}) {
      for (uint64_t pass : {uint64_t(509), uint64_t(1) << 20}) {
        for (bool on_call : {false, true}) {
          for (bool skip : {false, true}) {
            const std::string where = std::to_string(slices) + " slices, pass " +
                                      std::to_string(pass) + (on_call ? ", on call" : "") +
                                      (skip ? ", skipping" : "");
            block_source source;
            ASSERT_TRUE(source.open(path, slices));
            EXPECT_EQ(source.file_size(), size);
            source.read_spans(spans);
            source.read_on_call(on_call);
            EXPECT_EQ(source.total(), whole.size());
            std::string got, expected = whole;
            bool skipped = !skip;
            while (!source.exhausted()) {
              ASSERT_TRUE(source.supply(pass, 4 * pass)) << where;
              if (source.exhausted()) break;  // a skip to the end leaves nothing
              ASSERT_GT(source.held(), 0u) << where;
              // Take a part of what is held, as a pass leaves a block's tail.
              const uint64_t take = source.held() > 3 ? source.held() - 3 : source.held();
              const uint64_t at = source.position();
              EXPECT_EQ(all[source.file_offset(at)], source.data()[0]) << at << ", " << where;
              got.append(source.data(), take);
              source.consume(take);
              if (!skipped && source.position() >= whole.size() / 3) {
                skipped = true;
                const uint64_t from = source.position();
                const uint64_t to = std::max<uint64_t>(from, 2 * whole.size() / 3);
                source.skip_to(to);
                expected = whole.substr(0, from) + whole.substr(to);
              }
            }
            EXPECT_EQ(got, expected) << where;
            EXPECT_EQ(source.position(), source.total()) << where;
          }
        }
      }
    }
  }
  std::remove(path.c_str());
}

}  // namespace
