// The pass laid out ahead (bgzf_stream::start_ahead) against plain passes:
// the same inflated bytes in the same order, whichever of its runs were
// inflated ahead and whichever after it was taken on, with the bytes the
// last pass's end cut carried in front of it.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <string>

#include "bam_fixture.h"
#include "reader/bgzf/bgzf_stream.h"

namespace {

// Bytes each pass leaves for the next (a record cut by the pass's end).
constexpr uint64_t kept_bytes = 150;

// The passes are plain bytes here: no records are walked.
bgzf_stream::record_walk no_walk() {
  bgzf_stream::record_walk w;
  w.walk = false;
  return w;
}

fixture::bytes patterned_stream(size_t n) {
  fixture::bytes s;
  uint32_t state = 12345;
  for (size_t i = 0; i < n; ++i) {
    state = state * 1103515245u + 12345u;
    s += char('a' + (state >> 16) % 7);
  }
  return s;
}

void open_stream(bgzf_stream& s, const std::string& path, unsigned threads, bool map) {
  s.configure(threads, path, 6000 * threads, 20000 * threads, uint64_t(1) << 26);
  ASSERT_TRUE(s.blocks.open(path, 2, map));
}

// Every pass with start_pass, keeping the last kept_bytes of each.
std::string plain_passes(const std::string& path, unsigned threads, bool map) {
  call_log log;
  bgzf_stream s(log);
  open_stream(s, path, threads, map);
  const bgzf_stream::record_walk walk = no_walk();
  std::string out;
  for (;;) {
    s.keep_unread();
    uint64_t produced = 0;
    if (!s.start_pass(uint64_t(1) << 20, walk, produced)) break;
    EXPECT_TRUE(s.finish_pass(s.inflate_runs()));
    const uint64_t take = s.dec_end > kept_bytes ? s.dec_end - kept_bytes : 0;
    out.append(s.dec_buf, take);
    s.dec_pos = take;
  }
  out.append(s.dec_buf + s.dec_pos, s.dec_end - s.dec_pos);
  EXPECT_TRUE(s.blocks.exhausted()) << log.text();
  return out;
}

// Every pass after the first laid out ahead: the runs of the pass ahead
// with an index that `ahead(i)` picks are inflated before it is taken on,
// in a team of threads, and the others after.
template <class Pick>
std::string passes_ahead(const std::string& path, unsigned threads, bool map, Pick&& ahead) {
  call_log log;
  bgzf_stream s(log);
  open_stream(s, path, threads, map);
  const bgzf_stream::record_walk walk = no_walk();
  std::string out;
  uint64_t produced = 0;
  if (!s.start_pass(uint64_t(1) << 20, walk, produced)) return out;
  std::vector<char> done;
  for (;;) {
    for (uint32_t i = 0; i < s.run_count(); ++i)
      if (i >= done.size() || !done[i]) EXPECT_TRUE(s.inflate_run(i));
    const uint64_t end = s.dec_end + produced;
    const uint64_t take = end > kept_bytes ? end - kept_bytes : 0;
    const bool laid = s.start_ahead(take, uint64_t(1) << 20, walk);
    done.assign(laid ? s.ahead_run_count() : 0, 0);
    const int n = int(done.size());
#pragma omp parallel for num_threads(int(threads)) schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
      if (!ahead(uint32_t(i))) continue;
      EXPECT_TRUE(s.inflate_ahead_run(uint32_t(i)));
      done[size_t(i)] = 1;
    }
    EXPECT_TRUE(s.finish_pass(true));
    out.append(s.dec_buf, take);
    s.dec_pos = take;
    if (!laid) break;
    produced = s.take_ahead();
    EXPECT_GT(produced, 0u);
    EXPECT_EQ(s.dec_end, end - take);
  }
  out.append(s.dec_buf + s.dec_pos, s.dec_end - s.dec_pos);
  EXPECT_TRUE(s.blocks.exhausted()) << log.text();
  return out;
}

TEST(PassAhead, SameBytesWhicheverRunsInflateAhead) {
  const fixture::bytes stream = patterned_stream(120000);
  const std::string path =
      fixture::write_temp(fixture::join(fixture::bgzf_blocks(stream, 1000)) + fixture::eof_block(),
                          "pass_ahead");
  omp_set_num_threads(8);
  for (bool map : {true, false}) {
    for (unsigned threads : {2u, 5u}) {
      const std::string plain = plain_passes(path, threads, map);
      ASSERT_EQ(plain, stream);
      EXPECT_EQ(passes_ahead(path, threads, map, [](uint32_t) { return true; }), stream);
      EXPECT_EQ(passes_ahead(path, threads, map, [](uint32_t i) { return i % 2 == 0; }), stream);
      EXPECT_EQ(passes_ahead(path, threads, map, [](uint32_t) { return false; }), stream);
    }
  }
  std::remove(path.c_str());
}

}  // namespace
