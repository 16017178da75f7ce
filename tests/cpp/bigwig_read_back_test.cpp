// The tests' read path: block search, decoding of the three section
// types, batches of the iterator, and files opened for reading, including
// damaged ones.
#include <random>

#include "bigwig_read.h"
#include "bigwig_test_support.h"

namespace {

using namespace bwtest;

// Writes files, reads them back through the tests' own read path and compares the intervals.
// collect drains an iterator into one flat list, and write_mixed makes a file with all section
// types, either closed or with its handle kept for reading. The remaining tests cover a file
// without data, batch sizes, damaged bytes and offsets beyond 32 bits. Handles that are finalized
// and then read have is_write cleared before bwClose.
struct interval {
  uint32_t start, end;
  float value;
  bool operator==(const interval& o) const {
    return start == o.start && end == o.end && value == o.value;
  }
};

// Flattens all batches of a query into one list. per_batch counts blocks, not intervals, while
// batch_sizes receives the number of intervals in each batch, including a 0 for an empty one.
std::vector<interval> collect(bigwig_file* fp, const char* chrom, uint32_t start, uint32_t end,
                              uint32_t per_batch, std::vector<uint32_t>* batch_sizes = nullptr) {
  std::vector<interval> out;
  interval_iterator* it = bwOverlappingIntervalsIterator(fp, chrom, start, end, per_batch);
  EXPECT_NE(it, nullptr);
  if (!it) return out;
  // An iterator with null data marks the normal end; a null iterator is a failure, which is
  // recorded, and what was read so far is returned.
  while (it->data) {
    const interval_list* list = static_cast<const interval_list*>(it->data);
    if (batch_sizes) batch_sizes->push_back(list->l);
    for (uint32_t i = 0; i < list->l; ++i) {
      out.push_back({list->start[i], list->end[i], list->value[i]});
    }
    // The returned pointer replaces the old one, so only the last iterator is destroyed.
    it = bwIteratorNext(it);
    EXPECT_NE(it, nullptr);
    if (!it) return out;
  }
  bwIteratorDestroy(it);
  return out;
}

// A file with all three section types on "a", nothing on "b", bedGraph on "c".
void write_mixed(const std::string& path, bool close_it, bigwig_file** kept = nullptr) {
  bigwig_file* fp = open_writer(path, {{"a", "b", "c"}, {100000, 100000, 100000}}, 3);
  ASSERT_NE(fp, nullptr);
  const char* a[] = {"a", "a"};
  uint32_t s[] = {10, 20}, e[] = {15, 30};
  float v[] = {1, 2};
  ASSERT_EQ(bwAddIntervals(fp, a, s, e, v, 2), 0);
  uint32_t span_starts[] = {40, 50};
  // One span for both starts: 40-45 and 50-55, with the values 1 and 2 again.
  ASSERT_EQ(bwAddIntervalSpans(fp, "a", span_starts, 5, v, 2), 0);
  // Start 100, span 3 and step 10 give 100-103 and 110-113.
  ASSERT_EQ(bwAddIntervalSpanSteps(fp, "a", 100, 3, 10, v, 2), 0);
  const char* c[] = {"c"};
  // A count of 1 uses only the first element of each array, so "c" gets 10-15 with value 1.
  ASSERT_EQ(bwAddIntervals(fp, c, s, e, v, 1), 0);
  // The same items as runs, for the zoom levels.
  track runs_a{"a", {10, 20, 40, 50, 100, 110}, {15, 30, 45, 55, 103, 113}, {1, 2, 1, 2, 1, 2}};
  track runs_c{"c", {10}, {15}, {1}};
  // The runs are kept apart from the sections written above, so both must describe the same
  // intervals.
  runs_of_handles()[fp].add(runs_a);
  runs_of_handles()[fp].add(runs_c);
  if (close_it) {
    finish_writer(fp);
  } else {
    // The caller must pass kept when close_it is false, because the finalized handle is handed out
    // through it.
    fp->runs = runs_of_handles()[fp].runs();
    ASSERT_EQ(bwFinalize(fp), 0);
    *kept = fp;
  }
}

const std::vector<interval> mixed_a = {{10, 15, 1}, {20, 30, 2}, {40, 45, 1},
                                       {50, 55, 2}, {100, 103, 1}, {110, 113, 2}};

TEST(BigwigReadBack, IntervalsOfTheFileBeingWritten) {
  temp_file out("mixed.bw");
  bigwig_file* fp = nullptr;
  write_mixed(out.path, false, &fp);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(collect(fp, "a", 0, 100000, 100000), mixed_a);
  // Touching ends are not overlaps.
  EXPECT_EQ(collect(fp, "a", 15, 40, 1), (std::vector<interval>{{20, 30, 2}}));
  EXPECT_EQ(collect(fp, "c", 0, 100000, 2), (std::vector<interval>{{10, 15, 1}}));

  // A chromosome without blocks: one empty batch, then the end.
  interval_iterator* it = bwOverlappingIntervalsIterator(fp, "b", 0, 100000, 10);
  ASSERT_NE(it, nullptr);
  ASSERT_NE(it->data, nullptr);
  EXPECT_EQ(static_cast<interval_list*>(it->data)->l, 0u);
  it = bwIteratorNext(it);
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->data, nullptr);
  bwIteratorDestroy(it);
  // An unknown or null name gives no iterator at all, unlike a known chromosome without blocks.
  EXPECT_EQ(bwOverlappingIntervalsIterator(fp, "zz", 0, 10, 10), nullptr);
  EXPECT_EQ(bwOverlappingIntervalsIterator(fp, nullptr, 0, 10, 10), nullptr);

  // Without the tree in memory it is read from the file.
  bwDestroyIndex(fp->idx);
  // Cleared so that the next query does not use the index just freed.
  fp->idx = nullptr;
  EXPECT_EQ(collect(fp, "a", 0, 100000, 4), mixed_a);
  // Finalizing is already done, so the handle is closed as one that is not being written.
  fp->is_write = 0;
  bwClose(fp);
}

TEST(BigwigReadBack, FinishedFileOpenedForReading) {
  temp_file out("mixed_read.bw");
  write_mixed(out.path, true);
  bigwig_file* fp = bwOpenForReading(out.path.c_str());
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(fp->cl->n_keys, 3);
  EXPECT_STREQ(fp->cl->chrom[2], "c");
  EXPECT_EQ(fp->cl->len[1], 100000u);
  // Three levels were requested, but this little data ends up with one.
  EXPECT_EQ(fp->hdr->n_levels, 1);
  EXPECT_EQ(collect(fp, "a", 0, 100000, 3), mixed_a);
  // 40-45 only touches the start of the query, which leaves 50-55 and 100-103.
  interval_list* list = bwGetOverlappingIntervals(fp, "a", 45, 101);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->l, 2u);
  bwDestroyOverlappingIntervals(list);
  bwClose(fp);
}

TEST(BigwigReadBack, FileWithoutDataReadsAsEmpty) {
  temp_file out("no_data.bw");
  bigwig_file* writer = open_writer(out.path, {{"a", "b"}, {10, 20}}, 10);
  ASSERT_NE(writer, nullptr);
  finish_writer(writer);
  bigwig_file* fp = bwOpenForReading(out.path.c_str());
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(fp->cl->n_keys, 2);
  std::vector<uint32_t> batches;
  EXPECT_TRUE(collect(fp, "b", 0, 20, 10, &batches).empty());
  // One batch of size 0, not an empty list of batches: the iterator delivers an empty batch before
  // it ends.
  EXPECT_EQ(batches, (std::vector<uint32_t>{0}));
  bwClose(fp);
}

TEST(BigwigReadBack, IteratorBatchesOf100000Blocks) {
  temp_file out("batches.bw");
  writer_settings settings;  // many tiny blocks: share their compression out
  settings.parallel = true;
  settings.threads = 8;
  bigwig_file* fp = open_writer(out.path, {{"a"}, {2000000000}}, 0, settings);
  ASSERT_NE(fp, nullptr);
  float v[] = {1};
  for (uint32_t i = 0; i < 250000; ++i) {
    // Each call forms a block of its own with one interval, so interval counts per batch equal
    // block counts. The last start is 10 * 249999 = 2499990.
    ASSERT_EQ(bwAddIntervalSpanSteps(fp, "a", 10 * i, 5, 10, v, 1), 0);
  }
  // No zoom levels were requested, so no runs are handed over first.
  ASSERT_EQ(bwFinalize(fp), 0);
  std::vector<uint32_t> batches;
  std::vector<interval> all = collect(fp, "a", 0, 2000000000, 100000, &batches);
  EXPECT_EQ(batches, (std::vector<uint32_t>{100000, 100000, 50000}));
  ASSERT_EQ(all.size(), 250000u);
  EXPECT_EQ(all.back().start, 2499990u);
  fp->is_write = 0;
  bwClose(fp);
}

// Damaged copies of a sound file: opening and reading them must fail
// cleanly or return something, never touch memory outside their buffers.
TEST(BigwigReadBack, DamagedFilesAreReadSafely) {
  temp_file sound("sound.bw"), damaged("damaged.bw");
  {
    bigwig_file* fp = open_writer(sound.path, {{"a", "bb", "c"}, {5000, 5000, 5000}}, 4);
    ASSERT_NE(fp, nullptr);
    track t{"bb", {}, {}, {}};
    for (uint32_t i = 0; i < 3000; ++i) t.add(i, i + 1, static_cast<float>(i % 5));
    add_track(fp, t);
    finish_writer(fp);
  }
  const std::vector<uint8_t> original = read_bytes(sound.path);
  // The fixed seed makes the same damage come back on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(99);
  for (int round = 0; round < 400; ++round) {
    std::vector<uint8_t> bytes = original;
    // Every fourth round cuts the file short, possibly to nothing. The others overwrite one to
    // five bytes: round 7 makes 1 + 7 % 5 = 3 writes, which may hit the same place twice.
    if (round % 4 == 0) {
      bytes.resize(rng() % bytes.size());
    } else {
      for (int k = 0; k < 1 + round % 5; ++k) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
    }
    {
      // The enclosing block closes the stream, so the bytes are in the file before it is opened
      // for reading.
      std::ofstream f(damaged.path, std::ios::binary | std::ios::trunc);
      f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    bigwig_file* fp = bwOpenForReading(damaged.path.c_str());
    // Refusing a damaged file is a valid outcome; only files that still open are read further.
    if (!fp) continue;
    for (int64_t c = 0; c < fp->cl->n_keys; ++c) {
      interval_iterator* it = bwOverlappingIntervalsIterator(fp, fp->cl->chrom[c], 0, 5000, 7);
      while (it && it->data) it = bwIteratorNext(it);
      // The loop also ends on a null iterator, so this call may receive null.
      bwIteratorDestroy(it);
    }
    bwClose(fp);
  }
}

}  // namespace

namespace {

using namespace bwtest;

// A file beyond 4 GiB, so that block offsets, index entries and header
// fields do not fit 32 bits. Slow and large: run with NIVOSTRA_LARGE_TESTS=1.
TEST(BigwigLarge, FileBeyondFourGibibytes) {
  if (!std::getenv("NIVOSTRA_LARGE_TESTS")) GTEST_SKIP() << "set NIVOSTRA_LARGE_TESTS=1 to run";
  // 440 million items at about 10 bytes make some 4.4 billion bytes, just above the 4,294,967,296
  // of 4 GiB.
  const uint32_t n_chroms = 110, per_chrom = 4000000;
  chromosomes c;
  for (uint32_t i = 0; i < n_chroms; ++i) {
    c.names.push_back("chr" + std::to_string(i));
    c.lengths.push_back(4000000000u);
  }
  // Poorly compressible values at irregular positions: about 10 bytes per item.
  auto make_track = [&](uint32_t i) {
    track t{c.names[i], {}, {}, {}};
    // Seeding with the chromosome's index lets the same track be built again for the comparison,
    // so none has to be kept.
    std::mt19937 rng(i);
    uint32_t pos = 0;
    for (uint32_t k = 0; k < per_chrom; ++k) {
      // An item advances pos by at most 500 + 400, so 4 million items end by 3.6 billion, within
      // the chromosome length and 32 bits. The gap of at least 1 keeps items from touching.
      pos += 1 + rng() % 500;
      uint32_t w = 1 + rng() % 400;
      uint32_t bits = rng();
      float v;
      std::memcpy(&v, &bits, 4);
      if (!(v == v)) v = static_cast<float>(bits);  // no NaN
      t.add(pos, pos + w, v);
      pos += w;
    }
    return t;
  };
  temp_file out("large.bw");
  writer_settings settings;
  settings.parallel = true;
  settings.threads = 8;
  settings.level = 1;
  bigwig_file* fp = open_writer(out.path, c, 10, settings);
  ASSERT_NE(fp, nullptr);
  for (uint32_t i = 0; i < n_chroms; ++i) add_track(fp, make_track(i));
  finish_writer(fp);

  bigwig_file* r = bwOpenForReading(out.path.c_str());
  ASSERT_NE(r, nullptr);
  // The index comes after the data, so an offset above 2^32 shows that the data really passed 4
  // GiB.
  EXPECT_GT(r->hdr->index_offset, 1ull << 32);
  EXPECT_GE(r->hdr->n_levels, 1);
  EXPECT_GT(r->hdr->zoom_hdrs->data_offset[0], r->hdr->index_offset);
  // Chromosomes 0, 55 and 109 sample the start, middle and end of the data.
  for (uint32_t i : {0u, n_chroms / 2, n_chroms - 1}) {
    track expected = make_track(i);
    std::vector<interval> got = collect(r, c.names[i].c_str(), 0, 4000000000u, 100000);
    ASSERT_EQ(got.size(), expected.starts.size()) << c.names[i];
    // All intervals are counted above, but only every 997th is compared by position.
    for (size_t k = 0; k < got.size(); k += 997) {
      EXPECT_EQ(got[k].start, expected.starts[k]);
      EXPECT_EQ(got[k].end, expected.ends[k]);
    }
  }
  bwClose(r);
}

}  // namespace
