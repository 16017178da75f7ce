// Coverage tracks without R: strand tracks, fragments and extension against
// a per-base tally of the records that went in, at several thread counts;
// bins and factors against plain arithmetic on the expanded depths.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "bam_fixture.h"
#include "coverage/coverage_engine.h"
#include "coverage/track_values.h"

namespace {

// Random records are written to a BAM file once and also kept in memory. compute_coverage_tracks
// reads the file and its runs are expanded to one depth per base, while tally works out the same
// depths from the records. refs serves the generator, the header and the tally alike, so a ref_id
// means the same entry in all three. The TrackValues tests need no file and pass hand-made runs to
// the scaling functions.
const std::vector<fixture::reference> refs = {{"chr1", 2000}, {"chr2", 700}, {"empty", 0}};

// Pairs (proper or not, TLEN of either sign or 0), unpaired reads, spliced
// and clipped reads, and records near both ends of their reference.
std::vector<fixture::record> stranded_records(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<fixture::record> records;
  for (int i = 0; i < n; ++i) {
    fixture::record r;
    r.name = "q" + std::to_string(i);
    r.ref_id = int32_t(rng() % 2);
    // Drawing ref_id modulo 2 keeps the zero-length reference out of this modulo, which would
    // otherwise divide by zero. Starts run from -20 to length - 21, so a 40M read on chr2 at 679
    // reaches 719, past the end at 700.
    r.pos = int32_t(rng() % refs[r.ref_id].length) - 20;
    r.flag = uint16_t(rng() & 0xf3);  // paired, proper, strands, first/second
    if (rng() % 10 == 0) r.flag |= 0x4;
    r.tlen = (rng() % 5 == 0) ? 0 : int32_t(rng() % 600) - 300;
    switch (rng() % 3) {
      case 0: r.cigar = {{'M', 40}}; r.seq = std::string(40, 'A'); break;
      case 1: r.cigar = {{'S', 2}, {'M', 8}, {'N', 30}, {'M', 10}}; r.seq = std::string(20, 'C'); break;
      default: r.cigar = {{'M', 5}, {'D', 4}, {'M', 5}}; break;
    }
    records.push_back(r);
  }
  return records;
}

bool takes(strand_track t, bool minus) {
  return t == strand_track::both || (t == strand_track::minus) == minus;
}

// The documented rules, base by base.
std::vector<std::vector<int32_t>> tally(const std::vector<fixture::record>& records,
                                        const coverage_options& o, strand_track track,
                                        uint64_t& counted) {
  std::vector<std::vector<int32_t>> depth(refs.size());
  for (size_t r = 0; r < refs.size(); ++r) depth[r].assign(refs[r].length, 0);
  counted = 0;
  // The interval is half-open and cut at both ends, so -20 to 20 raises only bases 0 to 19;
  // without the cut the index would leave the vector.
  auto cover = [&](int32_t ref, int64_t from, int64_t to) {
    for (int64_t x = std::max<int64_t>(from, 0); x < std::min<int64_t>(to, depth[ref].size()); ++x)
      ++depth[ref][x];
  };
  for (const fixture::record& rec : records) {
    if (rec.flag & 0x4) continue;
    // The random flags can hold 0x2 or 0x80 without 0x1, so both are tied to the paired bit. A
    // read with 0x40 and 0x80 both set is not taken as second.
    const bool paired = rec.flag & 0x1, proper = paired && (rec.flag & 0x2);
    const bool second = paired && (rec.flag & 0x80) && !(rec.flag & 0x40);
    const bool reverse = rec.flag & 0x10;
    // The mate with the positive TLEN stands for the whole pair, so the other is dropped before
    // counted goes up. A TLEN of 0 gives no fragment, and such a read falls through to its own
    // span.
    if (o.fragments && proper && rec.tlen < 0) continue;
    // Counted before the strand is looked at, so the number is the same for all three tracks.
    ++counted;
    bool minus = reverse;
    if (o.library == library_strand::forward) minus = reverse != second;
    if (o.library == library_strand::reverse) minus = reverse == second;
    if (o.fragments && proper && rec.tlen > 0) {
      // A fragment takes the strand of read 1, which a second mate knows only from its
      // mate-reverse bit 0x20. Such a mate at 100 with TLEN 250 and 0x20 set covers 100 to 349 on
      // minus, or on plus for a reverse library.
      const bool read1_minus = second ? (rec.flag & 0x20) : reverse;
      minus = o.library == library_strand::reverse ? !read1_minus : read1_minus;
      if (takes(track, minus)) cover(rec.ref_id, rec.pos, int64_t(rec.pos) + rec.tlen);
      continue;
    }
    if (!takes(track, minus)) continue;
    int64_t at = rec.pos;
    for (const auto& op : rec.cigar) {
      // Deletions count as covered while N only moves on: 2S 8M 30N 10M at 100 covers 100 to 107
      // and 138 to 147, and the position ends at 148.
      const bool covers = std::string("MD=X").find(op.first) != std::string::npos;
      if (covers && !o.fragments) cover(rec.ref_id, at, at + op.second);
      if (covers || op.first == 'N') at += op.second;
    }
    if (!o.fragments) continue;
    int64_t from = rec.pos, to = at;
    if (o.fragment_length > 0) {
      // The length replaces the aligned span and is laid out from the read's 5' end: a reverse 40M
      // read at 100 ends at 140, so a length of 150 gives -10 to 140, which cover then cuts to
      // start at 0.
      if (reverse) from = to - o.fragment_length; else to = from + o.fragment_length;
    }
    cover(rec.ref_id, from, to);
  }
  return depth;
}

std::vector<int32_t> expand(const std::vector<int32_t>& values, const std::vector<int32_t>& lengths) {
  std::vector<int32_t> out;
  for (size_t j = 0; j < values.size(); ++j) {
    if (j > 0) EXPECT_NE(values[j], values[j - 1]) << "runs are maximal";
    out.insert(out.end(), size_t(lengths[j]), values[j]);
  }
  return out;
}

class CoverageTracks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    records_ = stranded_records(3000, 11);
    fixture::bytes stream = fixture::header(refs);
    for (const fixture::record& r : records_) stream += fixture::encode(r);
    path_ = fixture::bam_file("coverage_tracks", stream, 2500);
  }
  static std::vector<fixture::record> records_;
  static std::string path_;
};
std::vector<fixture::record> CoverageTracks::records_;
std::string CoverageTracks::path_;

TEST_F(CoverageTracks, EveryTrackEqualsItsTallyAtAnyThreadCount) {
  std::vector<coverage_options> cases;
  for (library_strand library : {library_strand::none, library_strand::forward, library_strand::reverse}) {
    for (bool fragments : {false, true}) {
      for (int64_t length : {int64_t(0), int64_t(150)}) {
        if (!fragments && length) continue;
        coverage_options o;
        o.tracks = {strand_track::plus, strand_track::minus, strand_track::both};
        o.library = library;
        o.fragments = fragments;
        o.fragment_length = length;
        cases.push_back(o);
      }
    }
  }
  for (const coverage_options& o : cases) {
    for (int threads : {1, 3, 8}) {
      call_status status;
      std::vector<coverage_runs> tracks;
      ASSERT_TRUE(compute_coverage_tracks({path_, threads, {0, 0, 0}, {}}, o, status, tracks));
      ASSERT_EQ(tracks.size(), 3u);
      for (size_t t = 0; t < 3; ++t) {
        uint64_t counted = 0;
        const auto depth = tally(records_, o, o.tracks[t], counted);
        EXPECT_EQ(tracks[t].counted, counted);
        for (size_t r = 0; r < refs.size(); ++r) {
          EXPECT_EQ(expand(tracks[t].values[r], tracks[t].run_lengths[r]), depth[r])
              << "track " << t << " ref " << r << " fragments " << o.fragments << " library "
              << int(o.library) << " threads " << threads;
        }
      }
    }
  }
}

// Runs of a made-up reference for the bin tests.
coverage_runs one_reference(std::vector<int32_t> values, std::vector<int32_t> lengths) {
  coverage_runs runs;
  int64_t total = 0;
  for (int32_t n : lengths) total += n;
  runs.names = {"A"};
  runs.lengths = {uint32_t(total)};
  runs.values = {std::move(values)};
  runs.run_lengths = {std::move(lengths)};
  return runs;
}

TEST(TrackValues, BinsHoldTheMeanOfEachBinTheLastOneShorter) {
  std::mt19937 rng(5);
  std::vector<int32_t> values, lengths;
  for (int j = 0; j < 300; ++j) {
    values.push_back(j % 7 == 0 ? 0 : int32_t(rng() % 9) + (j % 2));
    lengths.push_back(int32_t(rng() % 120) + 1);
    // Equal neighbours would fail the maximal-run check in expand. Drawn values are at most 9, and
    // adding 10 to one that matches its neighbour makes the two differ.
    if (j > 0 && values[j] == values[j - 1]) values[j] += 10;
  }
  for (uint32_t bin : {1u, 3u, 50u, 64u, 1000u, 100000u}) {
    coverage_runs runs = one_reference(values, lengths);
    const std::vector<int32_t> depth = expand(values, lengths);
    real_runs<double> out;
    make_real_runs(runs, bin, 0.25, 4, out);
    std::vector<double> got;
    for (size_t j = 0; j < out.values[0].size(); ++j) {
      if (j > 0) EXPECT_NE(out.values[0][j], out.values[0][j - 1]);
      got.insert(got.end(), size_t(out.lengths[0][j]), out.values[0][j]);
    }
    ASSERT_EQ(got.size(), depth.size());
    for (size_t start = 0; start < depth.size(); start += bin) {
      const size_t end = std::min(depth.size(), start + bin);
      int64_t sum = 0;
      for (size_t x = start; x < end; ++x) sum += depth[x];
      // The comparison below is exact. Because 0.25 is a power of two, scaling adds no rounding,
      // before or after the division. The divisor is the real width: 130 bases in bins of 50 leave
      // a last bin of 30.
      const double mean = double(sum) / double(end - start) * 0.25;
      for (size_t x = start; x < end; ++x) ASSERT_EQ(got[x], mean) << "bin " << bin << " at " << x;
    }
  }
}

TEST(TrackValues, FactorsKeepIntegersWhenTheyCanAndCpmNeedsACount) {
  coverage_runs runs = one_reference({0, 3, 1}, {5, 5, 5});
  EXPECT_TRUE(scale_integer_runs(runs, 4));
  EXPECT_EQ(runs.values[0], (std::vector<int32_t>{0, 12, 4}));
  // The products 0, 6 and 2 would be whole, yet the call must refuse, so it is the factor itself
  // that has to be whole.
  EXPECT_FALSE(scale_integer_runs(runs, 0.5));
  EXPECT_FALSE(scale_integer_runs(runs, 3e8));  // 12 x 3e8 does not fit
  EXPECT_EQ(runs.values[0], (std::vector<int32_t>{0, 12, 4}));

  call_status status;
  track_scaling cpm{track_scaling::kind::cpm, 1};
  EXPECT_EQ(scaling_factor(cpm, 4, status), 250000);
  EXPECT_TRUE(status.warnings().empty());
  EXPECT_TRUE(std::isnan(scaling_factor(cpm, 0, status)));
  ASSERT_EQ(status.warnings().size(), 1u);
  EXPECT_TRUE(status.ok());
  // A NaN factor leaves the (all zero) values as they are.
  EXPECT_TRUE(scale_integer_runs(runs, std::nan("")));
  EXPECT_EQ(runs.values[0], (std::vector<int32_t>{0, 12, 4}));
}

}  // namespace
