// The engines run without R: histograms, counts and coverage on files built
// byte by byte, compared with plain tallies of the records that went in, and
// the statuses of failed calls.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <random>

#include "bam_fixture.h"
#include "counting/read_counts.h"
#include "coverage/bigwig_export.h"
#include "coverage/coverage_engine.h"
#include "summaries/summaries.h"

namespace {

// Each engine reads a BAM file made from random records, and its result must equal a tally taken
// straight from those records, for several filters and thread counts. The Engines fixture builds
// the records and the file once and its tests only read them, with the small helpers below giving
// the tallies their rules on filters, mapping and span. The remaining tests build files of their
// own for damaged data, an interrupting hook and unusual headers, and look mainly at what the
// call_status holds afterwards.
const std::vector<fixture::reference> refs = {{"chr1", 3000}, {"chr2", 800}, {"chrM", 0}};

// Mapped, unmapped, spliced, deleted and clipped records on every reference,
// in random order (the engines do not need sorted input).
std::vector<fixture::record> mixed_records(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<fixture::record> records;
  for (int i = 0; i < n; ++i) {
    fixture::record r;
    r.name = "q" + std::to_string(i);
    r.ref_id = int32_t(rng() % 2);
    // Starts stay 50 short of the end and the longest CIGAR below spans 30, so reads do not run
    // past their reference: on chr2 the last start is 749 and the end at most 779.
    r.pos = int32_t(rng() % (refs[r.ref_id].length - 50));
    r.mapq = uint8_t(rng() % 70);
    r.flag = uint16_t(rng() & 0x4f3);  // paired, proper, unmapped, strands, mate bits, first/second
    r.tlen = int32_t(rng() % 700) - 350;
    switch (rng() % 4) {
      case 0: r.cigar = {{'M', 10}}; break;
      case 1: r.cigar = {{'S', 2}, {'M', 4}, {'D', 3}, {'M', 4}}; r.seq = "ACGTACGTAC"; break;
      case 2: r.cigar = {{'M', 5}, {'N', 20}, {'M', 5}}; break;
      default: r.cigar = {{'M', 3}, {'I', 2}, {'=', 3}, {'X', 2}}; break;
    }
    // This comes after the position is drawn, since that step indexes refs with ref_id. It hits i
    // = 0, 97, 194 and so on, 42 of 4000 records, which keep their position and CIGAR.
    if (i % 97 == 0) r.ref_id = -1;
    records.push_back(r);
  }
  return records;
}

std::string fixture_file(const std::vector<fixture::record>& records, const std::string& name) {
  fixture::bytes stream = fixture::header(refs);
  for (const fixture::record& r : records) stream += fixture::encode(r);
  return fixture::bam_file(name, stream, 3000);  // many blocks, records across them
}

// The tallies use ref_id as an index only after this check, as -1 would reach outside their
// vectors.
bool is_mapped(const fixture::record& r) { return r.ref_id >= 0 && !(r.flag & 0x4); }

// Required bits must all be present, while a single excluded bit is enough to reject. With
// required_flags 0x2 and excluded_flags 0x10, flag 0x3 passes and 0x13 does not.
bool passes(const fixture::record& r, const record_filter& f) {
  return (r.flag & f.required_flags) == f.required_flags && !(r.flag & f.excluded_flags) &&
         r.mapq >= f.min_mapq;
}

// Insertions and soft clips use no reference bases, so 2S 4M 3D 4M spans 11.
int64_t reference_span(const fixture::record& r) {
  int64_t span = 0;
  for (const auto& op : r.cigar)
    if (std::string("MDN=X").find(op.first) != std::string::npos) span += op.second;
  return span;
}

// The first filter lets every record through, so it shows the plain totals; the others make the
// engine and passes agree on quality and flags.
const std::vector<record_filter> filters = {{0, 0, 0}, {20, 0, 0}, {0, 0x2, 0x10}, {5, 0x40, 0x400}};
const std::vector<int> thread_counts = {1, 3, 8};

class Engines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    records_ = mixed_records(4000, 7);
    path_ = fixture_file(records_, "engines");
  }
  static std::vector<fixture::record> records_;
  static std::string path_;
};
std::vector<fixture::record> Engines::records_;
std::string Engines::path_;

TEST_F(Engines, MapqHistogramEqualsATally) {
  for (const record_filter& filter : filters) {
    // Only FLAG 0x4 makes a record unmapped here, whatever its refID.
    std::map<int, uint64_t> expected;
    for (const auto& r : records_)
      if (!(r.flag & 0x4) && passes(r, filter)) ++expected[r.mapq];
    for (int threads : thread_counts) {
      call_status status;
      mapq_histogram got = mapq_distribution({path_, threads, filter, {}}, status);
      ASSERT_TRUE(status.ok()) << status.failure;
      std::map<int, uint64_t> as_map;
      // The tally holds only values that occur, so a row with a count of 0 would make the maps
      // differ.
      for (size_t i = 0; i < got.mapq.size(); ++i) as_map[got.mapq[i]] = got.count[i];
      EXPECT_EQ(as_map, expected) << "threads " << threads;
      EXPECT_TRUE(std::is_sorted(got.mapq.begin(), got.mapq.end()));
    }
  }
}

TEST_F(Engines, FragmentSizesEqualATallyWhateverTheDenseTable) {
  for (bool both_mapped : {true, false}) {
    std::map<int, uint64_t> expected;
    for (const auto& r : records_)
      if (!(both_mapped && (r.flag & 0xc))) ++expected[std::abs(r.tlen)];
    // Absolute sizes run from 0 to 350, so a limit of 1 leaves nearly all of them above it, 100
    // splits them, and the two large limits exceed them all. The histogram must be the same each
    // time.
    for (int dense_max : {1, 100, 10000, 1 << 30}) {
      call_status status;
      fragment_size_histogram got = fragment_size_distribution(
          {path_, 4, {0, 0, 0}, {}}, {dense_max, both_mapped}, status);
      ASSERT_TRUE(status.ok()) << status.failure;
      std::map<int, uint64_t> as_map;
      for (size_t i = 0; i < got.size.size(); ++i) as_map[got.size[i]] = got.count[i];
      EXPECT_EQ(as_map, expected) << "dense_max " << dense_max;
    }
  }
}

TEST_F(Engines, CountsPerReferenceAndWithinRegionsEqualATally) {
  region_request regions;
  // The five vectors are parallel, one entry per region, so they have to grow together.
  auto add = [&](const std::string& name, int start, int end) {
    regions.seqnames.push_back(name);
    regions.starts.push_back(start);
    regions.ends.push_back(end);
    regions.missing.push_back(0);
    regions.seqname_missing.push_back(0);
  };
  add("chr1", 100, 400);
  add("chr1", 350, 380);  // nested in the first
  add("chr2", 1, 50);
  add("chr2", 700, 800);
  auto in_regions = [&](const fixture::record& r) {
    // Regions are 1-based with both ends included, while pos is 0-based. A read at pos 99 spanning
    // 10 becomes 100 to 109 and meets the first region; at pos 89 it becomes 90 to 99 and misses
    // it. The span includes N, so a read whose gap alone lies over a region still counts.
    const int64_t start = int64_t(r.pos) + 1, end = start + reference_span(r) - 1;
    // The search stops at the first hit, so a read over both the outer and the nested region
    // counts once.
    for (size_t i = 0; i < regions.seqnames.size(); ++i)
      if (regions.seqnames[i] == refs[r.ref_id].name && start <= regions.ends[i] &&
          end >= regions.starts[i])
        return true;
    return false;
  };
  for (const record_filter& filter : filters) {
    for (bool use_regions : {false, true}) {
      std::vector<uint64_t> expected(refs.size(), 0);
      uint64_t unmapped = 0;
      for (const auto& r : records_) {
        if (!passes(r, filter)) continue;
        // Unmapped records are set aside first because in_regions looks up refs by ref_id. They
        // have already had to pass the filter.
        if (!is_mapped(r)) {
          ++unmapped;
        } else if (!use_regions || in_regions(r)) {
          ++expected[r.ref_id];
        }
      }
      for (int threads : thread_counts) {
        count_options options;
        options.include_unmapped = true;
        if (use_regions) options.regions = regions;
        call_status status;
        read_counts got;
        ASSERT_TRUE(count_reads({path_, threads, filter, {}}, options, status, got));
        EXPECT_EQ(got.names, std::vector<std::string>({"chr1", "chr2", "chrM"}));
        EXPECT_EQ(got.counts, expected) << "threads " << threads << " regions " << use_regions;
        // With regions the unmapped count must be 0, even though include_unmapped is set.
        EXPECT_EQ(got.unmapped, use_regions ? 0 : unmapped);
      }
    }
  }
}

TEST_F(Engines, RegionsOnUnknownSequencesFailWithTheirNames) {
  region_request regions;
  // One unknown name, given twice, beside a known one: a single bad region must fail the whole
  // call.
  regions.seqnames = {"chr9", "chr1", "chr9"};
  regions.starts = {1, 1, 1};
  regions.ends = {10, 10, 10};
  regions.missing = {0, 0, 0};
  regions.seqname_missing = {0, 0, 0};
  count_options options;
  options.regions = regions;
  call_status status;
  read_counts got;
  EXPECT_FALSE(count_reads({path_, 2, {0, 0, 0}, {}}, options, status, got));
  EXPECT_NE(status.failure.find("chr9"), std::string::npos) << status.failure;
}

TEST_F(Engines, CoverageRunsEqualPerBaseDepths) {
  for (const record_filter& filter : filters) {
    std::vector<std::vector<int32_t>> depth(refs.size());
    for (size_t r = 0; r < refs.size(); ++r) depth[r].assign(refs[r].length, 0);
    for (const auto& rec : records_) {
      if (!is_mapped(rec) || !passes(rec, filter)) continue;
      int64_t at = rec.pos;
      for (const auto& op : rec.cigar) {
        const bool covers = std::string("MD=X").find(op.first) != std::string::npos;
        const bool moves = covers || op.first == 'N';
        // The loop does not run for operations that cover nothing, and the position moves on only
        // afterwards. For 4M 3D 4M at 100 this raises 100 to 110 without a gap.
        for (uint32_t k = 0; covers && k < op.second; ++k)
          if (at + k < int64_t(depth[rec.ref_id].size())) ++depth[rec.ref_id][at + k];
        if (moves) at += op.second;
      }
    }
    for (int threads : thread_counts) {
      call_status status;
      coverage_runs runs;
      ASSERT_TRUE(compute_coverage({path_, threads, filter, {}}, status, runs));
      for (size_t r = 0; r < refs.size(); ++r) {
        std::vector<int32_t> expanded;
        for (size_t j = 0; j < runs.values[r].size(); ++j) {
          if (j > 0) EXPECT_NE(runs.values[r][j], runs.values[r][j - 1]) << "runs are maximal";
          expanded.insert(expanded.end(), size_t(runs.run_lengths[r][j]), runs.values[r][j]);
        }
        // For the zero-length chrM both sides must be empty, so the engine may not report a run
        // there.
        EXPECT_EQ(expanded, depth[r]) << refs[r].name << " threads " << threads;
      }
    }
  }
}

TEST(EngineFailures, StatusCarriesTheFixedTextAndTheCause) {
  fixture::bytes stream = fixture::header(refs);
  for (const auto& r : mixed_records(3000, 3)) stream += fixture::encode(r);
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, 400);
  // A BGZF block ends with a 4-byte CRC and a 4-byte uncompressed size, so the eighth byte from
  // the end is the first of the CRC. Flipping one bit there leaves the compressed data intact, and
  // only the checksum comparison can notice. The block is third from the end, so good blocks come
  // before it.
  blocks[blocks.size() - 3][blocks[blocks.size() - 3].size() - 8] ^= 0x01;  // its CRC
  const std::string bad_crc = fixture::write_temp(fixture::join(blocks) + fixture::eof_block(), "engine_crc");

  struct case_t {
    std::string path;
    std::string failure;
    std::string cause;
  } cases[] = {
      {"/no/such/file.bam", "Failed to open BAM file", ""},
      {bad_crc, "BAM decompression failed while computing MAPQ distribution",
       "CRC fail during BAM decompression"},
  };
  for (const case_t& c : cases) {
    call_status status;
    mapq_distribution({c.path, 4, {0, 0, 0}, {}}, status);
    EXPECT_EQ(status.failure, c.failure);
    if (!c.cause.empty()) {
      // The list is kept in a local so that both iterators given to find belong to the same
      // vector.
      const std::vector<std::string> diagnostics = status.diagnostics();
      EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(), c.cause), diagnostics.end());
    }
  }
}

TEST(EngineFailures, BatchHookThatSaysStopInterruptsTheCall) {
  const std::string path = fixture_file(mixed_records(500, 5), "engine_stop");
  call_status status;
  int calls = 0;
  // The hook refuses at its first call, and the count of 1 below shows that it is not asked again.
  // The counter is captured by reference, so it has to outlive the request.
  scan_request request{path, 2, {0, 0, 0}, [&](uint64_t done, uint64_t size) {
                         EXPECT_LE(done, size);
                         ++calls;
                         return false;
                       }};
  mapq_distribution(request, status);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(status.interrupted);
  EXPECT_EQ(status.failure, "interrupted");
}

TEST(UnusualHeaders, EveryEngineReadsAFileWithoutReferences) {
  std::vector<fixture::record> unaligned = mixed_records(300, 9);
  for (fixture::record& r : unaligned) {
    // With no references in the header no refID but -1 can be valid, so position, flag and CIGAR
    // are reset to match an unaligned read.
    r.ref_id = r.next_ref_id = -1;
    r.pos = -1;
    r.flag = 4;
    r.cigar.clear();
  }
  fixture::bytes stream = fixture::header({});
  for (const auto& r : unaligned) stream += fixture::encode(r);
  const std::string path = fixture::bam_file("engine_unaligned", stream, 700);
  for (int threads : {1, 4}) {
    const scan_request request{path, threads, {0, 0, 0}, {}};
    // One status serves all three engines, so the check at the end of the loop also catches a
    // warning left by an earlier call.
    call_status status;
    read_counts counts;
    count_options with_unmapped;
    with_unmapped.include_unmapped = true;
    ASSERT_TRUE(count_reads(request, with_unmapped, status, counts));
    EXPECT_TRUE(counts.names.empty());
    EXPECT_EQ(counts.unmapped, 300u);
    EXPECT_TRUE(mapq_distribution(request, status).mapq.empty());
    coverage_runs runs;
    ASSERT_TRUE(compute_coverage(request, status, runs));
    EXPECT_TRUE(runs.values.empty());
    EXPECT_TRUE(status.ok() && status.warnings().empty());
  }
}

TEST(UnusualHeaders, BigwigExportRefusesHeadersItCannotWriteBeforeOpeningAFile) {
  const std::string out = std::string(P_tmpdir) + "/nivostra_engine_refused.bw";
  struct case_t {
    std::vector<fixture::reference> header;
    std::string failure;
  } cases[] = {
      {{}, "The BAM header has no references, so there is no coverage to write to a bigWig file"},
      {{{"chr1", 100}, {"chr2", 50}, {"chr1", 70}},
       "Reference names repeat in the BAM header (the first is 'chr1'); a bigWig file needs "
       "unique chromosome names"},
  };
  for (const case_t& c : cases) {
    // A file left by an earlier run would make the access check below fail although this call
    // wrote nothing.
    std::remove(out.c_str());
    // The file holds a header and no records, so the refusal can only come from the header.
    const std::string path = fixture::bam_file("engine_refused", fixture::header(c.header));
    call_status status;
    bigwig_export_options options;
    options.out_path = out;
    EXPECT_FALSE(export_coverage_bigwig({path, 2, {0, 0, 0}, {}}, options, status));
    EXPECT_EQ(status.failure, c.failure);
    EXPECT_TRUE(status.warnings().empty());  // the repeat is the error, not also a warning
    EXPECT_NE(access(out.c_str(), F_OK), 0);
  }
  // Elsewhere the repeat is a warning.
  call_status status;
  // The header with chr1 twice is used again, this time with an engine that can work with it.
  const std::string path = fixture::bam_file("engine_repeat", fixture::header(cases[1].header));
  mapq_distribution({path, 2, {0, 0, 0}, {}}, status);
  EXPECT_TRUE(status.ok());
  ASSERT_EQ(status.warnings().size(), 1u);
  EXPECT_NE(status.warnings()[0].find("reference names must be unique"), std::string::npos);
}

}  // namespace
