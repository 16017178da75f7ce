// The shared CIGAR walk, the bases a record shows, and the pileup engine
// over files read in many small batches at several thread counts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "alignments/cigar_walk.h"
#include "bam_fixture.h"
#include "pileup/pileup_engine.h"
#include "pileup/read_bases.h"

namespace {
std::vector<uint32_t> words(const std::vector<std::pair<char, uint32_t>>& ops) {
  std::vector<uint32_t> out;
  for (const auto& op : ops) out.push_back(fixture::cigar_word(op.first, op.second));
  return out;
}

// (position, strand, base, bin) -> count, from the rows of a pileup.
using count_map = std::map<std::tuple<int32_t, int32_t, int, int, int>, int32_t>;
// Adds up rows with an equal key, so two pileups compare equal however their rows were ordered or
// cut into chunks. The key starts with the reference, which puts the position at index 1 and the
// base at index 3; chunks without a bin column get bin 0.
count_map counts_of(const pileup_rows& rows) {
  count_map out;
  for (const row_chunk& c : rows.chunks)
    for (size_t i = 0; i < c.size(); ++i)
      out[{c.ref, c.pos()[i], c.strand()[i], c.base()[i], c.bin() ? c.bin()[i] : 0}] += c.count()[i];
  return out;
}

// Sums over references, strands and bins, and gives 0 for a position and base without rows.
int32_t count_at(const count_map& counts, int32_t pos, pileup_base base) {
  int32_t n = 0;
  for (const auto& [key, count] : counts)
    if (std::get<1>(key) == pos && std::get<3>(key) == int(base)) n += count;
  return n;
}

// With `small_batches` false the reader keeps its default settings. The tests take their reference
// run that way and compare it with runs that use the smaller quantum.
bool pileup_of(const std::string& path, int threads, const pileup_options& options,
               pileup_rows& rows, call_status& status, bool small_batches = true) {
  scan_request request{path, threads, {0, 0, 0}, {}};
  if (small_batches) request.reader_setup = [](bam_reader& r) { r.pass_quantum = 2000; };
  return compute_pileup(request, options, status, rows);
}
}  // namespace

TEST(CigarWalk, GivesEachOperationWithItsReferenceAndQueryStart) {
  const std::vector<uint32_t> ops = words({{'H', 3}, {'S', 2}, {'M', 3}, {'I', 1}, {'D', 2},
                                           {'N', 4}, {'=', 2}, {'P', 1}, {'X', 1}});
  std::vector<cigar_step> steps;
  const int64_t end = walk_cigar(ops.data(), uint32_t(ops.size()), 100,
                                 [&](const cigar_step& s) { steps.push_back(s); });
  // M, D, N, = and X move along the reference, so the walk ends one past the last base, at 112;
  // the clips, the insertion and the padding add nothing.
  EXPECT_EQ(end, 100 + 3 + 2 + 4 + 2 + 1);
  // Each step carries the positions before its own operation. The hard clip leaves the query at 0,
  // the soft clip moves it to 2, the match to 5 and the insertion to 6; the deletion and the skip
  // keep it at 6 while the reference goes from 103 to 109.
  const std::vector<std::tuple<uint32_t, int64_t, int64_t>> expected = {
      {cigar::hard_clip, 100, 0}, {cigar::soft_clip, 100, 0}, {cigar::match, 100, 2},
      {cigar::insertion, 103, 5}, {cigar::deletion, 103, 6},  {cigar::skip, 105, 6},
      {cigar::equal, 109, 6},     {cigar::padding, 111, 8},   {cigar::mismatch, 111, 8}};
  ASSERT_EQ(steps.size(), expected.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].op, std::get<0>(expected[i])) << i;
    EXPECT_EQ(steps[i].ref_pos, std::get<1>(expected[i])) << i;
    EXPECT_EQ(steps[i].query_pos, std::get<2>(expected[i])) << i;
  }
}

TEST(ReadBases, PlacesDeletionsAndInsertionsAsThePileupCountsThem) {
  fixture::record r;
  r.pos = 10;
  // Takes 1 + 2 + 2 + 1 + 1 = 7 query bases, the length of `seq`: T and GG are inserted, A and C
  // lie at 10 and 11, T at 14, and the final A is inserted again.
  r.cigar = {{'I', 1}, {'M', 2}, {'I', 2}, {'D', 2}, {'M', 1}, {'I', 1}};
  r.seq = "TACGGTA";
  fixture::bytes bytes = fixture::encode(r);
  // A BAM record starts with its 32-bit length, so the fixed fields from which the minimum length
  // is computed begin at byte 4.
  bam_record view(bytes.data(), uint32_t(record_minimum_length(
                                    *reinterpret_cast<bam_core*>(bytes.data() + 4))),
                  nullptr);
  pileup_options options;
  options.include_insertions = true;
  std::vector<base_event> events;
  read_bases(view, options, [&](const base_event& e) { events.push_back(e); });
  // The leading insertion shows nothing; the others show "+" at the
  // position before them; the deletion's two positions show "-".
  std::vector<std::pair<int64_t, uint8_t>> got;
  for (const base_event& e : events) got.push_back({e.pos, e.slot});
  // GG yields one insertion event, not two, and the slots 3, 4 and 7 stand for the matched A, C
  // and T.
  const std::vector<std::pair<int64_t, uint8_t>> expected = {
      {10, 3}, {11, 4}, {11, insertion_slot}, {12, deletion_slot}, {13, deletion_slot},
      {14, 7}, {14, insertion_slot}};
  EXPECT_EQ(got, expected);
}

namespace {
// Proper pairs that overlap by various lengths, with deletions, skips and
// soft clips, on two references (c1 and c2), sorted by coordinate; a long
// skip and a long deletion cross the engine's block boundaries.
std::vector<fixture::record> overlapping_pairs() {
  std::vector<fixture::record> records;
  const std::string bases = "ACGTTGCAAC";
  int n = 0;
  for (int32_t ref = 0; ref < 2; ++ref) {
    for (int32_t pos = 0; pos < 8000; pos += 7) {
      fixture::record left, right;
      left.name = right.name = "p" + std::to_string(n++);
      left.ref_id = right.ref_id = left.next_ref_id = right.next_ref_id = ref;
      left.pos = pos;
      // Offsets of 0, 10 or 20 are shorter than the 28 or 33 reference positions the left read
      // spans, so the mates always overlap. For pos 7 the right mate starts at 17, inside the left
      // one's 7 to 39.
      right.pos = pos + (pos % 3) * 10;
      left.next_pos = right.pos;
      right.next_pos = left.pos;
      left.flag = 0x1 | 0x2 | 0x20 | 0x40;
      right.flag = 0x1 | 0x2 | 0x10 | 0x80;
      left.seq = bases + bases + bases;
      // The same repeat shifted by three bases, so the mates often disagree where they overlap and
      // the choice of mate shows in the counts.
      right.seq = bases.substr(3) + bases + bases + bases.substr(0, 3);
      using ops = std::vector<std::pair<char, uint32_t>>;
      left.cigar = pos % 5 == 0 ? ops{{'S', 2}, {'M', 28}} : ops{{'M', 10}, {'D', 3}, {'M', 20}};
      // The later tests win: pos 0 is a multiple of 11, 13 and 17 and ends with 8M2I20M, while pos
      // 1001, a multiple of 11 and 13, gets the long deletion. Each form uses 30 query bases.
      right.cigar = pos % 11 == 0 ? ops{{'M', 10}, {'N', 4500}, {'M', 20}} : ops{{'M', 30}};
      if (pos % 13 == 0) right.cigar = {{'M', 5}, {'D', 4200}, {'M', 25}};
      if (pos % 17 == 0) right.cigar = {{'M', 8}, {'I', 2}, {'M', 20}};
      // Mates at one position come in either order (read 2 first here).
      if (right.pos == left.pos && pos % 2 == 0) std::swap(left, right);
      records.push_back(left);
      records.push_back(right);
    }
  }
  // Only the mates of one pair can start at the same place, and a stable sort keeps them in the
  // order the swap gave them.
  std::stable_sort(records.begin(), records.end(),
                   [](const fixture::record& x, const fixture::record& y) {
                     return std::make_pair(x.ref_id, x.pos) < std::make_pair(y.ref_id, y.pos);
                   });
  return records;
}
}  // namespace

TEST(Pileup, CountsDoNotDependOnThreadsOrBatches) {
  const std::vector<fixture::record> records = overlapping_pairs();
  fixture::bytes stream = fixture::header({{"c1", 20000}, {"c2", 9000}});
  for (const fixture::record& r : records) stream += fixture::encode(r);
  const std::string path = fixture::bam_file("pileup_threads", stream, 900);
  for (bool once : {true, false}) {
    pileup_options options;
    options.mates_once = once;
    options.include_insertions = true;
    pileup_rows reference_rows;
    call_status status;
    ASSERT_TRUE(pileup_of(path, 1, options, reference_rows, status, false)) << status.failure;
    const count_map expected = counts_of(reference_rows);
    EXPECT_FALSE(expected.empty());
    // One thread appears again, now with small batches, so a difference caused by batching alone
    // is caught apart from one caused by threads.
    for (int threads : {1, 2, 3, 8}) {
      pileup_rows rows;
      call_status run_status;
      ASSERT_TRUE(pileup_of(path, threads, options, rows, run_status)) << run_status.failure;
      EXPECT_EQ(counts_of(rows), expected) << threads;
    }
  }
}

TEST(Pileup, LongDeletionsAcrossBlocksAndOverlapsCountedOnce) {
  fixture::bytes stream = fixture::header({{"c1", 30000}});
  fixture::record a, b;
  a.name = b.name = "pair";
  a.ref_id = b.ref_id = a.next_ref_id = b.next_ref_id = 0;
  a.pos = 100;
  b.pos = 105;
  a.next_pos = 105;
  b.next_pos = 100;
  a.flag = 0x1 | 0x2 | 0x40;
  b.flag = 0x1 | 0x2 | 0x10 | 0x80;
  // At 106 one mate shows its sixth base, C, and the other its first, A, which is why the check
  // below adds up all four bases instead of naming one.
  a.seq = b.seq = "ACGTACGTAC";
  fixture::record deleted;
  deleted.name = "del";
  deleted.pos = 4090;
  // Five bases from 0-based 4090 end at 4094, so the deletion takes 4095 to 13094, which the
  // 1-based rows report as 4096 to 13095.
  deleted.cigar = {{'M', 5}, {'D', 9000}, {'M', 5}};
  stream += fixture::encode(a) + fixture::encode(b) + fixture::encode(deleted);
  const std::string path = fixture::bam_file("pileup_deletion", stream, 200);
  pileup_options options;
  pileup_rows rows;
  call_status status;
  ASSERT_TRUE(pileup_of(path, 4, options, rows, status));
  const count_map counts = counts_of(rows);
  // Positions 106 to 110 (1-based) are seen by both mates, counted once.
  EXPECT_EQ(count_at(counts, 106, pileup_base::A) + count_at(counts, 106, pileup_base::C) +
                count_at(counts, 106, pileup_base::G) + count_at(counts, 106, pileup_base::T),
            1);
  EXPECT_EQ(count_at(counts, 4096, pileup_base::deletion), 1);
  EXPECT_EQ(count_at(counts, 13095, pileup_base::deletion), 1);
  EXPECT_EQ(count_at(counts, 13096, pileup_base::deletion), 0);
  // The total finds positions lost or counted twice between the two ends checked above.
  int32_t deletions = 0;
  for (const auto& [key, count] : counts)
    if (std::get<3>(key) == int(pileup_base::deletion)) deletions += count;
  EXPECT_EQ(deletions, 9000);
}

TEST(Pileup, UnsortedFileWithRegionsCountsAsTheSortedOne) {
  const std::vector<fixture::record> records = overlapping_pairs();
  auto file_of = [&](const std::string& name, bool reversed) {
    fixture::bytes stream = fixture::header({{"c1", 20000}, {"c2", 9000}});
    for (size_t i = 0; i < records.size(); ++i)
      stream += fixture::encode(records[reversed ? records.size() - 1 - i : i]);
    return fixture::bam_file(name, stream, 900);
  };
  const std::string sorted = file_of("pileup_regions_sorted", false);
  // Reversed: every mate comes before the mate a sorted file holds first.
  const std::string unsorted = file_of("pileup_regions_reversed", true);
  for (bool once : {true, false}) {
    pileup_options options;
    options.mates_once = once;
    options.include_insertions = true;
    // Overlapping regions, one crossing the long deletions and skips.
    options.regions.seqnames = {"c2", "c1", "c1"};
    options.regions.starts = {1, 3000, 4001};
    options.regions.ends = {9000, 6000, 9500};
    pileup_rows reference_rows;
    call_status status;
    ASSERT_TRUE(pileup_of(sorted, 1, options, reference_rows, status, false)) << status.failure;
    const count_map expected = counts_of(reference_rows);
    EXPECT_FALSE(expected.empty());
    // With regions given, the call accepts a file that is not sorted; without them
    // RefusesAnUnsortedFile expects a failure.
    for (int threads : {1, 3, 8}) {
      pileup_rows rows;
      call_status run_status;
      ASSERT_TRUE(pileup_of(unsorted, threads, options, rows, run_status)) << run_status.failure;
      EXPECT_EQ(counts_of(rows), expected) << threads;
      // `counts_of` drops the link between rows and regions, so that link is compared separately.
      EXPECT_EQ(rows.region_argument, reference_rows.region_argument);
    }
  }
}

TEST(Pileup, RefusesAnUnsortedFile) {
  fixture::bytes stream = fixture::header({{"c1", 1000}});
  fixture::record r;
  r.pos = 500;
  stream += fixture::encode(r);
  r.pos = 10;
  stream += fixture::encode(r);
  const std::string path = fixture::bam_file("pileup_unsorted", stream);
  for (int threads : {1, 2}) {
    pileup_rows rows;
    call_status status;
    EXPECT_FALSE(pileup_of(path, threads, pileup_options(), rows, status, false));
    EXPECT_NE(status.failure.find("not sorted by coordinate"), std::string::npos);
  }
}

TEST(RowChunk, KeepsItsRowsWhenTheArenaMovesToNewSlabs) {
  // Chunks of many sizes, more than one slab in all, and one larger than a
  // quarter slab, read back after every later chunk was cut.
  row_arena arena;
  std::vector<row_chunk> chunks;
  std::vector<row_builder> written;
  for (int c = 0; c < 60; ++c) {
    row_builder rows;
    const int n = c == 7 ? 120000 : 1 + (c * 7919) % 9000;
    for (int i = 0; i < n; ++i) {
      rows.pos.push_back(c * 100000 + i);
      rows.count.push_back(i % 97);
      rows.bin.push_back(1 + i % 3);
      rows.strand.push_back(uint8_t(1 + i % 2));
      rows.base.push_back(uint8_t(1 + i % 8));
    }
    // Even chunks carry a bin column and odd ones get none, which `bin()` shows as null.
    chunks.emplace_back(c % 3, c, rows, c % 2 == 0, arena);
    written.push_back(std::move(rows));
  }
  for (size_t c = 0; c < chunks.size(); ++c) {
    const row_chunk& chunk = chunks[c];
    const row_builder& rows = written[c];
    ASSERT_EQ(chunk.size(), rows.pos.size());
    EXPECT_EQ(chunk.bin() != nullptr, c % 2 == 0);
    for (size_t i = 0; i < chunk.size(); ++i) {
      ASSERT_EQ(chunk.pos()[i], rows.pos[i]) << c;
      ASSERT_EQ(chunk.count()[i], rows.count[i]) << c;
      ASSERT_EQ(chunk.strand()[i], rows.strand[i]) << c;
      ASSERT_EQ(chunk.base()[i], rows.base[i]) << c;
      if (chunk.bin()) ASSERT_EQ(chunk.bin()[i], rows.bin[i]) << c;
    }
  }
  // Released in any order, each slab goes with its last chunk.
  for (size_t c = 0; c < chunks.size(); c += 2) chunks[c] = row_chunk();
  // Chunk 1 was cut between the released chunks 0 and 2, so its rows must survive the release of
  // its neighbours.
  EXPECT_EQ(chunks[1].pos()[0], written[1].pos[0]);
}
