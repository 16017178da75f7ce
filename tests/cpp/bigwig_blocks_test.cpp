// Sections and data blocks: packing limits, section bounds, the summary,
// the step variants, and parallel output identical to sequential output.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>

#include "bigwig/writer_internal.h"
#include "bigwig_test_support.h"

namespace {

using namespace bwtest;

// These tests drive the bigWig writer and read the finished file back byte by byte, comparing the
// sections, index and summary with the intervals that went in. The usual path is open_writer, one
// or more bwAdd or bwAppend calls, finish_writer, and only then load, because the last section is
// still open until the file is finished. An append call carries no chromosome name and continues
// the section that an earlier add call opened. Later tests run the same input with several
// threads, alone or inside a caller's OpenMP region, and the compression test calls the block
// compressor directly without a file.
class BigwigBlocks : public ::testing::Test {};

// Interval i starts at i * (width + gap), so the intervals are sorted and never touch. With the
// defaults, interval 2 covers 16 to 21 and has value 3; the values cycle from 1 to 7. The caller
// must name a chromosome long enough for the last end.
track regular_track(const std::string& chrom, uint32_t n, uint32_t width = 5, uint32_t gap = 3) {
  track t{chrom, {}, {}, {}};
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t s = i * (width + gap);
    t.add(s, s + width, static_cast<float>(1 + i % 7));
  }
  return t;
}

TEST_F(BigwigBlocks, BedGraphSectionHolds2728Intervals) {
  // The two counts sit on either side of the packing limit. A section header takes 24 bytes and a
  // bedGraph item 12, so 2728 items make 32760 bytes and one more would pass 32768. The extra
  // interval must therefore open a second section.
  for (uint32_t n : {2728u, 2729u}) {
    SCOPED_TRACE(n);
    temp_file out("sections.bw");
    bigwig_file* fp = open_writer(out.path, {{"chr1"}, {100000}}, 0);
    ASSERT_NE(fp, nullptr);
    track t = regular_track("chr1", n);
    add_track(fp, t);
    finish_writer(fp);

    bytes_view f = load(out.path);
    std::vector<section> s = data_sections(f);
    ASSERT_EQ(s.size(), n == 2728 ? 1u : 2u);
    // The data area begins with a 64-bit block count, which must agree with the number of sections
    // found in the file.
    EXPECT_EQ(f.u64(read_header(f).full_data), s.size());
    EXPECT_EQ(s[0].count, 2728);
    EXPECT_EQ(s[0].type, 1);
    // Step and span are zero because each bedGraph item carries its own start and end.
    EXPECT_EQ(s[0].step, 0u);
    EXPECT_EQ(s[0].span, 0u);
    EXPECT_EQ(s[0].start, 0u);
    EXPECT_EQ(s[0].end, t.ends[2727]);
    if (n == 2729) {
      EXPECT_EQ(s[1].count, 1);
      EXPECT_EQ(s[1].start, t.starts[2728]);
      EXPECT_EQ(s[1].end, t.ends[2728]);
    }
    // Joining the starts of all sections shows that no interval was lost, repeated or reordered
    // where the sections meet.
    std::vector<uint32_t> starts;
    for (const section& x : s) starts.insert(starts.end(), x.starts.begin(), x.starts.end());
    EXPECT_EQ(starts, t.starts);
  }
}

TEST_F(BigwigBlocks, CallsContinueTheSectionUntilTheChromosomeChanges) {
  temp_file out("continue.bw");
  bigwig_file* fp = open_writer(out.path, {{"a", "b"}, {1000, 1000}}, 0);
  ASSERT_NE(fp, nullptr);
  const char* a[] = {"a", "a"};
  const char* b[] = {"b"};
  uint32_t s1[] = {0, 20}, e1[] = {10, 30}, s2[] = {40}, e2[] = {50}, s3[] = {5}, e3[] = {6};
  float v[] = {1, 2};
  ASSERT_EQ(bwAddIntervals(fp, a, s1, e1, v, 2), 0);
  // The same chromosome again, so this interval joins the open section: 2 + 1 = 3 items from 0 to
  // 50. The next call names another chromosome and closes it.
  ASSERT_EQ(bwAddIntervals(fp, a, s2, e2, v, 1), 0);
  ASSERT_EQ(bwAddIntervals(fp, b, s3, e3, v, 1), 0);
  finish_writer(fp);
  std::vector<section> s = data_sections(load(out.path));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].tid, 0u);
  EXPECT_EQ(s[0].count, 3);
  EXPECT_EQ(s[0].start, 0u);
  EXPECT_EQ(s[0].end, 50u);
  EXPECT_EQ(s[1].tid, 1u);
  EXPECT_EQ(s[1].start, 5u);
  EXPECT_EQ(s[1].end, 6u);
}

TEST_F(BigwigBlocks, NamesChangingInsideOneCallSplitSections) {
  temp_file out("mixed.bw");
  bigwig_file* fp = open_writer(out.path, {{"a", "b", "c"}, {100, 100, 100}}, 0);
  ASSERT_NE(fp, nullptr);
  // The name changes from a to c between the second and third interval, so one call has to close a
  // section and open another. Chromosome b gets no section, and c keeps its own id, 2.
  const char* names[] = {"a", "a", "c", "c"};
  uint32_t s[] = {1, 5, 2, 8}, e[] = {3, 7, 4, 9};
  float v[] = {1, 1, 2, 2};
  ASSERT_EQ(bwAddIntervals(fp, names, s, e, v, 4), 0);
  // The first name is known and the second is not. That gives status 10, while an unknown first
  // name gives 5.
  const char* bad[] = {"c", "zzz"};
  EXPECT_EQ(bwAddIntervals(fp, bad, s, e, v, 2), 10);
  finish_writer(fp);
  std::vector<section> x = data_sections(load(out.path));
  // The refused call began with a valid interval on c. The checks hold whether or not that
  // interval was kept: they ask for at least two sections and leave the second one's count and end
  // alone.
  ASSERT_GE(x.size(), 2u);
  EXPECT_EQ(x[0].tid, 0u);
  EXPECT_EQ(x[0].end, 7u);
  EXPECT_EQ(x[1].tid, 2u);
  EXPECT_EQ(x[1].start, 2u);
}

TEST_F(BigwigBlocks, StatusCodes) {
  temp_file out("status.bw");
  bigwig_file* fp = open_writer(out.path, {{"a"}, {100}}, 0);
  ASSERT_NE(fp, nullptr);
  const char* unknown[] = {"nope"};
  uint32_t s[] = {1}, e[] = {2};
  float v[] = {1};
  EXPECT_EQ(bwAppendIntervals(fp, s, e, v, 1), 3) << "no bedGraph section open";
  // A count of zero succeeds before anything else is looked at, even with no open section or, in
  // the next call, an unknown name.
  EXPECT_EQ(bwAppendIntervals(fp, s, e, v, 0), 0);
  EXPECT_EQ(bwAddIntervals(fp, unknown, s, e, v, 0), 0);
  EXPECT_EQ(bwAddIntervals(fp, unknown, s, e, v, 1), 5);
  EXPECT_EQ(bwAddIntervalSpans(fp, "nope", s, 5, v, 1), 5);
  // The fixed-step call reports an unknown name as 4, where the two calls above report 5.
  EXPECT_EQ(bwAddIntervalSpanSteps(fp, "nope", 0, 5, 5, v, 1), 4);
  // The refused add calls must not have opened a section, so appending in either step format still
  // fails with 3.
  EXPECT_EQ(bwAppendIntervalSpans(fp, s, v, 1), 3);
  EXPECT_EQ(bwAppendIntervalSpanSteps(fp, v, 1), 3);
  finish_writer(fp);
  // A handle that was never opened. It is refused with 1 while it is not marked for writing and
  // with 2 once it is, in both cases before the unknown name could give 5.
  bigwig_file reading = {};
  EXPECT_EQ(bwAddIntervals(&reading, unknown, s, e, v, 1), 1);
  reading.is_write = 1;
  EXPECT_EQ(bwAddIntervals(&reading, unknown, s, e, v, 1), 2);
}

TEST_F(BigwigBlocks, SummaryAccumulatesEveryInterval) {
  temp_file out("summary.bw");
  bigwig_file* fp = open_writer(out.path, {{"a"}, {100}}, 0);
  ASSERT_NE(fp, nullptr);
  track t{"a", {}, {}, {}};
  t.add(0, 10, 5.0f);
  t.add(20, 22, -1.5f);
  add_track(fp, t);
  finish_writer(fp);
  bytes_view f = load(out.path);
  uint64_t at = read_header(f).summary;
  // The summary holds the covered bases, minimum, maximum, sum and sum of squares, with values
  // weighted by interval length. Here that is 10 + 2 = 12 bases, a sum of 10 * 5 - 2 * 1.5 = 47,
  // and squares of 10 * 25 + 2 * 2.25 = 254.5.
  EXPECT_EQ(f.u64(at), 12u);
  EXPECT_EQ(f.f64(at + 8), -1.5);
  EXPECT_EQ(f.f64(at + 16), 5.0);
  EXPECT_EQ(f.f64(at + 24), 50.0 - 3.0);
  EXPECT_EQ(f.f64(at + 32), 250.0 + 4.5);
}

TEST_F(BigwigBlocks, NoIntervalsGiveACompleteEmptyFile) {
  temp_file out("empty.bw");
  bigwig_file* fp = open_writer(out.path, {{"a", "b"}, {100, 200}}, 10);
  ASSERT_NE(fp, nullptr);
  finish_writer(fp);
  bytes_view f = load(out.path);
  file_header h = read_header(f);
  EXPECT_EQ(h.zoom_levels, 0);
  EXPECT_EQ(f.u64(h.full_data), 0u);
  // An index of no items right after the block count (readers reject a
  // file whose index offset is 0), then the magic.
  EXPECT_EQ(h.full_index, h.full_data + 8);
  rtree_shape index = read_rtree(f, h.full_index);
  EXPECT_EQ(index.n_items, 0u);
  EXPECT_TRUE(index.root_is_leaf);
  EXPECT_TRUE(index.blocks.empty());
  EXPECT_EQ(index.end_field, 4u);
  // The file ends with the 48-byte index header, a 4-byte root node without items and the 4-byte
  // magic.
  EXPECT_EQ(f.b.size(), h.full_index + 48 + 4 + 4);
  EXPECT_EQ(f.u32(f.b.size() - 4), 0x888FFC26u);
  EXPECT_EQ(f.u64(h.summary), 0u);
  // With nothing accumulated, the minimum is DBL_MAX and the maximum DBL_MIN, a tiny positive
  // number. The zero base count above is what marks the summary as empty.
  EXPECT_EQ(f.f64(h.summary + 8), DBL_MAX);
  EXPECT_EQ(f.f64(h.summary + 16), DBL_MIN);
  // The ten requested zoom levels have 24-byte headers from byte 64 on, with the data offset 8
  // bytes into each. The offsets stay zero because no level was written.
  for (uint32_t k = 0; k < 10; ++k) EXPECT_EQ(f.u64(64 + 24 * k + 8), 0u);
}

TEST_F(BigwigBlocks, VariableStepSections) {
  temp_file out("spans.bw");
  bigwig_file* fp = open_writer(out.path, {{"a"}, {1000000}}, 0);
  ASSERT_NE(fp, nullptr);
  std::vector<uint32_t> starts;
  std::vector<float> values;
  for (uint32_t i = 0; i < 4093; ++i) {
    starts.push_back(10 * i);
    values.push_back(static_cast<float>(i));
  }
  // The split at 4000 lies short of the section limit of 4092. The append below must first put 92
  // items into the open section and then start a new one for the last item.
  ASSERT_EQ(bwAddIntervalSpans(fp, "a", starts.data(), 4, values.data(), 4000), 0);
  ASSERT_EQ(bwAppendIntervalSpans(fp, starts.data() + 4000, values.data() + 4000, 93), 0);
  finish_writer(fp);
  std::vector<section> s = data_sections(load(out.path));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].type, 2);
  EXPECT_EQ(s[0].count, 4092);
  EXPECT_EQ(s[0].span, 4u);
  // Variable-step items store only a start, so the section's end is the last start plus the span:
  // 40910 + 4 = 40914.
  EXPECT_EQ(s[0].end, starts[4091] + 4);
  EXPECT_EQ(s[1].count, 1);
  EXPECT_EQ(s[1].start, starts[4092]);
  EXPECT_EQ(s[1].end, starts[4092] + 4);
  EXPECT_EQ(s[1].values[0], 4092.0f);
}

TEST_F(BigwigBlocks, FixedStepSectionsContinueWhereTheLastEnded) {
  temp_file out("steps.bw");
  bigwig_file* fp = open_writer(out.path, {{"a"}, {1000000}}, 0);
  ASSERT_NE(fp, nullptr);
  std::vector<float> values(8190, 1.0f);
  ASSERT_EQ(bwAddIntervalSpanSteps(fp, "a", 100, 5, 10, values.data(), 8000), 0);
  // The append gives no position, so the writer has to remember it. Of these 190 values, 185 fill
  // the first section up to 8185 and 5 go into the next.
  ASSERT_EQ(bwAppendIntervalSpanSteps(fp, values.data(), 190), 0);
  finish_writer(fp);
  std::vector<section> s = data_sections(load(out.path));
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].type, 3);
  EXPECT_EQ(s[0].count, 8185);
  EXPECT_EQ(s[0].start, 100u);
  // The end counts whole steps, not the last span: 100 + 10 * 8185 = 81950, although the last item
  // covers only 81940 to 81945. The next section can then start exactly at this end.
  EXPECT_EQ(s[0].end, 100u + 10 * 8185);
  EXPECT_EQ(s[0].step, 10u);
  EXPECT_EQ(s[0].span, 5u);
  EXPECT_EQ(s[1].count, 5);
  EXPECT_EQ(s[1].start, s[0].end);
  EXPECT_EQ(s[1].end, s[0].end + 50);
}

// Varied data over several chromosomes, with zoom levels, written once
// sequentially and once in parallel at several levels and thread counts.
// How a test adds its intervals: from the calling thread alone, or from the
// master thread of an OpenMP parallel region (a caller already inside one).
enum class caller { alone, in_region };

// Runs the add callback in the chosen setting. The file must already be open, since the team is
// given one thread per deflater. In a region only the master thread adds; the others go on to the
// barrier at the region's end, where OpenMP lets them run tasks the master creates.
template <typename AddIntervals>
void add_as(caller how, bigwig_file* fp, AddIntervals add) {
  if (how == caller::alone) {
    add();
    return;
  }
#pragma omp parallel num_threads(static_cast<int>(fp->deflaters.size()))
  {
#pragma omp master
    {
      add();
    }
  }
}

// Varied data over several chromosomes, with zoom levels.
void write_varied(const std::string& path, bool parallel, int threads, int level,
                  uint32_t chromosomes_with_data, caller how = caller::alone) {
  chromosomes c;
  for (uint32_t i = 0; i < chromosomes_with_data + 2; ++i) {
    c.names.push_back("chr" + std::to_string(i));
    c.lengths.push_back(3000000);
  }
  std::vector<track> tracks;
  // The fixed seed gives every call the same tracks, without which the files could not be compared
  // byte by byte.
  std::mt19937 rng(17);
  for (uint32_t i = 0; i < chromosomes_with_data; ++i) {
    track t{c.names[i + 1], {}, {}, {}};  // chr0 and the last stay empty
    // The first track is long enough to fill many sections, the others hold 1 to 3000 intervals.
    // The position is tested before it advances, so an interval can end at 2900015 at the latest,
    // well inside the 3000000 bases.
    uint32_t pos = 0, n = i == 0 ? 200000 : 1 + rng() % 3000;
    for (uint32_t k = 0; k < n && pos < 2900000; ++k) {
      pos += 1 + rng() % 7;
      uint32_t w = 1 + rng() % 9;
      t.add(pos, pos + w, static_cast<float>(rng() % 50));
      pos += w;
    }
    tracks.push_back(t);
  }
  writer_settings settings;
  settings.level = level;
  settings.parallel = parallel;
  settings.threads = threads;
  bigwig_file* fp = open_writer(path, c, 10, settings);
  ASSERT_NE(fp, nullptr);
  add_as(how, fp, [&] {
    for (const track& t : tracks) add_track(fp, t, 70000);
  });
  finish_writer(fp);
}

TEST_F(BigwigBlocks, ParallelOutputIsByteIdentical) {
  struct setting {
    int threads, level;
  };
  for (setting s : {setting{8, -1}, setting{3, 1}, setting{0, 9}}) {
    SCOPED_TRACE(s.threads);
    temp_file sequential("sequential.bw"), parallel("parallel.bw"), tasks("tasks.bw");
    // The sequential file is written anew for each setting because the compression level changes
    // the bytes.
    write_varied(sequential.path, false, 1, s.level, 40);
    write_varied(parallel.path, true, s.threads, s.level, 40);
    write_varied(tasks.path, true, s.threads, s.level, 40, caller::in_region);
    std::vector<uint8_t> a = read_bytes(sequential.path);
    // More than one zoom level must exist, or the comparison would say little about the zoom data.
    EXPECT_GT(read_header(bytes_view{a}).zoom_levels, 1);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files.
    EXPECT_TRUE(read_bytes(parallel.path) == a);
    EXPECT_TRUE(read_bytes(tasks.path) == a);
  }
}

// Queued sections are compressed and written while intervals keep coming:
// the queue stays within its ring of a few slots per thread, every section
// is either written or queued, and the last ones wait for bwFinalize.
TEST_F(BigwigBlocks, QueuedSectionsAreWrittenDuringTheCalls) {
  // One interval on each of 5000 chromosomes makes every call after the first close a section, so
  // the queue is fed as often as possible.
  const uint32_t n = 5000;
  chromosomes c;
  for (uint32_t i = 0; i < n; ++i) {
    c.names.push_back("s" + std::to_string(i));
    c.lengths.push_back(100);
  }
  writer_settings settings;
  settings.parallel = true;
  settings.threads = 4;
  for (caller how : {caller::alone, caller::in_region}) {
    temp_file out("queue.bw");
    bigwig_file* fp = open_writer(out.path, c, 0, settings);
    ASSERT_NE(fp, nullptr);
    uint32_t s[] = {1}, e[] = {9};
    float v[] = {2};
    uint64_t longest_queue = 0;
    bool all_accounted = true;
    add_as(how, fp, [&] {
      for (uint32_t i = 0; i < n; ++i) {
        const char* name[] = {c.names[i].c_str()};
        // This leaves only the lambda, which is allowed inside a parallel region. The block count
        // checked after the loop then exposes the early stop.
        if (bwAddIntervals(fp, name, s, e, v, 1) != 0) return;
        longest_queue = std::max(longest_queue, bw::queued_blocks(fp));
        // Section i - 1 is closed by the call for interval i.
        all_accounted = all_accounted && fp->writer->n_blocks + bw::queued_blocks(fp) == i;
      }
    });
    EXPECT_TRUE(all_accounted);
    EXPECT_LE(longest_queue, 4u * 4u);
    // After the loop 4999 sections are closed and the last is still open. With at most 16 queued,
    // at least 4983 must have been written before finish_writer runs.
    EXPECT_GE(fp->writer->n_blocks, n - 1 - 4u * 4u);
    finish_writer(fp);
    bytes_view f = load(out.path);
    EXPECT_EQ(f.u64(read_header(f).full_data), n);
    EXPECT_EQ(data_sections(f).size(), n);
  }
}

TEST(BigwigCompression, BlocksCompressInParallelWithAnyTeamSize) {
  // Blocks of repeated and of varied bytes, so that every level has work.
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 0; i < 300; ++i) {
    std::vector<uint8_t> x(1000 + i * 17, static_cast<uint8_t>(i));
    if (i % 2) {
      for (size_t k = 0; k < x.size(); k += 3) x[k] = static_cast<uint8_t>(random() % 7);
    }
    inputs.push_back(std::move(x));
  }
  std::vector<const uint8_t*> in;
  std::vector<uint32_t> in_len;
  for (auto& x : inputs) {
    in.push_back(x.data());
    in_len.push_back(static_cast<uint32_t>(x.size()));
  }
  const int capacity = static_cast<int>(bw::compressed_capacity(32768));
  auto compress_all = [&](int threads, int level) {
    std::vector<std::vector<uint8_t>> out(300, std::vector<uint8_t>(capacity));
    std::vector<uint8_t*> out_ptr;
    for (auto& x : out) out_ptr.push_back(x.data());
    std::vector<uint32_t> out_len(300);
    // Only the thread count and level are set here. make_deflaters has to run after that and
    // before the compression call.
    bigwig_file fp;
    fp.settings.threads = threads;
    fp.settings.level = level;
    EXPECT_TRUE(bw::make_deflaters(&fp));
    EXPECT_EQ(bwCompressBlocks(&fp, out_ptr.data(), out_len.data(), capacity, in.data(),
                               in_len.data(), 300), 0);
    // Cutting each buffer to its reported length keeps the unused tail out of the comparisons.
    for (int i = 0; i < 300; ++i) out[i].resize(out_len[i]);
    return out;
  };
  struct run {
    int threads, level, same_as_level;
  };
  // Levels outside 1 to 9 are zlib's default, 6.
  for (run r : {run{1, 6, 6}, run{6, 1, 1}, run{0, 9, 9}, run{-2, -1, 6}, run{6, 0, 6},
                run{6, 6, 6}}) {
    SCOPED_TRACE(testing::Message() << r.threads << " threads, level " << r.level);
    const auto out = compress_all(r.threads, r.level);
    // The same bytes whatever the team, and zlib streams that zlib inflates
    // back to the input.
    EXPECT_EQ(out, compress_all(1, r.same_as_level));
    for (int i = 0; i < 300; ++i) {
      // The spare byte leaves room for a stream that inflates to one byte too many, which the
      // length check then catches.
      std::vector<uint8_t> back(in_len[i] + 1);
      uLongf n = back.size();
      ASSERT_EQ(uncompress(back.data(), &n, out[i].data(), out[i].size()), Z_OK);
      ASSERT_EQ(n, in_len[i]);
      EXPECT_EQ(std::memcmp(back.data(), in[i], n), 0);
    }
  }
  // Level 9 makes the varied blocks smaller than level 1 does.
  const auto fast = compress_all(1, 1), tight = compress_all(1, 9);
  size_t fast_bytes = 0, tight_bytes = 0;
  // Only the odd blocks hold varied bytes; the even ones repeat a single value.
  for (int i = 1; i < 300; i += 2) fast_bytes += fast[i].size(), tight_bytes += tight[i].size();
  EXPECT_LT(tight_bytes, fast_bytes);
  // Too little room for the output is reported, not written past.
  std::vector<uint8_t> small(8);
  uint8_t* small_ptr = small.data();
  uint32_t small_len = 0;
  bigwig_file fp;
  fp.settings.threads = 2;
  fp.settings.level = 6;
  ASSERT_TRUE(bw::make_deflaters(&fp));
  EXPECT_EQ(bwCompressBlocks(&fp, &small_ptr, &small_len, 8, in.data(), in_len.data(), 1), 1);
}

}  // namespace
