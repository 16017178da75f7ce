// Reading only the virtual-offset ranges an index names, and records that
// come from a decoder instead of BGZF blocks: the records handed out are
// those that start in a range, each once, in file order, whatever the
// thread count and the buffer sizes; a record source's records go through
// the same batches.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

#include "bam_fixture.h"
#include "reader/batches/bam_reader.h"
#include "reader/bam_scan.h"
#include "reader/batches/record_scan.h"
#include "summaries/summaries.h"

namespace {

const std::vector<fixture::reference> refs = {{"chr1", 100000}};

// A file of `n` records in blocks of `per_block` inflated bytes, and where
// everything lies: the virtual offset of each record's start and end, and
// each block's offset and size.
struct laid_out_file {
  std::string path;
  std::vector<uint64_t> record_begin, record_end;
  std::vector<uint64_t> block_offset, block_size;
  uint64_t file_size = 0;
};

laid_out_file make_file(const std::string& name, int n, size_t per_block) {
  laid_out_file f;
  fixture::bytes stream = fixture::header(refs);
  std::vector<uint64_t> starts, ends;
  for (int i = 0; i < n; ++i) {
    fixture::record r;
    r.name = "r" + std::to_string(i);
    r.pos = i * 5;
    r.mapq = uint8_t(i % 50);
    r.seq = std::string(size_t(10 + i % 23), 'A');
    r.cigar = {{'M', uint32_t(r.seq.size())}};
    starts.push_back(stream.size());
    stream += fixture::encode(r);
    ends.push_back(stream.size());
  }
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, per_block);
  blocks.push_back(fixture::eof_block());
  uint64_t at = 0;
  for (const fixture::bytes& b : blocks) {
    f.block_offset.push_back(at);
    f.block_size.push_back(b.size());
    at += b.size();
  }
  f.file_size = at;
  // A virtual offset has the block's file offset above the low 16 bits and the place in the
  // inflated block in them. With 400 bytes a block, p = 1050 gives block 2 and place 250. A record
  // that ends exactly at a block's end gets place 0 of the next block, which exists even after the
  // last record because of the end-of-file block.
  auto virtual_of = [&](uint64_t p) { return (f.block_offset[p / per_block] << 16) | (p % per_block); };
  for (int i = 0; i < n; ++i) {
    f.record_begin.push_back(virtual_of(starts[size_t(i)]));
    f.record_end.push_back(virtual_of(ends[size_t(i)]));
  }
  f.path = fixture::write_temp(fixture::join(blocks), name);
  return f;
}

struct ranged_read {
  std::vector<std::string> names;
  scan_result result = scan_result::finished;
  uint64_t total_bytes = 0;
  std::string console;
};

ranged_read read_ranges(const laid_out_file& f, const std::vector<virtual_range>& ranges,
                        unsigned threads, bool small) {
  ranged_read out;
  bam_reader reader;
  // Shrinks the buffers, so that batches end at other places than with the default settings.
  if (small) {
    reader.pass_quantum = 300;
    reader.fill_passes = 2;
    reader.max_decompress = 3000;
  }
  EXPECT_EQ(reader.open(f.path, threads, ranges), 0);
  out.total_bytes = reader.total_bytes();
  // Each slot has its own vector, so callbacks for different slots share nothing. The second
  // callback runs after a batch and joins the slots in slot order, which gives file order only if
  // lower slots hold earlier records; clearing them keeps a name from being added again with the
  // next batch.
  std::vector<std::vector<std::string>> slots(reader.slot_count());
  out.result = scan_records(
      reader, [&](unsigned s, bam_record& r) { slots[s].push_back(r.read_name()); },
      [&] {
        for (auto& slot : slots) {
          out.names.insert(out.names.end(), slot.begin(), slot.end());
          slot.clear();
        }
      });
  // A read that fails stops where the damage is found.
  if (out.result == scan_result::finished)
    EXPECT_EQ(reader.compressed_position(), reader.total_bytes());
  out.console = reader.log().text();
  return out;
}

// The records that start in a range, in file order, and the bytes of the
// blocks that hold them, each block once.
std::vector<std::string> expected_names(const laid_out_file& f,
                                        const std::vector<virtual_range>& ranges) {
  std::vector<std::string> names;
  // The outer loop follows the file, so the order of the ranges does not matter, and the break
  // keeps a record in two overlapping ranges from being named twice.
  for (size_t i = 0; i < f.record_begin.size(); ++i) {
    const uint64_t v = f.record_begin[i];
    for (const virtual_range& r : ranges) {
      // Half-open, and judged by the start alone: a record that starts in a range belongs to it
      // even when it ends outside, and an empty range holds none.
      if (v >= r.begin && v < r.end) {
        names.push_back("r" + std::to_string(i));
        break;
      }
    }
  }
  return names;
}

uint64_t expected_bytes(const laid_out_file& f, const std::vector<virtual_range>& ranges) {
  uint64_t total = 0;
  for (size_t b = 0; b < f.block_offset.size(); ++b) {
    const uint64_t o = f.block_offset[b];
    for (const virtual_range& r : ranges) {
      // An empty range reads nothing, though its end may lie inside a block and would pass the
      // test below.
      if (r.end <= r.begin) continue;
      // The block an end points into counts only when the range takes bytes from it. An end at
      // place 0 stops before that block, so a range up to `file_end` leaves the end-of-file block
      // out.
      const bool holds = o >= r.begin_block() &&
                         (o < r.end_block() || (o == r.end_block() && r.end_within() > 0));
      if (holds) {
        total += f.block_size[b];
        break;
      }
    }
  }
  return total;
}

TEST(ReaderRanges, RecordsOfTheRangesOnceInFileOrder) {
  // About five records per block, so ranges begin and end inside blocks.
  const laid_out_file f = make_file("ranges", 300, 400);
  // Runs to the end of record `last`, so span(10, 19) and span(20, 29) touch: the end of 19 is the
  // start of 20.
  auto span = [&](size_t first, size_t last) {  // records first..last
    return virtual_range{f.record_begin[first], f.record_end[last]};
  };
  const uint64_t file_end = f.block_offset.back() << 16;  // the end-of-file block
  struct range_case {
    const char* what;
    std::vector<virtual_range> ranges;
  };
  // In the last case the second range starts five bytes into record 30. That record comes from the
  // first range alone, and the second adds 31 to 35. In the case with the empty range, record 7 is
  // left out and 8 is the only result.
  const std::vector<range_case> cases = {
      {"one range inside the file", {span(20, 40)}},
      {"the whole file", {virtual_range{f.record_begin[0], file_end}}},
      {"ranges that touch", {span(10, 19), span(20, 29), span(30, 31)}},
      {"ranges that overlap", {span(10, 30), span(25, 50), span(50, 60)}},
      {"one range inside another", {span(10, 90), span(20, 30)}},
      {"two ranges that share a block", {span(100, 101), span(103, 104)}},
      {"unsorted, repeated", {span(200, 210), span(5, 6), span(200, 210), span(150, 150)}},
      {"ending mid-block before the end of the file", {span(0, 0), span(298, 298)}},
      {"reaching the end of the file", {virtual_range{f.record_begin[290], file_end}}},
      {"an empty range and one record", {virtual_range{f.record_begin[7], f.record_begin[7]},
                                         span(8, 8)}},
      {"ranges far apart", {span(1, 2), span(140, 141), span(280, 299)}},
      {"a range that begins inside the record that ends the one before",
       {virtual_range{f.record_begin[30], f.record_begin[30] + 1},
        virtual_range{f.record_begin[30] + 5, f.record_end[35]}}},
  };
  for (const range_case& c : cases) {
    const std::vector<std::string> expected = expected_names(f, c.ranges);
    // A case that expects no names would pass with a reader that returns nothing.
    ASSERT_FALSE(expected.empty()) << c.what;
    for (unsigned threads : {1u, 3u, 8u}) {
      for (bool small : {false, true}) {
        const ranged_read got = read_ranges(f, c.ranges, threads, small);
        EXPECT_EQ(got.result, scan_result::finished) << c.what << got.console;
        EXPECT_EQ(got.names, expected) << c.what << ", " << threads << " threads, small " << small;
        // Only the blocks of the ranges are read, each once.
        EXPECT_EQ(got.total_bytes, expected_bytes(f, c.ranges)) << c.what;
      }
    }
  }
  std::remove(f.path.c_str());
}

TEST(ReaderRanges, ARecordRunningPastItsRangesBlocksFails) {
  // The range ends in the block where record 50 starts, but record 50 runs
  // on into blocks the range does not name.
  const laid_out_file f = make_file("ranges_cut", 120, 60);
  // Becomes the first record whose start and end have different block offsets.
  size_t k = 0;
  while ((f.record_begin[k] >> 16) == (f.record_end[k] >> 16)) ++k;  // a record over a block end
  // The first range ends one byte into record k, which selects the record but only the block it
  // starts in. The second begins 20 records later, leaving a gap where the rest of record k lies.
  const std::vector<virtual_range> ranges = {
      {f.record_begin[k], f.record_begin[k] + 1},
      {f.record_begin[k + 20], f.record_end[k + 25]}};
  for (unsigned threads : {1u, 4u}) {
    // read_ranges expects the open to succeed, so the failure has to come from the scan, when the
    // rest of the record is needed.
    const ranged_read got = read_ranges(f, ranges, threads, false);
    EXPECT_EQ(got.result, scan_result::fill_failed) << threads;
    EXPECT_TRUE(got.names.empty());
    EXPECT_NE(got.console.find("runs past the end of the byte range read for it"), std::string::npos)
        << got.console;
  }
  std::remove(f.path.c_str());
}

TEST(ReaderRanges, ARangeEndingInADamagedBlockHeaderFailsToOpen) {
  const laid_out_file f = make_file("ranges_bad_block", 40, 400);
  fixture::bytes content;
  {
    std::ifstream in(f.path, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Overwrites the first byte of block 2's header, one of the two bytes that identify gzip data;
  // the compressed data stays as it was.
  content[f.block_offset[2]] = 'X';
  const std::string path = fixture::write_temp(content, "ranges_bad_block2");
  bam_reader reader;
  // The range ends at place 5 of block 2, so that block belongs to it and its header has to be
  // read to learn its size, which `total_bytes` includes. The error shows in open, before any
  // record is read.
  const std::vector<virtual_range> ranges = {{f.block_offset[1] << 16, (f.block_offset[2] << 16) | 5}};
  EXPECT_EQ(reader.open(path, 2, ranges), -1);
  EXPECT_NE(reader.log().text().find("BGZF blocks corrupt: the block at compressed offset " +
                                       std::to_string(f.block_offset[2]) +
                                       " has no gzip identification"),
            std::string::npos)
      << reader.log().text();
  std::remove(path.c_str());
  std::remove(f.path.c_str());
}

// Serves the records of a BAM stream from memory, a few at a time.
class vector_source : public record_source {
 public:
  // `fail_after` is the record index at which serving stops with a failure; the default is larger
  // than any index here, so it is not reached.
  vector_source(std::vector<fixture::bytes> records, std::vector<std::string> names,
                std::vector<uint32_t> lengths, size_t fail_after = size_t(-1))
      : records_(std::move(records)),
        names_(std::move(names)),
        lengths_(std::move(lengths)),
        fail_after_(fail_after) {}
  const std::vector<std::string>& reference_names() const override { return names_; }
  const std::vector<uint32_t>& reference_lengths() const override { return lengths_; }
  fill_result next_records(std::vector<char>& out, uint64_t want) override {
    ++calls;
    // Records before `fail_after_` are still served. With 120, and `want` large enough, seventeen
    // calls of seven give 119 records, the next gives one, and the one after that fails.
    if (next_ >= fail_after_) {
      if (log) log->add(log_level::diagnostic, "the decoder met a damaged container");
      return fill_result::failed;
    }
    if (next_ == records_.size()) return fill_result::finished;
    // `want` limits only the bytes added by this call. It is tested before each record, so the
    // last one may go past it.
    const size_t before = out.size();
    // At most seven records a call, so that batches cut runs anywhere.
    for (int k = 0; k < 7 && next_ < records_.size() && next_ < fail_after_ &&
                    out.size() - before < want;
         ++k) {
      out.insert(out.end(), records_[next_].begin(), records_[next_].end());
      ++next_;
    }
    return fill_result::filled;
  }
  // Progress counts records, not bytes. Both numbers use the same unit and meet once all records
  // are served, as the comparison of position and total after a scan needs.
  uint64_t bytes_done() const override { return next_; }
  uint64_t total_bytes() const override { return records_.size(); }
  int calls = 0;
  call_log* log = nullptr;  // where the source says why it failed

 private:
  std::vector<fixture::bytes> records_;
  std::vector<std::string> names_;
  std::vector<uint32_t> lengths_;
  size_t next_ = 0;
  size_t fail_after_;
};

std::vector<fixture::record> source_records(int n) {
  std::vector<fixture::record> records;
  for (int i = 0; i < n; ++i) {
    fixture::record r;
    r.name = "s" + std::to_string(i);
    r.pos = i;
    r.mapq = uint8_t(i % 7);
    records.push_back(r);
  }
  return records;
}

std::unique_ptr<record_source> make_source(const std::vector<fixture::record>& records,
                                           size_t fail_after = size_t(-1),
                                           call_log* log = nullptr) {
  std::vector<fixture::bytes> encoded;
  for (const fixture::record& r : records) encoded.push_back(fixture::encode(r));
  auto source = std::make_unique<vector_source>(encoded, std::vector<std::string>{"chr1"},
                                                std::vector<uint32_t>{100000}, fail_after);
  // The source keeps the raw pointer, so the log must outlive it; null turns the message off.
  source->log = log;
  return source;
}

TEST(RecordSourceBatches, EveryRecordOnceInOrderAtEveryThreadCount) {
  const std::vector<fixture::record> records = source_records(2000);
  for (unsigned threads : {1u, 3u, 8u}) {
    bam_reader reader;
    reader.pass_quantum = 100;  // batches of a few hundred bytes
    reader.fill_passes = 2;
    ASSERT_EQ(reader.open(make_source(records), threads), 0);
    std::vector<std::string> names;
    std::vector<uint32_t> lengths;
    EXPECT_EQ(reader.references(names, lengths), 1);
    EXPECT_EQ(names, std::vector<std::string>{"chr1"});
    std::vector<std::vector<std::string>> slots(reader.slot_count());
    std::vector<std::string> seen;
    int batches = 0;
    const scan_result result = scan_records(
        reader, [&](unsigned s, bam_record& r) { slots[s].push_back(r.read_name()); },
        [&] {
          ++batches;
          for (auto& slot : slots) {
            seen.insert(seen.end(), slot.begin(), slot.end());
            slot.clear();
          }
        });
    EXPECT_EQ(result, scan_result::finished);
    ASSERT_EQ(seen.size(), records.size()) << threads;
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], records[i].name) << threads;
    // Shows that the small buffers took effect; with one large batch the order across batches
    // would not be tested.
    EXPECT_GT(batches, 10);
    EXPECT_EQ(reader.compressed_position(), reader.total_bytes());
  }
}

TEST(RecordSourceBatches, AnEngineGivesTheSameFromASourceAsFromTheFile) {
  const std::vector<fixture::record> records = source_records(500);
  fixture::bytes stream = fixture::header({{"chr1", 100000}});
  for (const fixture::record& r : records) stream += fixture::encode(r);
  const std::string path = fixture::bam_file("source_engine", stream, 700);
  scan_request from_file{path, 4};
  call_status file_status;
  const mapq_histogram expected = mapq_distribution(from_file, file_status);
  ASSERT_TRUE(file_status.ok());
  scan_request from_source{path, 4};
  // Starts at a value other than the expected 0, so the check at the end also shows that the
  // callback ran.
  unsigned fields_asked = record_fields::all;
  from_source.open_source = [&](const std::string&, unsigned, unsigned fields, call_status&) {
    fields_asked = fields;
    return make_source(records);
  };
  call_status source_status;
  const mapq_histogram got = mapq_distribution(from_source, source_status);
  EXPECT_TRUE(source_status.ok()) << source_status.failure;
  EXPECT_EQ(got.mapq, expected.mapq);
  EXPECT_EQ(got.count, expected.count);
  // The histogram needs the fixed fields only: the decoder is told so.
  EXPECT_EQ(fields_asked, 0u);
  std::remove(path.c_str());
}

TEST(RecordSourceBatches, TheDecoderForCramOrSamIsOpenedOnlyForSuchAFile) {
  const std::vector<fixture::record> records = source_records(300);
  fixture::bytes stream = fixture::header({{"chr1", 100000}});
  for (const fixture::record& r : records) stream += fixture::encode(r);
  const std::string bam = fixture::bam_file("decoded_bam", stream, 700);
  // Holds a header and no reads, so the counts can match only if the records came from the
  // decoder.
  const std::string sam = fixture::write_temp("@HD\tVN:1.6\n@SQ\tSN:chr1\tLN:100000\n", "decoded.sam");
  scan_request whole{bam, 2};
  call_status whole_status;
  const mapq_histogram expected = mapq_distribution(whole, whole_status);
  ASSERT_TRUE(whole_status.ok());
  for (const std::string& path : {bam, sam}) {
    int decoders = 0;
    scan_request request{path, 2};
    // The test above sets `open_source` and gets its records from it even for a BAM path;
    // `decoded_source` is set for both files here and must be called for the SAM file alone.
    request.decoded_source = [&](const std::string&, unsigned, unsigned, call_status&) {
      ++decoders;
      return make_source(records);
    };
    call_status status;
    const mapq_histogram got = mapq_distribution(request, status);
    EXPECT_TRUE(status.ok()) << path << status.failure;
    EXPECT_EQ(decoders, path == sam ? 1 : 0) << path;
    EXPECT_EQ(got.count, expected.count) << path;
  }
  std::remove(bam.c_str());
  std::remove(sam.c_str());
}

TEST(RecordSourceBatches, AFailingSourceFailsTheCallWithItsCause) {
  scan_request request{"unused.cram", 3};
  request.open_source = [](const std::string&, unsigned, unsigned, call_status& s) {
    // Fails at record 120 of 300, after part of the data was served. The log belongs to the call's
    // status, so the source's message can be found there after the call.
    return make_source(source_records(300), 120, &s.log);
  };
  call_status status;
  mapq_distribution(request, status);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.log.text().find("the decoder met a damaged container\n"), std::string::npos);

  scan_request unopened{"unused.cram", 3};
  unopened.open_source = [](const std::string&, unsigned, unsigned, call_status& s) {
    s.note("not a CRAM file");
    // A null source means that the open failed; the call then sets its general failure text, while
    // the note above gives the particular cause.
    return std::unique_ptr<record_source>();
  };
  call_status open_status;
  mapq_distribution(unopened, open_status);
  EXPECT_EQ(open_status.failure, "Failed to open BAM file");
}

}  // namespace
