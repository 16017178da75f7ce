// Reading a local file in place (mapped) against reading it into buffers
// with pread: the same records, order and lines at every thread count, on
// good and damaged files; and a file cut while a pass inflates from its
// mapping fails that pass instead of ending the process.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>

#include "bam_fixture.h"
#include "reader/batches/bam_reader.h"
#include "reader/batches/record_scan.h"
#include "reader/bgzf/bgzf_stream.h"

namespace {

const std::vector<fixture::reference> refs = {{"chr1", 100000}, {"chr2", 5000}};

fixture::bytes stream_of(size_t n) {
  fixture::bytes s = fixture::header(refs);
  for (size_t i = 0; i < n; ++i) {
    fixture::record r;
    r.name = "r" + std::to_string(i);
    r.pos = int32_t(i * 3);
    // Records from a few bytes to larger than a small pass.
    const size_t length = i % 50 == 7 ? 700 : 1 + (i * 37) % 90;
    r.seq.assign(length, 'A');
    r.cigar = {{'M', uint32_t(length)}};
    s += fixture::encode(r);
  }
  return s;
}

struct outcome {
  std::vector<std::string> names;
  scan_result result;
  std::string lines;
};

outcome read_with(const std::string& path, unsigned threads, bool map, bool small) {
  bam_reader reader;
  reader.map_file = map;
  if (small) {
    reader.pass_quantum = 300;
    reader.fill_passes = 2;
    reader.max_decompress = 1500;
  }
  outcome out;
  if (reader.open(path, threads) != 0) {
    out.result = scan_result::fill_failed;
    out.lines = reader.log().text();
    return out;
  }
  std::vector<std::vector<std::string>> slots(reader.slot_count());
  out.result = scan_records(
      reader, [&](unsigned slot, bam_record& view) { slots[slot].push_back(view.read_name()); },
      [&] {
        for (auto& slot : slots) {
          out.names.insert(out.names.end(), slot.begin(), slot.end());
          slot.clear();
        }
      });
  out.lines = reader.log().text();
  return out;
}

TEST(MappedReading, InPlaceAndBufferedReadsAgreeOnGoodAndDamagedFiles) {
  const fixture::bytes stream = stream_of(800);
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, 400);
  const size_t late = blocks.size() - 3;
  auto file_of = [&](const std::string& name, std::vector<fixture::bytes> b, bool eof = true) {
    return fixture::write_temp(fixture::join(b) + (eof ? fixture::eof_block() : ""), name);
  };
  std::vector<fixture::bytes> bad_crc = blocks;
  bad_crc[late][bad_crc[late].size() - 6] ^= 0x20;
  // A block that says it is longer than the bytes left: nothing past the
  // file's end may be read.
  std::vector<fixture::bytes> long_block = blocks;
  long_block.back()[16] = char(0xff);
  long_block.back()[17] = char(0xff);
  std::vector<fixture::bytes> cut = blocks;
  cut.back().resize(cut.back().size() / 2);
  struct case_t {
    std::string path;
    bool finishes;
  } cases[] = {
      {fixture::bam_file("mapped_37", stream, 37), true},
      {file_of("mapped_400", blocks), true},
      {file_of("mapped_bad_crc", bad_crc), false},
      {file_of("mapped_long_block", long_block), false},
      {file_of("mapped_cut", cut, false), false},
  };
  omp_set_num_threads(15);
  for (const case_t& c : cases) {
    for (bool small : {false, true}) {
      for (unsigned threads : {1u, 3u, 8u, 15u}) {
        if (small && threads > 8) continue;  // many tiny batches: slow on a busy machine
        const outcome buffered = read_with(c.path, threads, false, small);
        const outcome in_place = read_with(c.path, threads, true, small);
        EXPECT_EQ(in_place.result == scan_result::finished, c.finishes) << c.path << in_place.lines;
        EXPECT_EQ(in_place.result, buffered.result) << c.path << ", " << threads;
        EXPECT_EQ(in_place.lines, buffered.lines) << c.path << ", " << threads;
        ASSERT_EQ(in_place.names, buffered.names) << c.path << ", " << threads;
        if (c.finishes) EXPECT_EQ(in_place.names.size(), 800u);
      }
    }
    std::remove(c.path.c_str());
  }
}

// The file is cut to nothing after a pass is laid out and before it is
// inflated: reading its blocks in place would fault on every page.
TEST(MappedReading, FileCutWhileAPassInflatesFailsThePassNotTheProcess) {
  const fixture::bytes stream = stream_of(20000);
  const std::string original = fixture::join(fixture::bgzf_blocks(stream, 4000)) + fixture::eof_block();
  omp_set_num_threads(8);
  for (bool map : {true, false}) {
    for (unsigned threads : {1u, 4u}) {
      const std::string path = fixture::write_temp(original, "mapped_cut_in_pass");
      call_log log;
      bgzf_stream s(log);
      s.configure(threads, path, original.size(), uint64_t(64) << 20, uint64_t(64) << 20);
      ASSERT_TRUE(s.blocks.open(path, 1, map));
      EXPECT_EQ(s.blocks.in_memory() != nullptr, map);
      bgzf_stream::record_walk walk;
      walk.walk = false;
      uint64_t produced = 0;
      ASSERT_TRUE(s.start_pass(uint64_t(64) << 20, walk, produced));
      ASSERT_EQ(truncate(path.c_str(), 0), 0);
      const bool ok = s.inflate_runs();
      // Bytes read into a buffer before the cut are still there.
      EXPECT_EQ(ok, !map) << threads;
      EXPECT_EQ(s.finish_pass(ok), !map);
      if (map) {
        EXPECT_NE(log.text().find("Could not read compressed data from " + path +
                                  ": the file became shorter while it was read"),
                  std::string::npos)
            << log.text();
      } else {
        EXPECT_EQ(s.dec_end, stream.size());
      }
      s.close();
      std::remove(path.c_str());
    }
  }
}

}  // namespace
