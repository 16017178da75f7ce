// The alignment payload without R: run lists, CIGAR texts, and the engine
// on files built byte by byte, compared with the values computed here from
// the records that went in.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <tuple>
#include <random>
#include <set>

#include "alignments/alignment_payload.h"
#include "alignments/cigar_text.h"
#include "alignments/run_list.h"
#include "bam_fixture.h"

namespace {

// Builds a list by single appends, the plain way that join is measured against.
run_list runs_of(const std::vector<int32_t>& values) {
  run_list runs;
  for (int32_t v : values) runs.append(v);
  return runs;
}

// Slots and batches each produce a piece of a column, so joining pieces must give the same runs as
// one pass over all values.
TEST(RunList, JoiningPiecesEqualsAppendingEveryValue) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<int32_t> values(rng() % 40);
    // Three distinct values make equal neighbours common, so many cuts fall inside a run.
    for (int32_t& v : values) v = int32_t(rng() % 3);
    // Cut into pieces of random size, empty ones included.
    run_list joined;
    size_t at = 0;
    while (at < values.size()) {
      // A take of 0 joins an empty piece and leaves the position alone; the loop ends once nonzero
      // takes have used up the values.
      size_t take = std::min(values.size() - at, size_t(rng() % 6));
      joined.join(runs_of({values.begin() + at, values.begin() + at + take}));
      at += take;
    }
    run_list whole = runs_of(values);
    EXPECT_EQ(joined.values, whole.values);
    EXPECT_EQ(joined.lengths, whole.lengths);
    // Neighbouring runs must differ in value, otherwise one column could have several encodings.
    for (size_t i = 1; i < joined.runs(); ++i) EXPECT_NE(joined.values[i], joined.values[i - 1]);
  }
}

TEST(RunList, TouchingRunsAreJoinedAndClearKeepsNothing) {
  run_list a = runs_of({1, 1, 2});
  // The left list ends with one 2 and the right one begins with two, so the border becomes a
  // single run of length 3. The outer runs of 1 stay apart.
  a.join(runs_of({2, 2, 1}));
  EXPECT_EQ(a.values, (std::vector<int32_t>{1, 2, 1}));
  EXPECT_EQ(a.lengths, (std::vector<int32_t>{2, 3, 1}));
  a.join(run_list());
  EXPECT_EQ(a.runs(), 3u);
  a.clear();
  EXPECT_TRUE(a.empty());
  // A last value or length left behind by clear would show up in this join.
  a.join(runs_of({4}));
  EXPECT_EQ(a.values, (std::vector<int32_t>{4}));
}

// A BAM CIGAR word keeps the length in the upper 28 bits and the operation code in the low 4:
// word(10, 0) is 160.
uint32_t word(uint32_t length, uint32_t code) { return (length << 4) | code; }

TEST(CigarText, WritesOperationsSpansAndNonstandardOnes) {
  struct example {
    std::vector<uint32_t> ops;
    std::string text;
    int64_t span;
    bool nonstandard;
  };
  // The span adds up only operations that consume the reference. In the third example 7 + 1 + 4 +
  // 100 gives 112, while 3H and 2P add nothing. Zero lengths and codes above 8 are nonstandard;
  // such a code is written as '?' and adds no span. The last example is the largest length that 28
  // bits can hold.
  const std::vector<example> examples = {
      {{word(10, 0), word(2, 1), word(5, 4)}, "10M2I5S", 10, false},
      {{}, "", 0, false},
      {{word(3, 5), word(7, 7), word(1, 8), word(4, 2), word(100, 3), word(2, 6)},
       "3H7=1X4D100N2P", 112, false},
      {{word(0, 0), word(5, 0)}, "0M5M", 5, true},
      {{word(5, 9), word(5, 0)}, "5?5M", 5, true},
      {{word(0, 15)}, "0?", 0, true},
      {{word((1u << 28) - 1, 0)}, "268435455M", 268435455, false},
  };
  // The buffer is reused for all examples and starts with content, so the writer has to replace
  // the text, even for an empty CIGAR, and not append to it.
  std::string text = "left over";
  for (const example& e : examples) {
    cigar_summary s = write_cigar_text(e.ops.data(), uint32_t(e.ops.size()), text);
    EXPECT_EQ(text, e.text);
    EXPECT_EQ(s.reference_span, e.span) << e.text;
    EXPECT_EQ(s.nonstandard, e.nonstandard) << e.text;
  }
}

// --- the engine ----------------------------------------------------------

const std::vector<fixture::reference> refs = {{"chr1", 5000}, {"chr2", 900}, {"chrM", 300}};

// One row as the payload should report it: start and mpos are 1-based, seqname counts references
// from 1, strand is 1 for forward and 2 for reverse, but mrnm stays a 0-based reference index.
struct expected_record {
  int32_t start;
  std::string cigar;
  int32_t seqname, strand;
  std::string qname;
  int32_t flag, qwidth, mapq, mrnm, mpos, isize;
};

// A second, independent statement of the record filter. All required flags must be set, no
// excluded flag may be, and the record must be mapped on a header reference whatever the filter
// says.
bool accepted(const fixture::record& r, const record_filter& f) {
  if ((r.flag & f.required_flags) != f.required_flags || (r.flag & f.excluded_flags)) return false;
  if (r.mapq < f.min_mapq) return false;
  return r.ref_id >= 0 && r.ref_id < int32_t(refs.size()) && !(r.flag & 0x4);
}

expected_record expect(const fixture::record& r) {
  std::string cigar;
  for (const auto& op : r.cigar) cigar += std::to_string(op.second) + op.first;
  const bool mate_known = r.next_ref_id >= 0 && r.next_ref_id < int32_t(refs.size());
  // Adding 1 to INT32_MAX would overflow, so that position becomes INT32_MIN, which R reads as NA.
  // A pos of 249 gives start 250.
  return {r.pos == INT32_MAX ? INT32_MIN : r.pos + 1,
          cigar,
          r.ref_id + 1,
          (r.flag & 0x10) ? 2 : 1,
          r.name,
          r.flag,
          int32_t(r.seq.size()),
          r.mapq,
          mate_known ? r.next_ref_id : -1,
          r.next_pos >= 0 && r.next_pos < INT32_MAX ? r.next_pos + 1 : INT32_MIN,
          r.tlen};
}

// Sorted by reference, with random strands, unmapped records and records on
// references beyond the header in between: long seqname runs that cross
// every slot and batch boundary, short strand runs.
std::vector<fixture::record> sorted_records(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<fixture::record> records;
  for (int i = 0; i < n; ++i) {
    fixture::record r;
    r.name = "r" + std::to_string(i) + std::string(rng() % 5, 'x');
    // With n = 2000 the first 1000 records are on reference 0, the next 800 on 1 and the last 200
    // on 2. Positions within a reference are random, so only the references are in order.
    r.ref_id = i < n / 2 ? 0 : (i < n * 9 / 10 ? 1 : 2);
    r.pos = int32_t(rng() % 250);
    r.mapq = uint8_t(rng() % 61);
    // The mask leaves out 0x4, so no record here carries the unmapped flag; the records that must
    // be dropped are made through ref_id below.
    r.flag = uint16_t(rng() & 0xdf3);
    if (rng() % 4 == 0) r.flag |= 0x10;
    r.next_ref_id = int32_t(rng() % 4) - 1;  // -1 to 2 (one beyond would be damage)
    r.next_pos = int32_t(rng() % 300) - 1;
    r.tlen = int32_t(rng() % 600) - 300;
    // Each shape consumes ten query bases, the length of the fixture's default sequence. A new
    // shape must do the same, or CIGAR and sequence would disagree.
    switch (rng() % 4) {
      case 0: r.cigar = {{'M', 10}}; break;
      case 1: r.cigar = {{'S', 2}, {'M', 4}, {'D', 3}, {'M', 4}}; break;
      case 2: r.cigar = {{'M', 5}, {'N', 20}, {'M', 5}}; break;
      default: r.cigar = {{'H', 4}, {'M', 3}, {'I', 2}, {'=', 3}, {'X', 2}}; break;
    }
    if (rng() % 10 == 0) r.seq.clear();  // stored without sequence: qwidth 0
    // Both rules hit record 0, and the later one wins: it gets reference 3.
    if (i % 53 == 0) r.ref_id = -1;
    if (i % 71 == 0) r.ref_id = 3;  // beyond the header
    records.push_back(r);
  }
  return records;
}

// A generated record takes about 43 to 81 bytes, so with 97 bytes per block many records begin in
// one block and end in the next.
std::string file_of(const std::vector<fixture::record>& records, const std::string& name,
                    size_t per_block = 97) {
  fixture::bytes stream = fixture::header(refs);
  for (const fixture::record& r : records) stream += fixture::encode(r);
  return fixture::bam_file(name, stream, per_block);
}

// Lowers the reader's limits so that even a small test file passes through many batches, which
// brings the joins between batches into play.
void use_small_buffers(bam_reader& reader) {
  reader.pass_quantum = 300;
  reader.fill_passes = 2;
  reader.max_decompress = 1500;
}

// Regions and the record limit keep their defaults; tests that need them set them on the returned
// request.
alignment_request request_for(const std::string& path, int threads, record_filter filter,
                              int field_mask, bool small_batches) {
  alignment_request request;
  request.scan = scan_request{path, threads, filter, {}};
  request.fields = alignment_fields::from_mask(field_mask);
  if (small_batches) request.scan.reader_setup = use_small_buffers;
  return request;
}

// Each string is built from pointer and length, so the entries need no terminator.
std::vector<std::string> pool_strings(const string_pool& pool) {
  std::vector<std::string> out;
  for (uint64_t i = 0; i < pool.size(); ++i) out.emplace_back(pool.entry(i), pool.length(i));
  return out;
}

// The merged CIGAR texts, piece after piece.
std::vector<std::string> cigar_strings(const alignment_columns& c) {
  std::vector<std::string> out;
  for (const string_pool& piece : c.cigar_pieces)
    for (const std::string& text : pool_strings(piece)) out.push_back(text);
  return out;
}

// Seven bits, one for each optional column. Start, CIGAR, seqname and strand have no bit and are
// filled under any mask.
constexpr int all_fields = 1 | 2 | 32 | 64 | 256 | 512 | 1024;

TEST(AlignmentPayload, EqualsTheRecordsAtEveryThreadCountAndBatchSize) {
  const std::vector<fixture::record> records = sorted_records(2000, 11);
  const std::string path = file_of(records, "alignments");
  const std::vector<record_filter> filters = {{0, 0, 0}, {30, 0, 0}, {0, 0x1, 0x900}};
  for (const record_filter& filter : filters) {
    std::vector<expected_record> want;
    for (const fixture::record& r : records)
      if (accepted(r, filter)) want.push_back(expect(r));
    // Appended over all wanted records in file order, so a run split at a slot or batch border
    // shows up as a difference in lengths.
    run_list want_seqnames, want_strands;
    for (const expected_record& e : want) {
      want_seqnames.append(e.seqname);
      want_strands.append(e.strand);
    }
    // Many small batches cost time; one filter is enough for them.
    std::vector<bool> batch_sizes = {false};
    // The loop variable is a reference, so comparing addresses tells the first filter from the
    // others.
    if (&filter == &filters[0]) batch_sizes.push_back(true);
    for (int threads : {1, 3, 8}) {
      for (bool small : batch_sizes) {
        SCOPED_TRACE("threads " + std::to_string(threads) + (small ? ", small batches" : ""));
        call_status status;
        alignment_payload p =
            read_alignment_payload(request_for(path, threads, filter, all_fields, small), status);
        ASSERT_TRUE(status.ok()) << status.failure << ::testing::PrintToString(status.diagnostics());
        const alignment_columns& c = p.columns;
        // Must stop the test on a mismatch, because the loop below indexes every column up to
        // want.size().
        ASSERT_EQ(c.records, want.size());
        EXPECT_EQ(c.seqnames.values, want_seqnames.values);
        EXPECT_EQ(c.seqnames.lengths, want_seqnames.lengths);
        EXPECT_EQ(c.strand.values, want_strands.values);
        EXPECT_EQ(c.strand.lengths, want_strands.lengths);
        const std::vector<std::string> cigars = cigar_strings(c);
        const std::vector<std::string> names = pool_strings(c.qname);
        for (size_t i = 0; i < want.size(); ++i) {
          const expected_record& e = want[i];
          ASSERT_EQ(c.start[i], e.start) << i;
          ASSERT_EQ(cigars[i], e.cigar) << i;
          ASSERT_EQ(names[i], e.qname) << i;
          ASSERT_EQ(c.flag[i], e.flag) << i;
          ASSERT_EQ(c.qwidth[i], e.qwidth) << i;
          ASSERT_EQ(c.mapq[i], e.mapq) << i;
          ASSERT_EQ(c.mrnm[i], e.mrnm) << i;
          ASSERT_EQ(c.mpos[i], e.mpos) << i;
          ASSERT_EQ(c.isize[i], e.isize) << i;
        }
        // The generated shapes use only known operations of nonzero length.
        EXPECT_EQ(c.nonstandard_cigars, 0u);
        EXPECT_EQ(p.ref_names, (std::vector<std::string>{"chr1", "chr2", "chrM"}));
      }
    }
  }
}

TEST(AlignmentPayload, FieldMaskSwitchesOnlyItsSevenColumns) {
  const std::string path = file_of(sorted_records(200, 2), "alignments-mask");
  call_status status;
  // Bits 2, 3, 4, 7, 11 and above mean nothing here.
  alignment_payload p = read_alignment_payload(
      request_for(path, 2, {0, 0, 0}, 4 | 8 | 16 | 128 | 2048 | (1 << 20), false), status);
  ASSERT_TRUE(status.ok());
  const alignment_columns& c = p.columns;
  EXPECT_GT(c.records, 0u);
  EXPECT_EQ(c.qname.size(), 0u);
  for (auto* list : {&c.flag, &c.qwidth, &c.mapq, &c.mrnm, &c.mpos, &c.isize})
    EXPECT_TRUE(list->empty());
  EXPECT_EQ(c.start.size(), c.records);
  EXPECT_EQ(cigar_strings(c).size(), c.records);
  // In -1 every bit is set, so a plain bit test would switch all columns on; a negative mask has
  // to select none.
  alignment_fields negative = alignment_fields::from_mask(-1);
  EXPECT_FALSE(negative.qname || negative.flag || negative.isize);
}

TEST(AlignmentPayload, UnmappedAndUnplacedRecordsNeverAppear) {
  const std::string path = file_of(sorted_records(500, 5), "alignments-unmapped");
  call_status status;
  alignment_payload p = read_alignment_payload(request_for(path, 4, {0, 0x4, 0}, 0, false), status);
  // Finding no record is a success with empty columns, not a failure.
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(p.columns.records, 0u);
  EXPECT_TRUE(p.columns.seqnames.empty());
}

// The sequence stays at the default ten bases, so a CIGAR that consumes another number of query
// bases needs its own seq.
fixture::record at(int32_t ref, int32_t pos, std::vector<std::pair<char, uint32_t>> cigar) {
  fixture::record r;
  r.ref_id = ref;
  r.pos = pos;
  r.cigar = std::move(cigar);
  return r;
}

TEST(AlignmentPayload, CountsOutOfBoundAndNonstandardRecords) {
  // chr2 is 900 long: pos + span = 900 ends on its last base.
  std::vector<fixture::record> records = {
      at(1, 890, {{'M', 10}}),          // in bound
      at(1, 891, {{'M', 10}}),          // one base beyond: out
      at(1, -1, {{'M', 10}}),           // start 0: out
      at(1, INT32_MAX, {{'M', 10}}),    // start NA: out
      at(1, 900, {}),                   // no CIGAR, pos = length: in
      at(1, 901, {}),                   // no CIGAR, beyond: out
      at(0, 10, {{'M', 0}, {'M', 5}}),  // zero length: nonstandard
      at(0, 20, {{'M', 5}}),            // code 9 written below: nonstandard
  };
  // Their sequences as long as their CIGARs say (code 9 consumes no query).
  records[6].seq = "ACGTA";
  records[7].seq = "";
  fixture::bytes stream = fixture::header(refs);
  for (const fixture::record& r : records) {
    fixture::bytes b = fixture::encode(r);
    // Position 20 belongs to the last record alone. Its CIGAR word is patched in the encoded bytes
    // because the fixture's operation letters cover only codes 0 to 8.
    if (r.pos == 20) {
      // The CIGAR follows block_size (4 bytes), the fixed fields (32) and the name with its NUL:
      // for "read" that is offset 41. The offset is unaligned, hence memcpy.
      const size_t ops = 4 + 32 + r.name.size() + 1;
      const uint32_t w = word(5, 9);
      std::memcpy(&b[ops], &w, 4);
    }
    stream += b;
  }
  call_status status;
  alignment_payload p = read_alignment_payload(
      request_for(fixture::bam_file("alignments-bounds", stream), 2, {0, 0, 0}, 0, false), status);
  ASSERT_TRUE(status.ok());
  const alignment_columns& c = p.columns;
  // Records out of bound or with odd CIGARs are counted but still returned.
  EXPECT_EQ(c.records, 8u);
  // These are the records at indices 1, 2, 3 and 5.
  EXPECT_EQ(c.out_of_bound, 4u);
  EXPECT_EQ(c.nonstandard_cigars, 2u);
  // A pos of -1 is reported as start 0, distinct from the NA that INT32_MAX turns into.
  EXPECT_EQ(c.start[2], 0);
  EXPECT_EQ(c.start[3], INT32_MIN);
  EXPECT_EQ(cigar_strings(c),
            (std::vector<std::string>{"10M", "10M", "10M", "10M", "", "", "0M5M", "5?"}));
}

// The limit is inclusive: 40 records pass a limit of 40 and fail one of 39. After the failure no
// partial columns remain.
TEST(AlignmentPayload, RecordLimitStopsBeforeTheMergeThatCrossesIt) {
  std::vector<fixture::record> records;
  for (int i = 0; i < 40; ++i) records.push_back(at(0, i * 10, {{'M', 10}}));
  const std::string path = file_of(records, "alignments-limit", 97);
  // Runs with both batch sizes, since the total must be checked across batches as well as within
  // one.
  for (bool small : {false, true}) {
    alignment_request request = request_for(path, 3, {0, 0, 0}, 0, small);
    request.record_limit = 40;
    call_status ok;
    EXPECT_EQ(read_alignment_payload(request, ok).columns.records, 40u);
    EXPECT_TRUE(ok.ok());
    request.record_limit = 39;
    call_status over;
    alignment_payload p = read_alignment_payload(request, over);
    EXPECT_EQ(over.failure, record_limit_message);
    EXPECT_EQ(p.columns.records, 0u);
  }
}

// More threads than work: the header must still arrive and every column stay empty.
TEST(AlignmentPayload, EmptyFileKeepsTheHeader) {
  const std::string path = fixture::bam_file("alignments-empty", fixture::header(refs));
  call_status status;
  alignment_payload p = read_alignment_payload(request_for(path, 8, {0, 0, 0}, all_fields, false),
                                               status);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(p.columns.records, 0u);
  EXPECT_TRUE(p.columns.start.empty());
  EXPECT_EQ(p.columns.cigar.size(), 0u);
  EXPECT_EQ(p.ref_lengths, (std::vector<uint32_t>{5000, 900, 300}));
}

TEST(AlignmentPayload, RegionsKeepTheOverlappingRecordsOnceInFileOrder) {
  const std::vector<fixture::record> records = sorted_records(2000, 17);
  const std::string path = file_of(records, "alignments-regions");
  region_request regions;
  // Overlapping regions on chr1 (a record in both still comes once), one
  // on chr2, none on chrM.
  for (auto [name, start, end] : {std::tuple{"chr1", 1, 40}, std::tuple{"chr1", 30, 90},
                                  std::tuple{"chr2", 200, 210}}) {
    regions.seqnames.push_back(name);
    regions.starts.push_back(start);
    regions.ends.push_back(end);
    regions.missing.push_back(0);
    regions.seqname_missing.push_back(0);
  }
  std::vector<std::string> want;
  for (const fixture::record& r : records) {
    // No region lies on chrM, so its records are ruled out before any position is compared.
    if (!accepted(r, {0, 0, 0}) || r.ref_id == 2) continue;
    int64_t span = 0;
    for (const auto& op : r.cigar)
      if (std::string("MDN=X").find(op.first) != std::string::npos) span += op.second;
    // 1-based closed ends. A record without reference span counts as one base, hence the minimum
    // of 1.
    const int64_t first = r.pos + 1, last = r.pos + std::max<int64_t>(span, 1);
    // The two chr1 regions together cover 1 to 90, and no start lies below 1, so one comparison is
    // enough. On chr2 a 10M record at pos 189 covers 190 to 199 and misses; at pos 190 it reaches
    // 200 and hits.
    const bool hit = r.ref_id == 0 ? first <= 90 : (first <= 210 && last >= 200);
    if (hit) want.push_back(r.name);
  }
  for (int threads : {1, 8}) {
    // Mask 1 asks for the names only, which identify the records; the run with 8 threads also uses
    // small batches.
    alignment_request request = request_for(path, threads, {0, 0, 0}, 1, threads == 8);
    request.regions = regions;
    call_status status;
    alignment_payload p = read_alignment_payload(request, status);
    ASSERT_TRUE(status.ok()) << status.failure;
    // Comparing whole vectors checks order and duplicates too: a 10M record at pos 29 covers 30 to
    // 39, inside both chr1 regions, and may appear once.
    EXPECT_EQ(pool_strings(p.columns.qname), want);
  }
  // One name absent from the header fails the whole call, although the other two regions are
  // valid, and the message has to name it.
  regions.seqnames[2] = "chrX";
  alignment_request request = request_for(path, 2, {0, 0, 0}, 0, false);
  request.regions = regions;
  call_status status;
  read_alignment_payload(request, status);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.failure.find("chrX"), std::string::npos) << status.failure;
}

TEST(AlignmentPayload, FailuresCarryTheFixedMessages) {
  call_status missing;
  read_alignment_payload(request_for("/nonexistent/file.bam", 1, {0, 0, 0}, 0, false), missing);
  EXPECT_EQ(missing.failure, "Failed to open BAM file");
}

}  // namespace
