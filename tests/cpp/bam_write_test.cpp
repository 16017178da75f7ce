// The BAM writer without R: BGZF blocks that inflate back, the same bytes at
// every thread count, virtual offsets that land on the records, the index's
// bins and order checks, the @PG line, and the engine's outputs read back
// by the package's own reader.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "bam_fixture.h"
#include "bam_output/bam_index_builder.h"
#include "bam_output/bam_write.h"
#include "bam_output/bgzf_batch_writer.h"
#include "bam_output/bgzf_output.h"
#include "outputs/block_deflater.h"
#include "reader/bam_scan.h"

namespace {

// Reads in binary mode, so the bytes come back unchanged. A path that cannot be opened gives an
// empty string, not an error, so callers have to notice an empty result themselves.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Copies through memcpy because the fields sit at unaligned places. The bytes are taken in host
// order, which matches these little-endian formats only on a little-endian machine, and the caller
// must ensure that at + 4 stays inside the string.
uint32_t u32_at(const std::string& b, size_t at) {
  uint32_t v;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}

// Every block of a BGZF file inflated, checked against its CRC and size:
// the blocks' file offsets and their contents.
struct inflated {
  // Parallel vectors: blocks[i] is the content of the block that starts at file byte offsets[i].
  std::vector<uint64_t> offsets;
  std::vector<std::string> blocks;
};

// Walks the file by each block's own length field, so one wrong length throws off every block
// after it. The empty end-of-file block is inflated like the others and ends up as a last, empty
// entry.
inflated inflate_all(const std::string& file) {
  inflated out;
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (size_t at = 0; at < file.size();) {
    EXPECT_EQ(uint8_t(file[at]), 0x1f);
    // Bytes 16 and 17 hold the whole block's length minus one, low byte first. The 28-byte
    // end-of-file block stores 27, which gives 28 here.
    const size_t length = size_t(uint8_t(file[at + 16]) | (uint8_t(file[at + 17]) << 8)) + 1;
    // The last eight bytes of a block are the CRC of the uncompressed data, then its size. With
    // the 18 header bytes they make the 26 that are taken off to get the length of the deflate
    // data.
    const uint32_t size = u32_at(file, at + length - 4);
    std::string block(size, '\0');
    size_t got = 0;
    EXPECT_EQ(libdeflate_deflate_decompress(d, file.data() + at + 18, length - 26, &block[0],
                                            size, &got),
              LIBDEFLATE_SUCCESS);
    EXPECT_EQ(got, size);
    EXPECT_EQ(libdeflate_crc32(0, block.data(), size), u32_at(file, at + length - 8));
    out.offsets.push_back(at);
    out.blocks.push_back(block);
    at += length;
  }
  libdeflate_free_decompressor(d);
  return out;
}

// The process id keeps test programs running at the same time apart. Within one process the same
// name gives the same path, which lets a test rewrite one file in a loop.
std::string temp_path(const std::string& name) {
  return std::string(P_tmpdir) + "/nivostra_" + std::to_string(getpid()) + "_" + name;
}

// Writes `chunks` through a bgzf_output; the stream position before each.
std::vector<uint64_t> write_stream(const std::string& path, const std::vector<std::string>& chunks,
                                   unsigned threads, int level, std::vector<uint64_t>* virtuals) {
  bgzf_output out;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_TRUE(out.open(fd, threads, level));
  std::vector<uint64_t> positions;
  for (const std::string& c : chunks) {
    // Taken before the write, so it is the position of the chunk's first byte.
    positions.push_back(out.position());
    EXPECT_TRUE(out.write(c.data(), c.size()));
  }
  EXPECT_TRUE(out.finish());
  // Positions become virtual offsets only after finish(): a virtual offset needs the compressed
  // block's place in the file, which depends on the size of all the blocks before it.
  if (virtuals)
    for (uint64_t p : positions) virtuals->push_back(out.virtual_offset(p));
  return positions;
}

// The same seed gives the same chunks, so separate writes can be compared byte for byte. Lengths
// run from 0 to 2999 bytes after the label.
std::vector<std::string> random_chunks(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> chunks;
  for (size_t i = 0; i < n; ++i) {
    // The label is at least seven characters long ("chunk0:"), so a test can look for its first
    // six bytes even when no random bytes follow.
    std::string c = "chunk" + std::to_string(i) + ":";
    const size_t length = rng() % 3000;
    // half compressible text, half noise that deflate cannot shrink
    for (size_t k = 0; k < length; ++k) c.push_back(i % 2 ? char(rng()) : char('a' + k % 7));
    chunks.push_back(c);
  }
  return chunks;
}

TEST(BgzfOutput, BlocksInflateBackAndVirtualOffsetsLandOnEachChunk) {
  const std::vector<std::string> chunks = random_chunks(400, 1);
  const std::string path = temp_path("bgzf.gz");
  for (int level : {0, 1, 6, 12}) {
    std::vector<uint64_t> virtuals;
    write_stream(path, chunks, 3, level, &virtuals);
    const std::string file = read_file(path);
    // Has to stop the test here: on a shorter file the subtraction below would wrap around and
    // substr would throw.
    ASSERT_GE(file.size(), bgzf_eof_size);
    EXPECT_EQ(file.substr(file.size() - bgzf_eof_size),
              std::string(reinterpret_cast<const char*>(bgzf_eof_block), bgzf_eof_size));
    const inflated all = inflate_all(file);
    std::string stream;
    for (const std::string& b : all.blocks) {
      EXPECT_LE(b.size(), bgzf_max_input);
      stream += b;
    }
    std::string expected;
    for (const std::string& c : chunks) expected += c;
    EXPECT_EQ(stream, expected) << "level " << level;
    // Samples eleven of the 400 chunks: 0, 37, 74 and so on up to 370.
    for (size_t i = 0; i < chunks.size(); i += 37) {
      // The upper 48 bits of a virtual offset are the block's place in the file, the lower 16 the
      // byte within the inflated block. Block 1000, byte 5 is 1000 * 65536 + 5 = 65536005.
      const uint64_t block_at = virtuals[i] >> 16;
      const size_t b = size_t(std::find(all.offsets.begin(), all.offsets.end(), block_at) -
                              all.offsets.begin());
      // An offset that is no block's start makes find return the end, so b equals the number of
      // blocks. The test must stop before it indexes with that.
      ASSERT_LT(b, all.blocks.size());
      EXPECT_EQ(all.blocks[b].compare(virtuals[i] & 0xffff, 6, chunks[i].substr(0, 6)), 0)
          << "chunk " << i;
    }
  }
  unlink(path.c_str());
}

TEST(BgzfOutput, SameBytesAtEveryThreadCount) {
  const std::vector<std::string> chunks = random_chunks(600, 2);
  const std::string path = temp_path("threads.gz");
  // The single-threaded file is the reference for all the other thread counts.
  write_stream(path, chunks, 1, 6, nullptr);
  const std::string one = read_file(path);
  for (unsigned threads : {2u, 5u, 16u}) {
    write_stream(path, chunks, threads, 6, nullptr);
    EXPECT_EQ(read_file(path), one) << threads << " threads";
  }
  unlink(path.c_str());
}

TEST(BgzfOutput, AWriteErrorFailsTheStream) {
  // Every write to /dev/full fails as if the disk had no space left, which gives a real write
  // error without filling anything. Systems without the device skip the test.
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  bgzf_output out;
  ASSERT_TRUE(out.open(::open("/dev/full", O_WRONLY), 2, 1));
  const std::vector<std::string> chunks = random_chunks(200, 3);
  bool ok = true;
  // Once a write has returned false, neither the later writes nor finish() are called. The test
  // leaves open which call reports the error.
  for (const std::string& c : chunks) ok = ok && out.write(c.data(), c.size());
  ok = ok && out.finish();
  EXPECT_FALSE(ok);
  EXPECT_NE(out.error().find("cannot write"), std::string::npos) << out.error();
}

// The chunks of random_chunks through a bgzf_batch_writer: the first
// `header` chunks, end_block(), then the rest in batches of random sizes,
// each batch's chunks dealt out into runs of random lengths (some empty),
// as the writer's slots give them. The stream position before each chunk.
std::vector<uint64_t> write_batches(const std::string& path, const std::vector<std::string>& chunks,
                                    size_t header, unsigned threads, int level, unsigned seed,
                                    std::vector<uint64_t>* virtuals) {
  std::mt19937 rng(seed);
  bgzf_batch_writer out;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_TRUE(out.open(fd, threads, level));
  std::vector<uint64_t> positions;
  // A position is counted within a section: `first` is the block the section begins with, `offset`
  // the uncompressed bytes added since. The header chunks are one section and everything after
  // end_block() the other.
  uint64_t first = 0, offset = 0;
  for (size_t i = 0; i < chunks.size();) {
    // The first batch is exactly the header, so i equals `header` after one batch only; later
    // batches take 1 to 120 chunks. `header` must be above 0, or end_block() is never called, and
    // at most the number of chunks, or the inner loop runs past the end.
    const size_t batch_end =
        i < header ? header : std::min(chunks.size(), i + 1 + size_t(rng() % 120));
    std::vector<stream_run> runs(1 + rng() % 5);
    size_t r = 0;
    for (; i < batch_end; ++i) {
      // One time in four the chunk moves on to the next run, and the last run takes whatever is
      // left. The first run stays empty if the very first chunk moves on, and so do the runs that
      // are never reached.
      if (rng() % 4 == 0) r = std::min(runs.size() - 1, r + 1);
      stream_run& run = runs[r];
      // Offsets start again at 0 in every run and add up within it: chunks of 10, 20 and 5 bytes
      // in one run get 0, 10 and 30.
      const uint64_t at = run.empty() ? 0 : run.back().offset + run.back().length;
      run.push_back({chunks[i].data(), at, uint32_t(chunks[i].size())});
      // Uses the offset within the section, not the one within the run, since the runs of a batch
      // follow one another in the stream.
      positions.push_back(bgzf_batch_writer::stream_position(first, offset));
      offset += chunks[i].size();
    }
    EXPECT_TRUE(out.add(runs));
    if (i == header) {
      EXPECT_TRUE(out.end_block());
      // Read after end_block(), so that it names the block the next section starts with. The
      // offset goes back to 0 along with it.
      first = out.blocks_begun();
      offset = 0;
    }
  }
  EXPECT_TRUE(out.finish());
  if (virtuals)
    for (uint64_t p : positions) virtuals->push_back(out.virtual_offset(p));
  return positions;
}

TEST(BgzfBatchWriter, SameFileAndOffsetsAsOneChunkAtATimeAtEveryThreadCount) {
  // long chunks too, so that a chunk spans blocks and batches
  std::vector<std::string> chunks = random_chunks(900, 4);
  // Lies among the five header chunks. As a block holds at most 65536 bytes, this chunk needs at
  // least four of them; the 70000 bytes of chunk 500 need at least two.
  chunks[3].assign(200000, 'x');
  chunks[500].assign(70000, 'y');
  const std::string path = temp_path("batches.gz");
  for (int level : {0, 1, 6}) {
    // One at a time: the header chunks, a block boundary, then the rest.
    bgzf_output one;
    ASSERT_TRUE(one.open(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1, level));
    std::vector<uint64_t> positions;
    for (size_t i = 0; i < chunks.size(); ++i) {
      // The boundary comes before chunk 5, as with the header count of 5 given to write_batches,
      // and before position() is asked, so that chunk 5's position is in the new block.
      if (i == 5) ASSERT_TRUE(one.end_block());
      positions.push_back(one.position());
      ASSERT_TRUE(one.write(chunks[i].data(), chunks[i].size()));
    }
    ASSERT_TRUE(one.finish());
    std::vector<uint64_t> expected_virtuals;
    for (uint64_t p : positions) expected_virtuals.push_back(one.virtual_offset(p));
    const std::string expected = read_file(path);
    // The thread count also serves as the seed, so each count cuts the chunks into different
    // batches and runs. The file must depend on neither.
    for (unsigned threads : {1u, 3u, 8u}) {
      std::vector<uint64_t> virtuals;
      EXPECT_EQ(write_batches(path, chunks, 5, threads, level, threads, &virtuals), positions)
          << "level " << level << ", " << threads << " threads";
      EXPECT_EQ(read_file(path), expected) << "level " << level << ", " << threads << " threads";
      EXPECT_EQ(virtuals, expected_virtuals);
    }
  }
  unlink(path.c_str());
}

TEST(BgzfBatchWriter, AFailedWriteOrFollowUpJobFailsTheStream) {
  const std::vector<std::string> chunks = random_chunks(300, 5);
  std::vector<stream_run> runs(1);
  uint64_t at = 0;
  for (const std::string& c : chunks) {
    runs[0].push_back({c.data(), at, uint32_t(c.size())});
    // All chunks go into one run, so the offset is simply the sum of the lengths before.
    at += c.size();
  }
  {
    // The job's failure reaches the calling thread by the next add at the latest.
    bgzf_batch_writer out;
    const std::string path = temp_path("job.gz");
    ASSERT_TRUE(out.open(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 3, 1));
    // The follow-up job reports failure by returning false and puts its message into the string it
    // is given.
    auto failing = [](std::string& error) {
      error = "the index says no";
      return false;
    };
    // The first add may still return true, because the job's result can arrive later; the chain as
    // a whole must fail.
    const bool ok = out.add(runs, failing) && out.add(runs) && out.finish();
    EXPECT_FALSE(ok);
    EXPECT_EQ(out.error(), "the index says no");
    // The failure lasts: a writer that has failed refuses further batches.
    EXPECT_FALSE(out.add(runs));
    unlink(path.c_str());
  }
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  bgzf_batch_writer out;
  ASSERT_TRUE(out.open(::open("/dev/full", O_WRONLY), 2, 1));
  const bool ok = out.add(runs) && out.add(runs) && out.finish();
  EXPECT_FALSE(ok);
  EXPECT_NE(out.error().find("cannot write"), std::string::npos) << out.error();
}

TEST(BamIndexBuilder, BinsFollowTheBinningScheme) {
  // smallest bins of 16 kbp, then 128 kbp, ... up to the root
  EXPECT_EQ(bam_index_builder::bin_of(0, 1, 14, 5), 4681u);
  // Start and end are half-open, then come the shift of the smallest window and the depth. The
  // smallest bins start at (8^5 - 1) / 7 = 4681, and base 16384 is in window 1, hence 4682.
  EXPECT_EQ(bam_index_builder::bin_of(16384, 16385, 14, 5), 4682u);
  // Two bases on either side of a window border share no 16 kbp bin, so they go one level up,
  // where the bins start at (8^4 - 1) / 7 = 585.
  EXPECT_EQ(bam_index_builder::bin_of(16383, 16385, 14, 5), 585u);
  EXPECT_EQ(bam_index_builder::bin_of(0, 1 << 17, 14, 5), 585u);
  EXPECT_EQ(bam_index_builder::bin_of(0, (1 << 17) + 1, 14, 5), 73u);
  EXPECT_EQ(bam_index_builder::bin_of(0, 1 << 29, 14, 5), 0u);
  // One level more moves the smallest bins to (8^6 - 1) / 7 = 37449.
  EXPECT_EQ(bam_index_builder::bin_of(0, 1, 14, 6), 37449u);
}

TEST(BamIndexBuilder, RefusesRecordsOutOfCoordinateOrder) {
  struct order_case {
    std::vector<std::pair<int32_t, int64_t>> records;  // refID, start
    bool sorted;
  };
  const std::vector<order_case> cases = {
      {{{0, 5}, {0, 5}, {0, 9}, {1, 0}, {-1, -1}, {-1, -1}}, true},
      {{{0, 9}, {0, 5}}, false},
      {{{1, 0}, {0, 5}}, false},
      {{{-1, -1}, {0, 5}}, false},
      {{{0, 5}, {3, 5}}, false},  // beyond the header's two references
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    bam_index_builder index(index_kind::bai, {1000, 1000});
    bool ok = true;
    uint64_t at = 1 << 16;
    for (const auto& r : cases[c].records) {
      // Adding stops at the first refusal, so the message printed on failure belongs to the record
      // that was refused. Records with equal starts are in order, as the first case shows.
      ok = ok && index.add(r.first, r.second, r.second + 10, r.first < 0, at, at + 50);
      at += 50;
    }
    EXPECT_EQ(ok, cases[c].sorted) << "case " << c << ": " << index.error();
  }
}

TEST(BamIndexBuilder, BaiHoldsChunksPseudoBinAndLinearIndex) {
  bam_index_builder index(index_kind::bai, {100000, 500});
  const uint64_t block = uint64_t(1) << 16;
  // chr1: two records in bin 4681, one spanning two windows, one unmapped
  ASSERT_TRUE(index.add(0, 100, 200, false, block, block + 10));
  ASSERT_TRUE(index.add(0, 150, 250, false, block + 10, block + 20));
  ASSERT_TRUE(index.add(0, 16000, 17000, false, block + 20, block + 30));
  ASSERT_TRUE(index.add(0, 40000, 40001, true, block + 30, block + 40));
  ASSERT_TRUE(index.add(-1, -1, 0, true, block + 40, block + 50));
  // The index takes stream positions and turns them into file offsets only here, through the
  // function given. Doubling them shows that each stored offset went through it.
  const std::vector<uint8_t> b = index.bytes([](uint64_t p) { return p * 2; });
  std::string s(b.begin(), b.end());
  EXPECT_EQ(s.substr(0, 4), std::string("BAI\1", 4));
  EXPECT_EQ(u32_at(s, 4), 2u);
  EXPECT_EQ(u32_at(s, 8), 4u);  // bins 585, 4681, 4683 and the pseudo-bin
  // the last eight bytes: one unplaced record
  uint64_t unplaced;
  std::memcpy(&unplaced, s.data() + s.size() - 8, 8);
  EXPECT_EQ(unplaced, 1u);
  // find the pseudo-bin and its counts
  const size_t pseudo = s.find(std::string("\x4a\x92\0\0", 4));
  // The bytes searched for are 37450 (0x924a), low byte first: one past the last real bin of this
  // scheme.
  ASSERT_NE(pseudo, std::string::npos);
  // The pseudo-bin is laid out as two chunks, but its four numbers are the first and last offset
  // of the reference's records, then the mapped and the unmapped count.
  EXPECT_EQ(u32_at(s, pseudo + 4), 2u);
  uint64_t v[4];
  std::memcpy(v, s.data() + pseudo + 8, 32);
  EXPECT_EQ(v[0], block * 2);
  // Ends where chr1's last record ends; the unplaced record after it belongs to no reference.
  EXPECT_EQ(v[1], (block + 40) * 2);
  EXPECT_EQ(v[2], 3u);
  // The record at 40000 is flagged unmapped but has a place, so it counts under chr1 and not among
  // the unplaced.
  EXPECT_EQ(v[3], 1u);
  // the linear index: windows 0 to 2, the empty one takes the one before
  const size_t linear = pseudo + 40;
  // The linear index follows directly after 4 bytes of bin number, 4 of chunk count and 32 of
  // offsets. This works because the pseudo-bin is written last.
  EXPECT_EQ(u32_at(s, linear), 3u);
  uint64_t w[3];
  std::memcpy(w, s.data() + linear + 4, 24);
  EXPECT_EQ(w[0], block * 2);
  // Window 1 begins at 16384, and the first record to reach into it is the one from 16000 to
  // 17000.
  EXPECT_EQ(w[1], (block + 20) * 2);
  EXPECT_EQ(w[2], (block + 30) * 2);
}

TEST(ProgramLine, AddedWithAFreeIdAndChainedToTheLastOne) {
  struct text_case {
    std::string text, expected_tail;
  };
  const std::vector<text_case> cases = {
      {"", "@PG\tID:Nivostra\tPN:Nivostra\tVN:1.0\tCL:x\n"},
      {std::string("@HD\tVN:1.6\0\0", 13), "@HD\tVN:1.6\n@PG\tID:Nivostra\tPN:Nivostra\tVN:1.0\tCL:x\n"},
      {"@PG\tID:bwa\tPN:bwa\n@PG\tID:Nivostra\tPP:bwa\n",
       "@PG\tID:Nivostra.1\tPN:Nivostra\tPP:Nivostra\tVN:1.0\tCL:x\n"},
  };
  for (const text_case& c : cases) {
    // In the third case the ID is taken, so the new line becomes Nivostra.1, and its PP names the
    // last program in the text, not bwa. In the second, the trailing NUL bytes go and a line end
    // is added before the new line.
    const std::string out = text_with_program_line(c.text, "1.0", "x");
    ASSERT_GE(out.size(), c.expected_tail.size());
    EXPECT_EQ(out.substr(out.size() - c.expected_tail.size()), c.expected_tail);
  }
}

// A sorted fixture BAM of paired records on two references, some unmapped.
std::string sorted_fixture(const std::string& name, int n) {
  std::mt19937 rng(7);
  fixture::bytes stream = fixture::header({{"chr1", 200000}, {"chr2", 5000}});
  std::vector<fixture::record> records;
  for (int i = 0; i < n; ++i) {
    fixture::record r;
    // Records 2k and 2k + 1 share a name and carry the first and second read flags, which makes
    // them a pair.
    r.name = "r" + std::to_string(i / 2);
    r.ref_id = i < n * 3 / 4 ? 0 : 1;
    // Positions rise by 200 on the first reference and start again at 0 on the second, so the
    // records are made in coordinate order. Every thirteenth is flagged unmapped but keeps its
    // place.
    r.pos = int32_t(i < n * 3 / 4 ? i * 200 : (i - n * 3 / 4) * 10);
    r.flag = uint16_t(0x1 | (i % 2 ? 0x80 : 0x40) | (i % 13 == 0 ? 0x4 : 0));
    r.mapq = uint8_t(rng() % 60);
    records.push_back(r);
  }
  for (const fixture::record& r : records) stream += fixture::encode(r);
  return fixture::bam_file(name, stream, 3000);
}

// Every record of a BAM file, as its bytes.
std::vector<std::string> records_of(const std::string& path, call_status& status) {
  scan_request request;
  request.path = path;
  request.n_threads = 2;
  // One vector for each of the two threads, so that the callbacks can append without a lock. The
  // count must follow n_threads.
  std::vector<std::vector<std::string>> slots(2);
  std::vector<std::string> all;
  bam_scan scan(request, status);
  // A file that cannot be opened gives no records, with the reason left in `status`.
  if (!scan.open()) return all;
  scan.run(
      "failed", [&](unsigned slot, bam_record& view) {
        // Copies the record with its 4-byte length field in front, so every field is 4 bytes
        // further on than its offset within the record.
        slots[slot].emplace_back(view.record, view.block_size + 4);
      },
      [&] {
        for (auto& s : slots) {
          // Gathers the slots in slot order and empties them, so that no record is added twice.
          all.insert(all.end(), s.begin(), s.end());
          s.clear();
        }
      });
  return all;
}

TEST(WriteBam, WritesTheSelectionThatReadsBackAndRefusesBadTargets) {
  const std::string input = sorted_fixture("write_in", 3000);
  call_status read_status;
  const std::vector<std::string> all = records_of(input, read_status);
  ASSERT_EQ(all.size(), 3000u);
  std::vector<std::string> expected;
  // The mapping quality is byte 9 of a record, after the 4-byte length field. The cast matters
  // where char is signed. The cut of 30 must match the filter given to write_bam below.
  for (const std::string& r : all)
    if (uint8_t(r[4 + 9]) >= 30) expected.push_back(r);

  const std::string out = temp_path("write_out.bam");
  unlink(out.c_str());
  unlink((out + ".bai").c_str());
  std::string first_bytes, first_index;
  struct run_case {
    int threads;
    uint64_t pass_quantum;  // 0: the reader's own
  };
  // Small passes make many batches, whose blocks and index entries meet.
  for (const run_case& c : std::vector<run_case>{{1, 0}, {4, 0}, {3, 4096}, {1, 2048}}) {
    scan_request request;
    request.path = input;
    request.n_threads = c.threads;
    request.filter = record_filter{30, 0, 0};
    if (c.pass_quantum)
      request.reader_setup = [&c](bam_reader& reader) { reader.pass_quantum = c.pass_quantum; };
    write_options options;
    options.destination = out;
    // Needed from the second round on, since the file of the round before is still there.
    options.overwrite = true;
    options.whole_file = request;
    call_status status;
    write_result result;
    ASSERT_TRUE(write_bam(request, options, status, result)) << status.failure;
    EXPECT_EQ(result.records, expected.size());
    EXPECT_EQ(result.index_path, out + ".bai");
    call_status back_status;
    EXPECT_EQ(records_of(out, back_status), expected);
    // The first round, with one thread and the reader's own pass size, sets the bytes that all
    // later rounds must repeat, index included.
    if (first_bytes.empty()) {
      first_bytes = read_file(out);
      first_index = read_file(out + ".bai");
    }
    EXPECT_EQ(read_file(out), first_bytes) << c.threads << " threads, pass " << c.pass_quantum;
    EXPECT_EQ(read_file(out + ".bai"), first_index);
  }

  // an existing target without overwrite, the input itself, a missing folder
  struct bad_case {
    std::string destination;
    bool overwrite;
    std::string message;
  };
  const std::vector<bad_case> cases = {
      {out, false, "already exists; use overwrite = TRUE"},
      {input, true, "is the input file"},
      {temp_path("no_such_folder") + "/x.bam", true, "could not open"},
  };
  // The second case allows overwriting, so being the input is the only ground left for refusing
  // it.
  for (const bad_case& c : cases) {
    scan_request request;
    request.path = input;
    write_options options;
    options.destination = c.destination;
    options.overwrite = c.overwrite;
    options.whole_file = request;
    call_status status;
    write_result result;
    EXPECT_FALSE(write_bam(request, options, status, result));
    EXPECT_NE(status.failure.find(c.message), std::string::npos) << status.failure;
    EXPECT_EQ(status.failure_path, c.destination);
  }
  // The refused calls must leave the earlier output untouched.
  EXPECT_EQ(read_file(out), first_bytes);
  unlink(out.c_str());
  unlink((out + ".bai").c_str());
  unlink(input.c_str());
}

}  // namespace
