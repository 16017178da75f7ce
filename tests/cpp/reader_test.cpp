// The BAM reader: opening, header, parallel decompression, record supply and
// the handling of damaged files, on files built byte by byte.
#include <gtest/gtest.h>
#include <omp.h>
#include <unistd.h>

#include <atomic>

#include "bam_fixture.h"
#include "reader/batches/bam_reader.h"
#include "reader/records/little_endian.h"
#include "reader/batches/record_scan.h"

namespace {

const std::vector<fixture::reference> two_refs = {{"chr1", 100000}, {"chr2", 5000}};

std::vector<fixture::record> numbered_records(int n) {
  std::vector<fixture::record> records;
  for (int i = 0; i < n; ++i) {
    fixture::record r;
    r.name = "r" + std::to_string(i);
    r.pos = i * 3;
    r.mapq = uint8_t(i % 61);
    r.tlen = i - n / 2;
    records.push_back(r);
  }
  return records;
}

fixture::bytes stream_of(const std::vector<fixture::record>& records,
                         const std::vector<fixture::reference>& refs = two_refs) {
  fixture::bytes s = fixture::header(refs);
  for (const fixture::record& r : records) s += fixture::encode(r);
  return s;
}

// Small passes, fills and read-ahead so that a few kilobytes cross every
// boundary the reader has.
void use_small_buffers(bam_reader& reader) {
  reader.pass_quantum = 300;
  reader.fill_passes = 2;
  reader.max_decompress = 1500;
}

struct read_outcome {
  std::vector<std::string> names;
  std::vector<int32_t> positions;
  scan_result result;
  std::string lines;  // the reader's log
};

read_outcome read_all(const std::string& path, unsigned threads, bool small) {
  bam_reader reader;
  read_outcome out;
  if (small) use_small_buffers(reader);
  EXPECT_EQ(reader.open(path, threads), 0);
  std::vector<std::vector<std::pair<std::string, int32_t>>> slots(reader.slot_count());
  out.result = scan_records(
      reader,
      [&](unsigned slot, bam_record& view) {
        int32_t pos = view.core->pos;  // copied: the core is packed
        slots[slot].emplace_back(view.read_name(), pos);
      },
      [&] {
        for (auto& slot : slots) {
          for (auto& entry : slot) {
            out.names.push_back(entry.first);
            out.positions.push_back(entry.second);
          }
          slot.clear();
        }
      });
  out.lines = reader.log().text();
  return out;
}

TEST(ReaderOpening, ReadsHeaderAndReferences) {
  std::string path = fixture::bam_file("header", stream_of({}));
  bam_reader reader;
  ASSERT_EQ(reader.open(path, 1), 0);
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  EXPECT_EQ(reader.references(names, lengths), 2);
  EXPECT_EQ(names, (std::vector<std::string>{"chr1", "chr2"}));
  EXPECT_EQ(lengths, (std::vector<uint32_t>{100000, 5000}));
  EXPECT_EQ(reader.next_batch(), 1);
  EXPECT_EQ(reader.log().text(), "");
}

TEST(ReaderOpening, RefusesDamagedStartsAndEnds) {
  const std::string eof_message =
      "Error opening BAM - EOF bit corrupt. Perhaps this file is truncated?\n";
  fixture::bytes stream = stream_of(numbered_records(5));
  struct case_t {
    std::string name;
    fixture::bytes content;
    std::string message;
  } cases[] = {
      {"short", "BAM", "The file is not BGZF-compressed (3 bytes of text)\n"},
      {"no_eof_block", fixture::join(fixture::bgzf_blocks(stream, 65280)), eof_message},
      {"bad_magic", fixture::join(fixture::bgzf_blocks("BAI\1" + stream.substr(4), 65280)) +
                        fixture::eof_block(),
       "Invalid BAM magic string\n"},
      {"header_cut", fixture::join(fixture::bgzf_blocks(stream.substr(0, 20), 65280)) +
                         fixture::eof_block(),
       "BAM header ends before all of its fields\n"},
  };
  for (const case_t& c : cases) {
    bam_reader reader;
    EXPECT_EQ(reader.open(fixture::write_temp(c.content, c.name), 2), -1) << c.name;
    EXPECT_EQ(reader.log().text(), c.message) << c.name;
    EXPECT_FALSE(reader.has_header()) << c.name;
  }
  bam_reader reader;
  EXPECT_EQ(reader.open("/nonexistent/file.bam", 1), -1);
}

TEST(ReaderOpening, HeaderWithoutReferencesReadsItsUnmappedRecords) {
  std::vector<fixture::record> records = numbered_records(40);
  for (fixture::record& r : records) {
    r.ref_id = -1;
    r.pos = -1;
    r.flag = 4;
    r.cigar.clear();
  }
  bam_reader reader;
  ASSERT_EQ(reader.open(fixture::bam_file("norefs", stream_of(records, {}), 700), 3), 0);
  std::vector<std::string> names = {"stale"};
  std::vector<uint32_t> lengths = {1};
  EXPECT_EQ(reader.references(names, lengths), 0);
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(lengths.empty());
  std::atomic<uint64_t> seen{0};
  EXPECT_EQ(scan_records(reader, [&](unsigned, bam_record&) { ++seen; }), scan_result::finished);
  EXPECT_EQ(seen, 40u);
  EXPECT_EQ(reader.outside_header_records(), 0u);
  EXPECT_EQ(reader.log().text(), "");
}

TEST(ReaderOpening, HeaderFindingsAndRecordsOutsideTheHeader) {
  std::vector<fixture::record> records = numbered_records(30);
  records[3].ref_id = 3;  // one past the last reference
  records[17].ref_id = 1000;
  records[20].ref_id = -2;
  records[25].ref_id = INT32_MAX;
  const std::vector<fixture::reference> refs = {
      {"chr1", 100000}, {"big", 0x80000000u}, {"chr1", 5}};
  for (unsigned threads : {1u, 4u}) {
    bam_reader reader;
    ASSERT_EQ(reader.open(fixture::bam_file("findings", stream_of(records, refs), 500), threads),
              0);
    ASSERT_EQ(reader.findings().size(), 2u);
    EXPECT_EQ(reader.findings()[0].broken, header_finding::rule::length_fits_31_bits);
    EXPECT_NE(reader.findings()[0].message.find("'big', of length 2147483648"),
              std::string::npos);
    EXPECT_EQ(reader.findings()[1].broken, header_finding::rule::names_unique);
    EXPECT_NE(reader.findings()[1].message.find("'chr1'"), std::string::npos);
    std::atomic<uint64_t> seen{0};
    scan_records(reader, [&](unsigned, bam_record&) { ++seen; });
    EXPECT_EQ(seen, 30u) << threads;  // still handed to the driver
    EXPECT_EQ(reader.outside_header_records(), 4u) << threads;
    EXPECT_EQ(reader.log().text(), "");
  }
}

TEST(ReaderOpening, SecondOpenDiscardsTheFirstFile) {
  bam_reader reader;
  ASSERT_EQ(reader.open(fixture::bam_file("first", stream_of(numbered_records(3))), 1), 0);
  std::string second = fixture::bam_file("second", stream_of({}, {{"only", 7}}));
  ASSERT_EQ(reader.open(second, 1), 0);
  EXPECT_EQ(reader.reference_names(), std::vector<std::string>{"only"});
  EXPECT_EQ(reader.next_batch(), 1);
}

TEST(RecordSupply, EveryRecordOnceInFileOrderAtAnyThreadCount) {
  const int n = 400;
  // Blocks of 97 bytes cut nearly every record; small buffers make records
  // span passes, fills and the read-ahead.
  std::string path = fixture::bam_file("many", stream_of(numbered_records(n)), 97);
  omp_set_num_threads(8);
  for (bool small : {false, true}) {
    for (unsigned threads : {1u, 3u, 8u}) {
      read_outcome out = read_all(path, threads, small);
      EXPECT_EQ(out.result, scan_result::finished);
      ASSERT_EQ(out.names.size(), size_t(n)) << threads << " threads, small " << small;
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ(out.names[i], "r" + std::to_string(i));
        EXPECT_EQ(out.positions[i], i * 3);
      }
    }
  }
}

TEST(RecordSupply, RecordLikeBytesInsideRecordsDoNotMoveTheRanges) {
  // Tags full of whole encoded records (and sometimes a 4-byte tail that
  // reads as a short block_size) are where a thread looking for its first
  // record can be misled; the records handed out must not change.
  const int n = 300;
  std::vector<fixture::record> records = numbered_records(n);
  for (int i = 0; i < n; i += 3) {
    fixture::bytes inner;
    for (int d = 0; d < 1 + i % 7; ++d) {
      fixture::record decoy;
      decoy.name = "decoy";
      inner += fixture::encode(decoy);
    }
    if (i % 2) fixture::put_u32(inner, 8);
    records[i].tags = "XBBC";
    fixture::put_u32(records[i].tags, uint32_t(inner.size()));
    records[i].tags += inner;
  }
  omp_set_num_threads(8);
  for (size_t per_block : {97u, 1000u}) {
    std::string path = fixture::bam_file("decoys", stream_of(records), per_block);
    for (bool small : {false, true}) {
      if (small && per_block > 100) continue;  // a small fill needs small blocks
      for (unsigned threads : {1u, 2u, 5u, 8u}) {
        read_outcome out = read_all(path, threads, small);
        EXPECT_EQ(out.result, scan_result::finished) << out.lines;
        ASSERT_EQ(out.names.size(), size_t(n)) << threads << " threads, small " << small;
        for (int i = 0; i < n; ++i) EXPECT_EQ(out.names[i], "r" + std::to_string(i));
      }
    }
  }
}

// Every record once, in file order, at thread counts up to the machine's,
// with blocks of a few bytes (records spanning many blocks and runs), and
// records from a few bytes to larger than a pass and most of a fill.
TEST(RecordSupply, EveryRecordOnceInFileOrderAtEveryThreadCount) {
  std::vector<fixture::record> records = numbered_records(400);
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t length = i % 50 == 7 ? 700 : 1 + (i * 37) % 90;
    records[i].seq.assign(length, 'C');
    records[i].cigar = {{'M', uint32_t(length)}};
  }
  omp_set_num_threads(15);
  for (size_t per_block : {37u, 500u}) {
    const std::string path = fixture::bam_file("every_record", stream_of(records), per_block);
    for (bool small : {false, true}) {
      for (unsigned threads : {1u, 3u, 8u, 15u}) {
        read_outcome out = read_all(path, threads, small);
        EXPECT_EQ(out.result, scan_result::finished) << out.lines;
        ASSERT_EQ(out.names.size(), records.size()) << threads << " threads, small " << small;
        for (size_t i = 0; i < records.size(); ++i)
          ASSERT_EQ(out.names[i], records[i].name) << per_block << ", " << threads;
      }
    }
    std::remove(path.c_str());
  }
}

// The records of each slot, batch by batch: through next_batch (the fill
// split after it has inflated) or through the batch loop (split while it
// inflates), with the lines of the reader's log.
struct slot_records {
  std::vector<std::vector<std::vector<std::string>>> batches;
  int result = 0;
  std::string lines;
};

slot_records records_by_slot(const std::string& path, unsigned threads, bool small,
                             bool pipelined) {
  slot_records out;
  bam_reader reader;
  if (small) use_small_buffers(reader);
  EXPECT_EQ(reader.open(path, threads), 0);
  std::vector<std::vector<std::string>> slots(reader.slot_count());
  if (pipelined) {
    scan_result r = scan_records(
        reader, [&](unsigned s, bam_record& view) { slots[s].push_back(view.read_name()); },
        [&] {
          // A pass that completes no record makes an empty batch here.
          bool empty = true;
          for (auto& slot : slots) empty = empty && slot.empty();
          if (!empty) out.batches.push_back(slots);
          for (auto& slot : slots) slot.clear();
        });
    out.result = r == scan_result::finished ? 1 : -1;
  } else {
    int rc;
    while ((rc = reader.next_batch()) == 0) {
      for (unsigned t = 0; t < reader.slot_count(); ++t)
        for (bam_record view = reader.next_record(t); view.valid(); view = reader.next_record(t))
          slots[t].push_back(view.read_name());
      reader.flush_slot_messages();
      out.batches.push_back(slots);
      for (auto& slot : slots) slot.clear();
    }
    out.result = rc;
  }
  out.lines = reader.log().text();
  return out;
}

// The batch loop hands each slot on while later runs still inflate; its
// slots must be those of a fill split after inflating, record for record,
// whatever run finished first: tiny blocks (records across many runs),
// records larger than a pass, small and normal buffers.
TEST(RecordSupply, SlotsSplitWhileInflatingAreThoseSplitAfter) {
  std::vector<fixture::record> records = numbered_records(600);
  for (size_t i = 0; i < records.size(); ++i) {
    const size_t length = i % 70 == 9 ? 900 : 1 + (i * 53) % 120;
    records[i].seq.assign(length, 'G');
    records[i].cigar = {{'M', uint32_t(length)}};
  }
  // Blocks that end where records end, as htslib writes them (the header
  // in a block of its own): every pass then starts on a record with
  // nothing kept.
  fixture::bytes aligned = fixture::bgzf_block(fixture::header(two_refs));
  for (size_t i = 0; i < records.size(); i += 1 + i % 5) {
    fixture::bytes group;
    for (size_t j = i; j < std::min(records.size(), i + 1 + i % 5); ++j)
      group += fixture::encode(records[j]);
    aligned += fixture::bgzf_block(group);
  }
  const std::string aligned_path = fixture::write_temp(aligned + fixture::eof_block(), "aligned");
  omp_set_num_threads(15);
  for (size_t per_block : {23u, 400u, 0u}) {
    const std::string path = per_block ? fixture::bam_file("split_while", stream_of(records), per_block)
                                       : aligned_path;
    for (bool small : {false, true}) {
      if (small && per_block && per_block < 100) continue;  // thousands of passes add nothing
      for (unsigned threads : {1u, 3u, 8u, 15u}) {
        const slot_records after = records_by_slot(path, threads, small, false);
        ASSERT_EQ(after.result, 1) << after.lines;
        for (int repeat = 0; repeat < 2; ++repeat) {
          const slot_records during = records_by_slot(path, threads, small, true);
          EXPECT_EQ(during.result, 1) << during.lines;
          ASSERT_EQ(during.batches, after.batches)
              << per_block << " bytes a block, " << threads << " threads, small " << small;
        }
      }
    }
    std::remove(path.c_str());
  }
}

// A damaged block late in a pass fails the batch loop with the lines of a
// fill that failed before handing anything out, although the slots before
// it were read while it inflated; a damaged record still ends its slot.
TEST(RecordSupply, DamageFoundWhileSlotsAreReadGivesTheLinesOfAFailedFill) {
  fixture::bytes stream = stream_of(numbered_records(3000));
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, 400);
  for (size_t from_end : {3u, 40u}) {
    std::vector<fixture::bytes> damaged = blocks;
    fixture::bytes& block = damaged[damaged.size() - from_end];
    block[block.size() - 12] ^= 0x55;
    const std::string path =
        fixture::write_temp(fixture::join(damaged) + fixture::eof_block(), "late_damage");
    for (unsigned threads : {1u, 3u, 8u, 15u}) {
      const slot_records after = records_by_slot(path, threads, false, false);
      const slot_records during = records_by_slot(path, threads, false, true);
      EXPECT_EQ(after.result, -1);
      EXPECT_EQ(during.result, -1);
      EXPECT_EQ(during.lines, after.lines) << threads << " threads";
      EXPECT_NE(during.lines.find("Decompression failed at "), std::string::npos);
      EXPECT_EQ(during.batches, after.batches) << threads << " threads";
    }
    std::remove(path.c_str());
  }
  fixture::overrides short_block;
  short_block.block_size = 20;
  std::vector<fixture::record> records = numbered_records(2000);
  fixture::bytes with_bad = stream_of(records);
  with_bad += fixture::encode(records.front(), short_block);
  const std::string path = fixture::bam_file("late_bad_record", with_bad, 300);
  for (unsigned threads : {1u, 4u, 15u}) {
    const slot_records after = records_by_slot(path, threads, false, false);
    const slot_records during = records_by_slot(path, threads, false, true);
    EXPECT_EQ(during.result, -1);
    EXPECT_EQ(during.lines, after.lines) << threads << " threads";
    EXPECT_NE(during.lines.find("BAM record at compressed offset "), std::string::npos);
  }
}

// A batch loop inside another parallel region gets a team of one thread,
// which must inflate the whole pass and read every slot on its own; two
// readers side by side share nothing. A reader of one thread runs without a
// team of its own, where the thread numbers are the outer region's.
TEST(RecordSupply, BatchLoopInsideAParallelRegionReadsEverything) {
  const std::string path = fixture::bam_file("nested", stream_of(numbered_records(2500)), 97);
  omp_set_num_threads(8);
  for (unsigned threads : {6u, 1u}) {
    std::vector<read_outcome> outs(2);
#pragma omp parallel for num_threads(2)
    for (int k = 0; k < 2; ++k) outs[k] = read_all(path, threads, k == 1);
    for (const read_outcome& out : outs) {
      EXPECT_EQ(out.result, scan_result::finished) << threads;
      ASSERT_EQ(out.names.size(), 2500u);
      for (size_t i = 0; i < out.names.size(); ++i)
        ASSERT_EQ(out.names[i], "r" + std::to_string(i));
    }
  }
}

// The slots of a fill hold consecutive stretches of the records, in slot
// order, whatever the chains the inflating threads guessed: records hide
// decoys (whole records inside a B array) where a wrong guess would start.
TEST(RecordSupply, SlotsHoldConsecutiveRecordsInFileOrder) {
  std::vector<fixture::record> records = numbered_records(500);
  for (size_t i = 0; i < records.size(); i += 4) {
    fixture::record decoy;
    decoy.name = "decoy";
    records[i].tags = "XBBC";
    fixture::bytes inner = fixture::encode(decoy) + fixture::encode(decoy);
    fixture::put_u32(records[i].tags, uint32_t(inner.size()));
    records[i].tags += inner;
    records[i + 1].seq.assign(300, 'T');  // spans several blocks
    records[i + 1].cigar = {{'M', 300}};
  }
  std::string path = fixture::bam_file("ranges", stream_of(records), 97);
  omp_set_num_threads(8);
  for (bool small : {false, true}) {
    for (unsigned threads : {1u, 3u, 8u}) {
      bam_reader reader;
      if (small) use_small_buffers(reader);
      ASSERT_EQ(reader.open(path, threads), 0);
      size_t delivered = 0;
      while (reader.next_batch() == 0) {
        for (unsigned t = 0; t + 1 < reader.slot_count(); ++t)
          EXPECT_EQ(reader.slot_limit(t), reader.slot_start(t + 1)) << threads << " threads";
        for (unsigned t = 0; t < reader.slot_count(); ++t) {
          for (bam_record view = reader.next_record(t); view.valid(); view = reader.next_record(t)) {
            ASSERT_EQ(std::string(view.read_name()), "r" + std::to_string(delivered))
                << threads << " threads, small " << small;
            ++delivered;
          }
        }
      }
      EXPECT_FALSE(reader.failed());
      EXPECT_EQ(delivered, records.size()) << threads << " threads, small " << small;
    }
  }
}

TEST(RecordSupply, FewerRecordsThanThreadsLeavesEmptyRanges) {
  std::string path = fixture::bam_file("two", stream_of(numbered_records(2)));
  omp_set_num_threads(8);
  bam_reader reader;
  ASSERT_EQ(reader.open(path, 8), 0);
  ASSERT_EQ(reader.next_batch(), 0);
  int records = 0;
  for (unsigned t = 0; t < reader.slot_count(); ++t)
    while (reader.next_record(t).valid()) ++records;
  EXPECT_EQ(records, 2);
  EXPECT_EQ(reader.next_batch(), 1);
}

TEST(RecordSupply, DataEndingInsideARecordFailsAndSaysWhere) {
  // The file keeps its end-of-file block, so a cut record is damage: the
  // complete records before it are delivered, then the fill fails.
  fixture::bytes stream = stream_of(numbered_records(40));
  stream.resize(stream.size() - 5);
  const size_t per_block = 97;
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, per_block);
  const std::string path = fixture::write_temp(fixture::join(blocks) + fixture::eof_block(), "cut");
  // Where the last record starts: in the decompressed stream, then the block.
  fixture::bytes whole = stream_of(numbered_records(40));
  const size_t last_start = whole.size() - fixture::encode(numbered_records(40).back()).size();
  uint64_t block_offset = 0;
  for (size_t b = 0; b < last_start / per_block; ++b) block_offset += blocks[b].size();
  const uint64_t data_end = fixture::join(blocks).size();
  const uint64_t cut_bytes = stream.size() - last_start;
  for (unsigned threads : {1u, 3u}) {
    read_outcome out = read_all(path, threads, false);
    EXPECT_EQ(out.result, scan_result::fill_failed);
    EXPECT_EQ(out.names.size(), 39u);
    EXPECT_NE(out.lines.find("Ignored " + std::to_string(cut_bytes) +
                            " trailing bytes of an incomplete record at the end of the BAM file\n"
                            "BAM data stopped at compressed offset " + std::to_string(data_end) +
                            " inside a record that begins in the BGZF block at compressed offset " +
                            std::to_string(block_offset) + "\n"),
              std::string::npos)
        << out.lines;
  }
}

TEST(RecordSupply, RecordLargerThanAFillIsAnError) {
  fixture::record big;
  big.seq.assign(3000, 'A');
  std::string path = fixture::bam_file("big", stream_of({big}), 500);
  bam_reader reader;
  use_small_buffers(reader);
  ASSERT_EQ(reader.open(path, 2), 0);
  EXPECT_EQ(reader.next_batch(), -1);
  EXPECT_TRUE(reader.failed());
  EXPECT_NE(reader.log().text().find("bytes are larger than a whole fill"), std::string::npos);
}

TEST(RecordSupply, MalformedRecordsEndTheBatchWithAnError) {
  fixture::record good;
  fixture::record negative = good;
  fixture::overrides short_block, negative_seq, lengths_past_end;
  short_block.block_size = 20;
  negative_seq.l_seq = -4;
  lengths_past_end.n_cigar_op = 200;
  for (const fixture::overrides& o : {short_block, negative_seq, lengths_past_end}) {
    fixture::bytes stream = stream_of({good}) + fixture::encode(good, o);
    std::string path = fixture::bam_file("malformed", stream);
    read_outcome out = read_all(path, 1, false);
    EXPECT_EQ(out.result, scan_result::fill_failed);
    EXPECT_NE(out.lines.find("BAM record at compressed offset 0: "), std::string::npos)
        << out.lines;
    EXPECT_EQ(out.lines.find("Please debug"), std::string::npos);
  }
}

TEST(Decompression, DamagedBlocksFailTheFillWithTheirMessages) {
  // Damage lies past the first 64 KiB, which opening decompresses for the header.
  fixture::bytes stream = stream_of(numbered_records(3000));
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, 400);
  const size_t late = blocks.size() - 3;
  auto file_with = [&](const std::string& name, size_t index, size_t offset_from_end, char x) {
    std::vector<fixture::bytes> damaged = blocks;
    damaged[index][damaged[index].size() - offset_from_end] ^= x;
    return fixture::write_temp(fixture::join(damaged) + fixture::eof_block(), name);
  };
  struct case_t {
    std::string path;
    std::string message;
  } cases[] = {
      {file_with("bad_deflate", late, 12, 0x55),
       "Exception during BAM decompression - inflate() fail: ("},
      {file_with("bad_crc", late, 8, 0x01), "CRC fail during BAM decompression\n"},
  };
  for (const case_t& c : cases) {
    bam_reader reader;
    ASSERT_EQ(reader.open(c.path, 4), 0);
    int rc;
    while ((rc = reader.next_batch()) == 0) {
      for (unsigned t = 0; t < reader.slot_count(); ++t)
        while (reader.next_record(t).valid()) {
        }
    }
    EXPECT_EQ(rc, -1);
    EXPECT_NE(reader.log().text().find(c.message), std::string::npos) << reader.log().text();
    EXPECT_NE(reader.log().text().find("Decompression failed at "), std::string::npos);
    EXPECT_NE(reader.log().text().find("Error occurred during decompression\n"), std::string::npos);
  }
}

TEST(Decompression, TinyBlockSizeIsCorruptNotAnOverread) {
  fixture::bytes stream = stream_of(numbered_records(3000));
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, 300);
  // A block that the signature check sees: the first of the first pass after the header.
  size_t target = 0, decompressed = 0;
  while (decompressed < 65544 + 8) decompressed += 300, ++target;
  blocks[target][16] = 3;  // BSIZE = 3
  blocks[target][17] = 0;
  bam_reader reader;
  ASSERT_EQ(reader.open(fixture::write_temp(fixture::join(blocks) + fixture::eof_block(), "bsize"), 1), 0);
  int rc;
  while ((rc = reader.next_batch()) == 0)
    while (reader.next_record(0).valid()) {
    }
  EXPECT_EQ(rc, -1);
  EXPECT_NE(reader.log().text().find("BGZF blocks corrupt: the block at compressed offset "), std::string::npos);
}

TEST(Decompression, BlockClaimingMoreThan64KiBIsCorruptNotAnAllocation) {
  fixture::bytes stream = stream_of(numbered_records(3000));
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, 300);
  size_t target = 0, decompressed = 0;
  while (decompressed < 65544 + 8) decompressed += 300, ++target;
  fixture::bytes& block = blocks[target];
  const uint32_t claimed = 0xF0000000u;  // ISIZE of about 4 GiB
  for (int i = 0; i < 4; ++i) block[block.size() - 4 + i] = char((claimed >> (8 * i)) & 0xff);
  bam_reader reader;
  ASSERT_EQ(reader.open(fixture::write_temp(fixture::join(blocks) + fixture::eof_block(), "isize4g"), 2), 0);
  int rc;
  while ((rc = reader.next_batch()) == 0)
    for (unsigned t = 0; t < reader.slot_count(); ++t)
      while (reader.next_record(t).valid()) {
      }
  EXPECT_EQ(rc, -1);
  EXPECT_NE(reader.log().text().find("BGZF blocks corrupt: the block at compressed offset "), std::string::npos);
}

TEST(RecordView, ReferenceSpanAndLongCigars) {
  std::vector<uint32_t> long_ops(70000, fixture::cigar_word('M', 1));
  long_ops[1] = fixture::cigar_word('D', 5);
  long_ops[2] = fixture::cigar_word('I', 7);
  fixture::record plain, spliced, no_cigar, only_clips, placeholder, short_cg, ordinary_2op;
  spliced.cigar = {{'S', 2}, {'M', 3}, {'N', 100}, {'M', 5}, {'D', 2}, {'=', 1}, {'X', 1}};
  spliced.seq = "ACGTACGTACGT";
  no_cigar.cigar = {};
  only_clips.cigar = {{'S', 4}, {'I', 6}};
  placeholder.cigar = {{'S', 10}, {'N', 70004}};
  placeholder.tags = fixture::tag_b_u32("CG", long_ops);
  short_cg = placeholder;
  short_cg.tags = fixture::tag_b_u32("CG", std::vector<uint32_t>(100, fixture::cigar_word('M', 1)));
  // Without a stored sequence 10S100N is no placeholder (l_seq is not 10).
  ordinary_2op.cigar = {{'S', 10}, {'N', 100}};
  ordinary_2op.seq = "";

  struct case_t {
    const fixture::record* r;
    uint32_t cigar_size;
    int64_t span;
  } cases[] = {
      {&plain, 1, 10},          {&spliced, 7, 112},       {&no_cigar, 0, 1},
      {&only_clips, 2, 1},      {&placeholder, 70000, 70003}, {&short_cg, 0, 1},
      {&ordinary_2op, 2, 100},
  };
  fixture::bytes stream = fixture::header(two_refs);
  for (const case_t& c : cases) stream += fixture::encode(*c.r);
  bam_reader reader;
  ASSERT_EQ(reader.open(fixture::bam_file("cigars", stream), 1), 0);
  ASSERT_EQ(reader.next_batch(), 0);
  for (const case_t& c : cases) {
    bam_record view = reader.next_record(0);
    ASSERT_TRUE(view.valid());
    EXPECT_EQ(view.cigar_size(), c.cigar_size) << (&c - cases);
    EXPECT_EQ(view.reference_span(), c.span) << (&c - cases);
  }
}

TEST(RecordView, TagIndexTypesAndHexStrings) {
  fixture::record r;
  fixture::bytes s_neg = "XSs";
  fixture::put_u16(s_neg, uint16_t(-7));
  fixture::bytes s_uns = "XUS";
  fixture::put_u16(s_uns, 65000);
  r.tags = fixture::tag_i("NM", 3) + fixture::tag_z("XZ", "") + s_neg + s_uns +
           fixture::tag_i("NM", 9) + "XCC" + char(200) + fixture::tag_b_u32("XB", {1, 2, 3});
  // A hex string is stepped over like a Z string, so the tags after it are
  // found. (A tag of unknown type is damage: the record checks refuse it
  // before any view is made.)
  fixture::record hex_tag;
  hex_tag.tags = "XHH" + std::string("1AE901") + '\0' + fixture::tag_i("NM", 1) +
                 fixture::tag_i("XN", 2);
  fixture::record no_tags;

  bam_reader reader;
  fixture::bytes stream = fixture::header(two_refs) + fixture::encode(r) +
                          fixture::encode(hex_tag) + fixture::encode(no_tags);
  ASSERT_EQ(reader.open(fixture::bam_file("tags", stream), 1), 0);
  ASSERT_EQ(reader.next_batch(), 0);

  bam_record view = reader.next_record(0);
  EXPECT_EQ(view.tag_i("NM"), 3);  // the first occurrence wins
  EXPECT_EQ(view.tag_length("XZ"), 1u);
  EXPECT_EQ(view.tag_s("XS"), -7);
  EXPECT_EQ(view.tag_S("XU"), 65000);
  EXPECT_EQ(view.tag_C("XC"), 200);
  EXPECT_EQ(view.tag_i("XC"), 0);  // no conversion between widths
  std::vector<uint32_t> values;
  EXPECT_EQ(view.tag_B("XB", values), 3);
  EXPECT_EQ(values, (std::vector<uint32_t>{1, 2, 3}));
  std::vector<int8_t> wrong;
  EXPECT_EQ(view.tag_B("XB", wrong), -1);
  EXPECT_TRUE(wrong.empty());

  bam_record hex = reader.next_record(0);
  EXPECT_EQ(hex.tag_type("XH"), 'H');
  EXPECT_EQ(hex.tag_length("XH"), 7u);
  EXPECT_EQ(hex.tag_i("NM"), 1);
  EXPECT_EQ(hex.tag_i("XN"), 2);
  reader.flush_slot_messages();
  EXPECT_EQ(reader.log().text(), "");

  bam_record plain = reader.next_record(0);
  EXPECT_EQ(plain.tag_size, 0u);
  EXPECT_EQ(plain.tag_offset("NM"), 0u);
  EXPECT_EQ(plain.tag_B("XB", values), -1);
}

TEST(RecordView, AbsentTagsAreToldFromStoredZeros) {
  // One record with every scalar type and an empty array, all holding 0;
  // a second without tags. Every accessor must tell the two apart.
  fixture::record zeros;
  zeros.tags = fixture::tag_i("Xi", 0) + fixture::tag_b_u32("XB", {});
  for (const char* t : {"Xcc", "XCC"}) zeros.tags += std::string(t) + '\0';
  for (const char* t : {"Xss", "XSS"}) zeros.tags += std::string(t) + std::string(2, '\0');
  for (const char* t : {"XII", "Xff"}) zeros.tags += std::string(t) + std::string(4, '\0');
  fixture::record bare;
  bam_reader reader;
  ASSERT_EQ(reader.open(fixture::bam_file("zero_tags", fixture::header(two_refs) +
                                                                fixture::encode(zeros) +
                                                                fixture::encode(bare)),
                            1),
            0);
  ASSERT_EQ(reader.next_batch(), 0);
  bam_record stored = reader.next_record(0);
  bam_record absent = reader.next_record(0);
  ASSERT_TRUE(stored.valid() && absent.valid());

  int8_t c = 1; uint8_t C = 1; int16_t s = 1; uint16_t S = 1; int32_t i = 1; uint32_t I = 1;
  float f = 1;
  EXPECT_TRUE(stored.tag_c("Xc", c) && stored.tag_C("XC", C) && stored.tag_s("Xs", s) &&
              stored.tag_S("XS", S) && stored.tag_i("Xi", i) && stored.tag_I("XI", I) &&
              stored.tag_f("Xf", f));
  EXPECT_EQ(c + C + s + S + i + I + f, 0);
  for (const char* tag : {"Xc", "XC", "Xs", "XS", "Xi", "XI", "Xf", "XB"}) {
    EXPECT_TRUE(stored.has_tag(tag)) << tag;
    EXPECT_NE(stored.tag_type(tag), 0) << tag;
    EXPECT_NE(stored.tag_offset(tag), 0u) << tag;
    EXPECT_FALSE(absent.has_tag(tag)) << tag;
    EXPECT_EQ(absent.tag_type(tag), 0) << tag;
    EXPECT_EQ(absent.tag_offset(tag), 0u) << tag;
  }
  // Absent, or stored with another type: false, and the value is left alone.
  i = 42;
  EXPECT_FALSE(absent.tag_i("Xi", i));
  EXPECT_FALSE(stored.tag_i("XC", i));
  EXPECT_EQ(i, 42);
  EXPECT_FALSE(absent.tag_f("Xf", f) || absent.tag_C("XC", C) || absent.tag_S("XS", S));
  std::vector<uint32_t> elements = {7};
  EXPECT_EQ(stored.tag_B("XB", elements), 0);  // an empty array
  EXPECT_EQ(stored.tag_length("XB"), 0u);
  EXPECT_EQ(stored.tag_type("XB"), 'B');
  EXPECT_EQ(absent.tag_B("XB", elements), -1);
  EXPECT_TRUE(elements.empty());
  // The one-argument forms cannot tell them apart, by their definition.
  EXPECT_EQ(stored.tag_i("Xi"), absent.tag_i("Xi"));
}

}  // namespace

namespace {

TEST(FileReading, FileShrunkAfterOpeningFailsTheFillAtOnce) {
  // Random names keep the blocks from compressing, so the file outgrows
  // what opening reads for the header.
  std::vector<fixture::record> records = numbered_records(4000);
  uint32_t state = 12345;
  for (fixture::record& r : records) {
    for (int i = 0; i < 30; ++i) {
      state = state * 1103515245u + 12345u;
      r.name += char('a' + (state >> 16) % 26);
    }
  }
  std::string path = fixture::bam_file("shrunk", stream_of(records), 4000);
  for (unsigned threads : {1u, 4u}) {
    std::string copy = path + std::to_string(threads);
    std::ifstream in(path, std::ios::binary);
    std::ofstream(copy, std::ios::binary) << in.rdbuf();
    omp_set_num_threads(8);
    bam_reader reader;
    ASSERT_EQ(reader.open(copy, threads), 0);
    ASSERT_EQ(truncate(copy.c_str(), 100000), 0);
    EXPECT_EQ(reader.next_batch(), -1) << threads;
    EXPECT_NE(reader.log().text().find("Could not read compressed data from " + copy), std::string::npos)
        << reader.log().text();
  }
}

}  // namespace

namespace {

uint32_t next_random(uint32_t& state) {
  state = state * 1103515245u + 12345u;
  return state >> 16;
}

// Long reads as they come from long-read aligners: megabases of sequence,
// tens of thousands of CIGAR operations and a large tag of random bytes, so
// that each record is several megabytes and does not compress away.
fixture::record long_read(const std::string& name, size_t length, uint32_t& state) {
  fixture::record r;
  r.name = name;
  r.seq.resize(length);
  for (char& c : r.seq) c = "ACGT"[next_random(state) & 3];
  const uint32_t ops = 20000, m = uint32_t(length / ops);
  r.cigar.clear();
  for (uint32_t k = 0; k < ops; ++k) {
    r.cigar.push_back({'M', k + 1 < ops ? m : uint32_t(length - size_t(m) * (ops - 1))});
    r.cigar.push_back({'D', 1});
  }
  fixture::bytes tag = "XBBC";
  fixture::put_u32(tag, uint32_t(length / 2));
  for (size_t k = 0; k < length / 2; ++k) tag.push_back(char(next_random(state)));
  r.tags = tag;
  return r;
}

TEST(BufferSizes, RecordsOfSeveralMegabytesCrossPassesAndFills) {
  // At one thread a pass is 4 MiB of compressed data and a usual fill 16 MiB
  // decompressed: the 24 MB record needs several passes and a grown fill.
  uint32_t state = 99;
  std::vector<fixture::record> records = numbered_records(24);
  const size_t lengths[] = {3000000, 500000, 12000000, 1500000};
  for (int k = 0; k < 4; ++k)
    records[size_t(2 + 6 * k)] = long_read("long" + std::to_string(k), lengths[k], state);
  std::vector<fixture::bytes> encoded;
  for (const fixture::record& r : records) encoded.push_back(fixture::encode(r));
  const std::string path = fixture::bam_file("long_reads", stream_of(records));
  omp_set_num_threads(8);
  for (unsigned threads : {1u, 3u, 8u}) {
    bam_reader reader;
    ASSERT_EQ(reader.open(path, threads), 0);
    std::vector<std::vector<fixture::bytes>> slots(reader.slot_count());
    std::vector<fixture::bytes> seen;
    scan_result result = scan_records(
        reader,
        [&](unsigned slot, bam_record& view) {
          slots[slot].emplace_back(view.record, view.block_size + 4);
        },
        [&] {
          for (auto& slot : slots) {
            for (auto& r : slot) seen.push_back(std::move(r));
            slot.clear();
          }
        });
    EXPECT_EQ(result, scan_result::finished);
    ASSERT_EQ(seen.size(), encoded.size()) << threads << " threads";
    for (size_t i = 0; i < encoded.size(); ++i)
      EXPECT_TRUE(seen[i] == encoded[i]) << "record " << i << ", " << threads << " threads";
  }
}

TEST(BufferSizes, FilesEndingInsideAReadAheadOrShorterThanAQuantum) {
  // Random names keep the blocks from compressing, so the file is many
  // passes of 5000 bytes per thread and ends part-way into a span; with the
  // usual quantum the whole file is shorter than one.
  std::vector<fixture::record> records = numbered_records(3000);
  uint32_t state = 4242;
  for (fixture::record& r : records)
    for (int i = 0; i < 20; ++i) r.name += char('a' + next_random(state) % 26);
  const std::string path = fixture::bam_file("spans", stream_of(records), 3000);
  omp_set_num_threads(8);
  for (uint64_t quantum : {uint64_t(5000), uint64_t(0)}) {
    for (unsigned threads : {1u, 3u, 8u}) {
      bam_reader reader;
      if (quantum) reader.pass_quantum = quantum;
      ASSERT_EQ(reader.open(path, threads), 0);
      std::vector<std::vector<std::string>> slots(reader.slot_count());
      std::vector<std::string> names;
      uint64_t last_position = 0;
      bool monotonic = true;
      scan_result result = scan_records(
          reader, [&](unsigned slot, bam_record& view) { slots[slot].push_back(view.read_name()); },
          [&] {
            for (auto& slot : slots) {
              names.insert(names.end(), slot.begin(), slot.end());
              slot.clear();
            }
            monotonic = monotonic && reader.compressed_position() >= last_position &&
                        reader.compressed_position() <= reader.file_length();
            last_position = reader.compressed_position();
          });
      EXPECT_EQ(result, scan_result::finished);
      EXPECT_TRUE(monotonic);
      EXPECT_EQ(reader.compressed_position(), reader.file_length()) << quantum << ", " << threads;
      ASSERT_EQ(names.size(), records.size()) << quantum << ", " << threads;
      for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], records[i].name);
    }
  }
}

TEST(FileReading, FileChangedWhileReadHandsOutOnlyWhatWasRead) {
  // After the first batch (the next span is then being read) the file grows
  // by a copy of itself or shrinks to 60 %. Growth is never read: the file
  // is what it was when opened. Shrinking fails the fill once a span comes
  // up short, and what was handed out before is a prefix of the records.
  std::vector<fixture::record> records = numbered_records(4000);
  uint32_t state = 777;
  for (fixture::record& r : records)
    for (int i = 0; i < 30; ++i) r.name += char('a' + next_random(state) % 26);
  const std::string path = fixture::bam_file("changing", stream_of(records), 4000);
  std::ifstream in(path, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  omp_set_num_threads(8);
  for (bool grow : {true, false}) {
    for (unsigned threads : {1u, 3u, 8u}) {
      const std::string copy = path + (grow ? "grow" : "shrink") + std::to_string(threads);
      std::ofstream(copy, std::ios::binary) << original;
      bam_reader reader;
      reader.pass_quantum = 4000;
      ASSERT_EQ(reader.open(copy, threads), 0);
      std::vector<std::vector<std::string>> slots(reader.slot_count());
      std::vector<std::string> names;
      bool changed = false;
      scan_result result = scan_records(
          reader, [&](unsigned slot, bam_record& view) { slots[slot].push_back(view.read_name()); },
          [&] {
            for (auto& slot : slots) {
              names.insert(names.end(), slot.begin(), slot.end());
              slot.clear();
            }
            if (changed) return;
            changed = true;
            if (grow)
              std::ofstream(copy, std::ios::binary | std::ios::app) << original;
            else
              ASSERT_EQ(truncate(copy.c_str(), off_t(original.size() * 6 / 10)), 0);
          });
      ASSERT_LE(names.size(), records.size());
      for (size_t i = 0; i < names.size(); ++i) ASSERT_EQ(names[i], records[i].name);
      if (grow) {
        EXPECT_EQ(result, scan_result::finished) << reader.log().text();
        EXPECT_EQ(names.size(), records.size());
      } else {
        EXPECT_EQ(result, scan_result::fill_failed) << threads;
        EXPECT_LT(names.size(), records.size());
        EXPECT_NE(reader.log().text().find("Could not read compressed data from " + copy), std::string::npos)
            << reader.log().text();
      }
    }
  }
}

TEST(Decompression, EmptyBlocksAreInflatedAndCheckedNotSkipped) {
  fixture::bytes stream = stream_of(numbered_records(3000));
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, 400);
  const size_t late = blocks.size() - 5;
  auto file_of = [&](const std::string& name, const std::vector<fixture::bytes>& b) {
    return fixture::write_temp(fixture::join(b) + fixture::eof_block(), name);
  };
  // Valid empty blocks in the middle of the data change nothing.
  std::vector<fixture::bytes> with_empty = blocks;
  with_empty.insert(with_empty.begin() + std::ptrdiff_t(late), 3, fixture::eof_block());
  omp_set_num_threads(8);
  for (unsigned threads : {1u, 3u}) {
    read_outcome out = read_all(file_of("empty_blocks", with_empty), threads, false);
    EXPECT_EQ(out.result, scan_result::finished);
    EXPECT_EQ(out.names.size(), 3000u);
  }
  // A data block whose ISIZE says 0, and an empty block with a wrong CRC.
  std::vector<fixture::bytes> isize_zero = blocks;
  fixture::bytes& b = isize_zero[late];
  for (size_t k = b.size() - 4; k < b.size(); ++k) b[k] = 0;
  std::vector<fixture::bytes> bad_empty_crc = with_empty;
  bad_empty_crc[late + 1][bad_empty_crc[late + 1].size() - 8] ^= 0x10;
  struct case_t {
    std::string path;
    std::string message;
  } cases[] = {
      {file_of("isize_zero", isize_zero), "Exception during BAM decompression - inflate() fail: ("},
      {file_of("empty_crc", bad_empty_crc), "CRC fail during BAM decompression\n"},
  };
  for (const case_t& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      read_outcome out = read_all(c.path, threads, false);
      EXPECT_EQ(out.result, scan_result::fill_failed) << c.path;
      EXPECT_LT(out.names.size(), 3000u);
      EXPECT_NE(out.lines.find(c.message), std::string::npos) << out.lines;
      EXPECT_NE(out.lines.find("Decompression failed at "), std::string::npos);
    }
  }
}

TEST(Decompression, ExtraSubfieldsBeforeBcAreWalked) {
  // More than opening decompresses for the header, so damage lies past it.
  fixture::bytes stream = stream_of(numbered_records(6000));
  fixture::bytes one = "XY";
  fixture::put_u16(one, 3);
  one += "abc";
  fixture::bytes two = one + "ZZ";
  fixture::put_u16(two, 0);
  omp_set_num_threads(8);
  read_outcome plain = read_all(fixture::bam_file("plain_extra", stream, 500), 1, false);
  ASSERT_EQ(plain.names.size(), 6000u);
  for (const fixture::bytes& extra : {one, two}) {
    std::string path =
        fixture::write_temp(fixture::join(fixture::bgzf_blocks(stream, 500, extra)) +
                                fixture::eof_block(),
                            "extra_subfields");
    for (unsigned threads : {1u, 3u}) {
      read_outcome out = read_all(path, threads, false);
      EXPECT_EQ(out.result, scan_result::finished);
      EXPECT_EQ(out.names, plain.names);
      EXPECT_EQ(out.positions, plain.positions);
    }
  }
  // Without a BC subfield a block's size cannot be known: corrupt.
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, 500, one);
  blocks[blocks.size() - 4][12 + one.size()] = 'Q';
  read_outcome out =
      read_all(fixture::write_temp(fixture::join(blocks) + fixture::eof_block(), "no_bc"), 2, false);
  EXPECT_EQ(out.result, scan_result::fill_failed);
  EXPECT_NE(out.lines.find("BGZF blocks corrupt: the block at compressed offset "), std::string::npos) << out.lines;
}

}  // namespace
