// The bytes a scan reports to its batch hook, which the progress bar draws:
// a long read reports many fractions, each larger than the last, ending at
// the whole, at every thread count, whole file or only an index's ranges.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bam_fixture.h"
#include "reader/bam_scan.h"

namespace {

const std::vector<fixture::reference> refs = {{"chr1", 1000000}};

// Records in blocks of `per_block` inflated bytes; the virtual offset of each
// record's start comes back in `record_starts`, as an index would give it.
std::string blocked_file(const std::string& name, int n, size_t per_block,
                         std::vector<uint64_t>& record_starts) {
  fixture::bytes stream = fixture::header(refs);
  std::vector<uint64_t> starts;
  for (int i = 0; i < n; ++i) {
    starts.push_back(stream.size());
    fixture::record r;
    r.name = "read" + std::to_string(i);
    r.pos = i * 7;
    r.seq = std::string(size_t(20 + i % 31), "ACGT"[i % 4]);
    r.cigar = {{'M', uint32_t(r.seq.size())}};
    stream += fixture::encode(r);
  }
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, per_block);
  blocks.push_back(fixture::eof_block());
  std::vector<uint64_t> block_offsets;
  uint64_t at = 0;
  for (const fixture::bytes& b : blocks) {
    block_offsets.push_back(at);
    at += b.size();
  }
  for (uint64_t s : starts)
    record_starts.push_back((block_offsets[s / per_block] << 16) | (s % per_block));
  return fixture::write_temp(fixture::join(blocks), name);
}

struct reported {
  std::vector<uint64_t> done;
  std::vector<uint64_t> totals;
  uint64_t records = 0;
};

// Every (bytes done, total) the hook is given, with buffers small enough that
// the file takes many batches.
reported scan_reporting(const std::string& path, unsigned threads,
                        const std::vector<virtual_range>& ranges) {
  reported out;
  scan_request request;
  request.path = path;
  request.n_threads = int(threads);
  request.ranges = ranges;
  request.reader_setup = [](bam_reader& r) {
    r.pass_quantum = 1000;
    r.fill_passes = 2;
  };
  request.after_batch = [&out](uint64_t done, uint64_t total) {
    out.done.push_back(done);
    out.totals.push_back(total);
    return true;
  };
  call_status status;
  bam_scan scan(request, status);
  EXPECT_TRUE(scan.open());
  std::vector<uint64_t> per_slot(threads, 0);
  EXPECT_TRUE(scan.run("failed", [&](unsigned slot, bam_record&) { ++per_slot[slot]; }, [] {}));
  for (uint64_t n : per_slot) out.records += n;
  return out;
}

void expect_steady_progress(const reported& r, const std::string& info) {
  ASSERT_FALSE(r.done.empty()) << info;
  const uint64_t total = r.totals.front();
  for (uint64_t t : r.totals) EXPECT_EQ(t, total) << info;
  EXPECT_EQ(r.done.back(), total) << info;
  // Distinct fractions strictly between the start and the whole: the bar
  // moves through the read instead of jumping at its end.
  std::vector<uint64_t> inside;
  for (uint64_t d : r.done) {
    EXPECT_LE(d, total) << info;
    if (d > 0 && d < total && (inside.empty() || d != inside.back())) inside.push_back(d);
  }
  EXPECT_GE(inside.size(), 10u) << info;
  for (size_t i = 1; i < r.done.size(); ++i) EXPECT_GE(r.done[i], r.done[i - 1]) << info;
  for (size_t i = 1; i < inside.size(); ++i) EXPECT_GT(inside[i], inside[i - 1]) << info;
}

TEST(Progress, ALongReadReportsManyIncreasingFractionsAtEveryThreadCount) {
  std::vector<uint64_t> starts;
  const std::string path = blocked_file("progress", 20000, 4000, starts);
  // The middle half of the records, as an index would name them.
  const std::vector<virtual_range> middle = {{starts[5000], starts[15000]}};
  uint64_t whole_records = 0, range_records = 0;
  for (unsigned threads : {1u, 2u, 4u, 7u}) {
    const std::string info = std::to_string(threads) + " threads";
    const reported whole = scan_reporting(path, threads, {});
    expect_steady_progress(whole, "whole file, " + info);
    if (threads == 1) whole_records = whole.records;
    EXPECT_EQ(whole.records, whole_records) << info;

    const reported ranged = scan_reporting(path, threads, middle);
    expect_steady_progress(ranged, "index ranges, " + info);
    EXPECT_LT(ranged.totals.front(), whole.totals.front()) << info;
    if (threads == 1) range_records = ranged.records;
    EXPECT_EQ(ranged.records, range_records) << info;
  }
  EXPECT_EQ(whole_records, 20000u);
  EXPECT_EQ(range_records, 10000u);
}

}  // namespace
