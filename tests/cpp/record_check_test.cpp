// Damage inside records and in BGZF block headers ends the read with a line
// that names the block's compressed offset and what is wrong, the same line
// at every thread count; sound records of every tag type read as before.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>

#include "bam_fixture.h"
#include "reader/batches/bam_reader.h"
#include "reader/bam_scan.h"
#include "reader/records/record_check.h"
#include "reader/batches/record_scan.h"

namespace {

// Valid reference indexes are 0 and 1, so the mate cases use 2 and -2 as the nearest values
// outside the accepted range of -1 to 1. The `lengths` array passed to record_is_sound repeats
// these two lengths by hand, so change both together.
const std::vector<fixture::reference> refs = {{"chr1", 100000}, {"chr2", 5000}};
// Uncompressed bytes per block. Blocks are cut without regard to records: most numbered() records
// take 68 bytes, so a block holds fewer than six and many records straddle two blocks. The offset
// arithmetic in file_with and the ISIZE of 401 expected by the inflate test both depend on this
// value.
constexpr size_t per_block = 400;
// Gives roughly 200,000 bytes of records, or a little over 500 blocks, which leaves plenty of
// sound data on both sides of the damage.
constexpr size_t n_records = 3000;

// Sound filler record with 10 bases and a 10M CIGAR. Its size grows with the digits in the name,
// from 65 bytes for "r0" to 68 for "r1500", so record starts fall at varying places within blocks.
// Positions rise with i, up to 8997 for the last record.
fixture::record numbered(int i) {
  fixture::record r;
  r.name = "r" + std::to_string(i);
  r.pos = i * 3;
  r.tags = fixture::tag_i("NM", i % 7);
  return r;
}

// A file of small blocks whose record `damaged_at` is `damaged`, and the
// compressed offset of the block in which that record starts.
struct damaged_file {
  // A temporary file; the test that asked for it removes it.
  std::string path;
  uint64_t block_offset;
};

damaged_file file_with(const fixture::bytes& damaged, size_t damaged_at, const std::string& name) {
  fixture::bytes stream = fixture::header(refs);
  uint64_t record_start = 0;
  for (size_t i = 0; i < n_records; ++i) {
    // Noted before the record is appended, so it is the uncompressed offset of the record's first
    // byte, header included.
    if (i == damaged_at) record_start = stream.size();
    stream += i == damaged_at ? damaged : fixture::encode(numbered(int(i)));
  }
  std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, per_block);
  uint64_t offset = 0;
  // Integer division gives the index of the block holding the record's first byte, and the
  // compressed sizes of the blocks before it add up to its offset. A record starting at 850 is in
  // block 2, so blocks 0 and 1 are summed; one starting at exactly 800 also belongs to block 2.
  for (size_t b = 0; b < record_start / per_block; ++b) offset += blocks[b].size();
  return {fixture::write_temp(fixture::join(blocks) + fixture::eof_block(), name), offset};
}

// Reads the whole file with `threads` slots; the reader's log and how it ended.
std::pair<scan_result, std::string> read_file(const std::string& path, unsigned threads) {
  bam_reader reader;
  reader.pass_quantum = 2000;  // many passes and fills even in a small file
  // ASSERT_EQ needs a function returning void, so a failed open is only recorded here and the read
  // still goes on.
  EXPECT_EQ(reader.open(path, threads), 0);
  const scan_result result = scan_records(reader, [](unsigned, bam_record&) {});
  return {result, reader.log().text()};
}

// Overwrites bytes in place without changing the record's length, so block_size stays true and the
// patched field is the sole damage. The patch must end within the record, or replace() would
// lengthen it.
fixture::bytes patched(fixture::bytes record, size_t at, const fixture::bytes& with) {
  record.replace(at, with.size(), with);
  return record;
}

// Offsets in an encoded record: its fixed fields, then the name.
constexpr size_t l_read_name_at = 12;
// The 4 bytes of block_size plus 32 bytes of fixed fields. l_read_name, above, follows block_size,
// refID and pos: 4 + 4 + 4 = 12.
constexpr size_t name_at = 36;

TEST(RecordCheck, EachRuleEndsTheReadWithItsLineAtEveryThreadCount) {
  fixture::record base = numbered(1500);  // name "r1500", 10M, 10 bases
  // Counts the NUL, as l_read_name does: 6 for "r1500". The NUL is therefore at 36 + 6 - 1 = 41,
  // the byte one of the cases overwrites.
  const size_t name_size = base.name.size() + 1;
  fixture::record long_cigar = base, bad_type = base, cut_int = base, open_string = base,
                  bad_subtype = base, long_array = base, stray_bytes = base, open_hex = base;
  long_cigar.cigar = {{'M', 150}};
  bad_type.tags = "XYq" + std::string(4, '\1');
  // Type 'i' needs four value bytes and only two are left.
  cut_int.tags = "XYi" + std::string(2, '\1');
  open_string.tags = "XYZabc";
  open_hex.tags = fixture::tag_i("NM", 1) + "XHH1AE9";
  // The element count is 0, so no element would ever be read; the unknown element type has to be
  // noticed by itself.
  bad_subtype.tags = "XYBq" + std::string(4, '\0');
  long_array.tags = fixture::tag_b_u32("CG", {1, 2, 3}, 1000);
  // Two bytes remain after a sound NM, while a tag needs at least three: two for its name and one
  // for its type.
  stray_bytes.tags = fixture::tag_i("NM", 1) + "XY";
  fixture::record mate_past_count = base, mate_below_none = base;
  mate_past_count.next_ref_id = 2;  // refs has 2 references
  mate_below_none.next_ref_id = -2;
  // Overrides change a count in the fixed fields but not the bytes that follow, so the later parts
  // of the record are looked for in the wrong place.
  fixture::overrides short_seq, no_cigar, many_ops;
  short_seq.l_seq = 1;
  // Without its 4 CIGAR bytes the record's tags seem to begin 4 bytes early, among the qualities.
  // The tag named then depends on quality bytes, so the expected rule for this case is just the
  // prefix "tag ".
  no_cigar.n_cigar_op = 0;
  // 32 fixed bytes + 6 of name + 200 * 4 of CIGAR + 5 of packed sequence + 10 of qualities = 853.
  // The true block_size is 32 + 6 + 4 + 5 + 10 + 7 of tags = 64.
  many_ops.n_cigar_op = 200;

  struct case_t {
    const char* name;
    fixture::bytes record;
    std::string rule;  // the line after "BAM record at compressed offset X: "
  } cases[] = {
      {"l_read_name 0", patched(fixture::encode(base), l_read_name_at, std::string(1, '\0')),
       "read name length (l_read_name) is 0"},
      {"name without its NUL", patched(fixture::encode(base), name_at + name_size - 1, "x"),
       "read name is not NUL-terminated within its l_read_name of 6 bytes"},
      {"CIGAR longer than the sequence", fixture::encode(long_cigar),
       "CIGAR query length 150 differs from the sequence length 10"},
      {"l_seq 10 made 1", fixture::encode(base, short_seq),
       "CIGAR query length 10 differs from the sequence length 1"},
      {"n_cigar_op 1 made 0", fixture::encode(base, no_cigar), "tag "},
      {"n_cigar_op past block_size", fixture::encode(base, many_ops),
       "read name, CIGAR, sequence and qualities take 853 bytes, more than its block_size of 64"},
      {"unknown tag type", fixture::encode(bad_type), "tag 'XY' has the unknown type 'q'"},
      {"integer cut by the end", fixture::encode(cut_int),
       "tag 'XY' of type 'i' runs past the end of the record"},
      {"string without its NUL", fixture::encode(open_string),
       "tag 'XY' of type 'Z' runs past the end of the record"},
      {"hex string without its NUL", fixture::encode(open_hex),
       "tag 'XH' of type 'H' runs past the end of the record"},
      {"unknown array type", fixture::encode(bad_subtype),
       "array tag 'XY' has the unknown element type 'q'"},
      {"array count past the end", fixture::encode(long_array),
       "tag 'CG' of type 'B' runs past the end of the record"},
      {"bytes after the last tag", fixture::encode(stray_bytes),
       "its last 2 bytes are too short to be a tag"},
      {"mate reference one past the header's", fixture::encode(mate_past_count),
       "mate reference index (next_refID) 2 is outside the header's 2 references"},
      {"mate reference below -1", fixture::encode(mate_below_none),
       "mate reference index (next_refID) -2 is outside the header's 2 references"},
  };
  // Overrides the machine's default team size, so parallel regions can have several threads even
  // on few cores. The setting outlives this test.
  omp_set_num_threads(8);
  for (const case_t& c : cases) {
    // The fast test and the one that says why agree.
    record_check fast;
    const uint32_t lengths[] = {100000, 5000};
    EXPECT_FALSE(record_is_sound(c.record.data(), fast, lengths, 2)) << c.name;
    EXPECT_FALSE(check_record(c.record.data(), 2).ok()) << c.name;
    // Built anew for each case, since a damaged record of another size shifts the data after it
    // and changes how the blocks compress.
    const damaged_file file = file_with(c.record, 1500, "record_rule");
    const std::string line = "BAM record at compressed offset " +
                             std::to_string(file.block_offset) + ": " + c.rule;
    std::string first_lines;
    for (unsigned threads : {1u, 4u}) {
      auto [result, console] = read_file(file.path, threads);
      EXPECT_EQ(result, scan_result::fill_failed) << c.name << ", " << threads << " threads";
      EXPECT_NE(console.find(line), std::string::npos) << c.name << ": " << console;
      EXPECT_EQ(console.find("Please debug"), std::string::npos) << c.name;
      // The single-thread run must come first in the list: its log is the reference against which
      // the later run is compared in full, not just for the expected line.
      if (threads == 1) first_lines = console;
      EXPECT_EQ(console, first_lines) << c.name << ", " << threads << " threads";
    }
    std::remove(file.path.c_str());
  }
}

TEST(RecordCheck, EveryTagTypeAndTheLongCigarPlaceholderAreSound) {
  // In the tags below, the first two letters are the name and the third is the type: "XccX" is tag
  // Xc of type 'c' with the value 'X', and "XsS" is tag Xs of type 'S'. Empty strings and arrays
  // of zero elements are included because they are sound too.
  fixture::record r = numbered(3);
  fixture::bytes s = "XsS";
  fixture::put_u16(s, 7);
  fixture::bytes f = "XFf";
  r.tags = "XAAq" + fixture::bytes("XccX") + "XCC" + char(200) + s + fixture::tag_i("NM", 2) +
           "XII" + std::string(4, '\2') + f + std::string(4, '\0') + fixture::tag_z("XZ", "") +
           "XHH1AE9" + '\0' + fixture::tag_b_u32("XB", {}) + "XbBc" + std::string(4, '\0');
  fixture::record placeholder = numbered(4);
  // The long CIGAR convention: a soft clip as long as the sequence, then one N, with the real
  // operations in the CG tag because 70000 of them exceed the 16-bit n_cigar_op. N is 70005 rather
  // than 70000 so that the two possible sources of reference_bases give different answers.
  placeholder.cigar = {{'S', 10}, {'N', 70005}};
  placeholder.tags =
      fixture::tag_b_u32("CG", std::vector<uint32_t>(70000, fixture::cigar_word('M', 1)));
  for (const fixture::record& sound : {r, placeholder}) {
    const fixture::bytes bytes = fixture::encode(sound);
    const record_check c = check_record(bytes.data());
    EXPECT_TRUE(c.ok()) << describe_record_damage(c);
    record_check fast;
    EXPECT_TRUE(record_is_sound(bytes.data(), fast));
    EXPECT_EQ(fast.reference_bases, c.reference_bases);
  }
  // The encoded bytes are a temporary that is gone after this statement, so only plain values of
  // the result may be used below.
  const record_check p = check_record(fixture::encode(placeholder).data());
  EXPECT_TRUE(p.long_cigar_placeholder);
  EXPECT_EQ(p.reference_bases, 70000);  // the CG tag's operations, not 10S70005N
  const record_check plain = check_record(fixture::encode(r).data());
  EXPECT_FALSE(plain.long_cigar_placeholder);
  EXPECT_EQ(plain.reference_bases, 10);
}

TEST(RecordCheck, OnlyTheFirstDamagedRecordIsReported) {
  // Damage in two records far apart: at every thread count the line is that
  // of the first, and there is only one.
  fixture::record bad = numbered(10);
  // 11M here and 12M in the later record, both against 10 bases: the number in the log tells which
  // of the two was reported.
  bad.cigar = {{'M', 11}};
  fixture::record worse = numbered(2900);
  worse.cigar = {{'M', 12}};
  fixture::bytes stream = fixture::header(refs);
  for (size_t i = 0; i < n_records; ++i)
    stream += fixture::encode(i == 1000 ? bad : i == 2900 ? worse : numbered(int(i)));
  const std::string path = fixture::bam_file("two_damaged", stream, per_block);
  omp_set_num_threads(8);
  for (unsigned threads : {1u, 3u, 8u}) {
    auto [result, console] = read_file(path, threads);
    EXPECT_EQ(result, scan_result::fill_failed);
    EXPECT_NE(console.find("CIGAR query length 11 differs"), std::string::npos) << console;
    EXPECT_EQ(console.find("CIGAR query length 12"), std::string::npos) << console;
  }
  std::remove(path.c_str());
}

TEST(BgzfHeader, EachFixedByteAndTheBcSubfieldAreCheckedInEveryBlock) {
  fixture::bytes stream = fixture::header(refs);
  for (size_t i = 0; i < n_records; ++i) stream += fixture::encode(numbered(int(i)));
  const std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, per_block);
  // A block in the middle of a pass, far from any first block of a pass.
  const size_t damaged = blocks.size() / 2 + 7;
  // Summed from the undamaged blocks. It holds for the damaged copies as well, because each case
  // replaces one byte and leaves block sizes alone.
  uint64_t offset = 0;
  for (size_t b = 0; b < damaged; ++b) offset += blocks[b].size();
  // `at` is an offset in the gzip header: 0 and 1 are the identification, 2 the method, 3 the
  // flags, and 12 the first letter of the extra subfield's name. Flags 0x0c keep FEXTRA but add
  // another flag, while 0x00 drops FEXTRA, so both sides of "FEXTRA alone" are tried.
  struct case_t {
    size_t at;
    char value;
    std::string what;
  } cases[] = {
      {0, char(0x1e), "no gzip identification (ID1, ID2)"},
      {1, char(0x8a), "no gzip identification (ID1, ID2)"},
      {2, char(0x07), "a compression method (CM) other than deflate"},
      {3, char(0x0c), "header flags (FLG) other than FEXTRA alone"},
      {3, char(0x00), "header flags (FLG) other than FEXTRA alone"},
      {12, 'Q', "no BC subfield with its size in the extra field"},
  };
  omp_set_num_threads(8);
  for (const case_t& c : cases) {
    std::vector<fixture::bytes> copy = blocks;
    copy[damaged][c.at] = c.value;
    const std::string path =
        fixture::write_temp(fixture::join(copy) + fixture::eof_block(), "bgzf_header");
    for (unsigned threads : {1u, 4u}) {
      auto [result, console] = read_file(path, threads);
      EXPECT_EQ(result, scan_result::fill_failed);
      EXPECT_NE(console.find("BGZF blocks corrupt: the block at compressed offset " +
                             std::to_string(offset) + " has " + c.what),
                std::string::npos)
          << threads << " threads: " << console;
    }
    std::remove(path.c_str());
  }
}

TEST(BgzfInflate, TheDamagedBlockIsNamedAtEveryThreadCount) {
  fixture::bytes stream = fixture::header(refs);
  for (size_t i = 0; i < n_records; ++i) stream += fixture::encode(numbered(int(i)));
  const std::vector<fixture::bytes> blocks = fixture::bgzf_blocks(stream, per_block);
  // Two damaged blocks: the earlier one is named, whichever thread meets
  // which first.
  const size_t first = blocks.size() / 2, second = first + 3;
  uint64_t offset = 0;
  for (size_t b = 0; b < first; ++b) offset += blocks[b].size();
  struct case_t {
    // Counted back from the block's end, where the footer holds the CRC32 in 4 bytes and then
    // ISIZE in 4, both little-endian. Thus 8 is the lowest byte of the CRC32 and 4 the lowest byte
    // of ISIZE.
    size_t from_end;
    std::string what;
  } cases[] = {
      {8, "the CRC32 of its inflated data differs from the one it stores"},
      {4, "its deflate data does not inflate to its uncompressed size (ISIZE) of 401 bytes"},
  };
  omp_set_num_threads(8);
  for (const case_t& c : cases) {
    std::vector<fixture::bytes> copy = blocks;
    // Flipping the lowest bit turns an ISIZE of 400 into the 401 of the expected line. The deflate
    // data is untouched, so in the CRC32 case it still inflates to its full size and only the
    // checksum disagrees.
    for (size_t b : {first, second}) copy[b][copy[b].size() - c.from_end] ^= 0x01;
    const std::string path =
        fixture::write_temp(fixture::join(copy) + fixture::eof_block(), "inflate_damage");
    std::string first_console;
    for (unsigned threads : {1u, 3u, 8u}) {
      auto [result, console] = read_file(path, threads);
      EXPECT_EQ(result, scan_result::fill_failed);
      EXPECT_NE(console.find("Decompression failed at " + std::to_string(offset) +
                             " bytes, the compressed offset of the damaged BGZF block: " + c.what),
                std::string::npos)
          << threads << " threads: " << console;
      if (threads == 1) first_console = console;
      EXPECT_EQ(console, first_console);
    }
    std::remove(path.c_str());
  }
}

TEST(ReferenceBounds, RecordsBeyondTheirReferenceAreCountedAndLengthZeroIsAFinding) {
  // chr2 is 5000 long here.
  std::vector<fixture::record> records;
  // Appends a 10-base 10M record on chr2. Positions are 0-based, so a mapped one ends at pos + 10:
  // 4990 gives 5000, which still fits, and 4991 gives 5001, which does not.
  auto on_chr2 = [&](int32_t pos, uint16_t flag) {
    fixture::record r = numbered(int(records.size()));
    r.ref_id = 1;
    r.pos = pos;
    r.flag = flag;
    records.push_back(r);
  };
  on_chr2(4990, 0);     // ends on the last base: within
  on_chr2(4991, 0);     // one base past: beyond
  on_chr2(5000, 0);     // starts at the end: beyond
  on_chr2(4995, 0x4);   // unmapped, placed within: its CIGAR does not count
  on_chr2(6000, 0x4);   // unmapped, placed past the end: beyond
  on_chr2(-1, 0);       // no position
  // At the front (inflated with the header, before the lengths are known)
  // and at the end of the file.
  fixture::bytes stream = fixture::header({{"chr1", 100000}, {"chr2", 5000}, {"empty", 0}});
  for (const fixture::record& r : records) stream += fixture::encode(r);
  for (size_t i = 0; i < 2000; ++i) stream += fixture::encode(numbered(int(i)));
  // The same six records again. Three of them lie beyond chr2 (4991, 5000 and the unmapped 6000),
  // so the two groups give the 6 of the expected warning; the chr1 records between them end far
  // below 100000.
  for (const fixture::record& r : records) stream += fixture::encode(r);
  const std::string path = fixture::bam_file("beyond", stream, per_block);
  omp_set_num_threads(8);
  for (unsigned threads : {1u, 4u, 8u}) for (bool small : {false, true}) {
    scan_request request;
    request.path = path;
    request.n_threads = int(threads);
    // Without the hook the reader keeps its own pass size; with it the same file is read in many
    // small passes. The count must not depend on how the records are split.
    if (small) request.reader_setup = [](bam_reader& r) { r.pass_quantum = 2000; };
    // New for each round, so the warnings counted below come from this run alone.
    call_status status;
    bam_scan scan(request, status);
    ASSERT_TRUE(scan.open());
    ASSERT_TRUE(scan.run("failed", [](unsigned, bam_record&) {}, [] {}));
    // An assertion that stops the test, because the next checks index both entries. Two in total
    // also means that threads and passes add no warnings of their own.
    ASSERT_EQ(status.warnings().size(), 2u);
    EXPECT_EQ(status.warnings()[0],
              "BAM header: 1 reference has a length of 0, which BAM does not allow (the first "
              "is 'empty')");
    EXPECT_EQ(status.warnings()[1],
              "6 records lie beyond the end of their reference as the BAM header gives its "
              "length")
        << threads << " threads, small " << small;
  }
  std::remove(path.c_str());
}

}  // namespace
