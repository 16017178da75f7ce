// The feature lookup against a plain scan, and the per-gene counting rules
// on small files whose every record shows one rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "bam_fixture.h"
#include "counting/feature_counts.h"
#include "counting/feature_index.h"

namespace {

const std::vector<fixture::reference> refs = {{"chr1", 200000}, {"chr2", 5000}};

TEST(FeatureIndex, FindsEveryOverlappingFeatureOnceAsAPlainScanDoes) {
  std::mt19937 rng(3);
  feature_table table;
  table.n_groups = 50;
  table.sequences = {"chr1", "chr2", "chrUn"};
  for (int i = 0; i < 3000; ++i) {
    // Mostly exon-sized features, some spanning many bins, some of one base.
    const int64_t start = 1 + int64_t(rng() % 190000);
    const int64_t width = i % 50 == 0 ? int64_t(rng() % 60000) : i % 7 == 0 ? 0 : int64_t(rng() % 400);
    table.sequence_of.push_back(i % 10 == 0 ? 1 : i % 13 == 0 ? 2 : 0);
    table.starts.push_back(start);
    table.ends.push_back(start + width);
    table.strands.push_back('+');
    table.groups.push_back(int32_t(i % 50));
  }
  feature_index index;
  call_status status;
  ASSERT_TRUE(index.build(table, {"chr1", "chr2"}, status));
  for (int q = 0; q < 3000; ++q) {
    const size_t ref = q % 5 == 0 ? 1 : 0;
    const int64_t start = 1 + int64_t(rng() % 200000);
    const int64_t end = start + int64_t(rng() % (q % 3 == 0 ? 9000 : 150));
    std::multiset<std::pair<int64_t, int64_t>> found, expected;
    index.for_each_overlap(ref, start, end,
                           [&](const indexed_feature& f) { found.insert({f.start, f.end}); });
    for (size_t i = 0; i < table.starts.size(); ++i)
      if (table.sequences[size_t(table.sequence_of[i])] == refs[ref].name &&
          table.starts[i] <= end && table.ends[i] >= start)
        expected.insert({table.starts[i], table.ends[i]});
    ASSERT_EQ(found, expected) << "query " << ref << ":" << start << "-" << end;
  }
}

TEST(FeatureIndex, RefusesAFeatureEndingBeforeItStarts) {
  feature_table table;
  table.n_groups = 1;
  table.sequences = {"chr1"};
  table.sequence_of = {0, 0};
  table.starts = {10, 50};
  table.ends = {20, 49};
  table.strands = {'+', '+'};
  table.groups = {0, 0};
  feature_index index;
  call_status status;
  EXPECT_FALSE(index.build(table, {"chr1"}, status));
  EXPECT_EQ(status.failure, "Feature 2 has an end before its start or a start below 1");
}

// Gene 0 (+): exons 101-200 and 301-400. Gene 1 (-): 351-500, over the
// second exon of gene 0. Gene 2 (+): 1001-1100 and 1051-1200, exons that
// overlap each other.
feature_table three_genes() {
  feature_table table;
  table.n_groups = 3;
  table.sequences = {"chr1"};
  table.sequence_of = {0, 0, 0, 0, 0};
  table.starts = {101, 301, 351, 1001, 1051};
  table.ends = {200, 400, 500, 1100, 1200};
  table.strands = {'+', '+', '-', '+', '+'};
  table.groups = {0, 0, 1, 2, 2};
  return table;
}

fixture::record read_at(const std::string& name, int32_t pos_1based,
                        std::vector<std::pair<char, uint32_t>> cigar, uint16_t flag = 0) {
  fixture::record r;
  r.name = name;
  r.pos = pos_1based - 1;
  r.cigar = std::move(cigar);
  uint32_t query = 0;
  for (const auto& op : r.cigar)
    if (std::string("MIS=X").find(op.first) != std::string::npos) query += op.second;
  r.seq = std::string(query, 'A');
  r.flag = flag;
  return r;
}

std::string file_of(const std::vector<fixture::record>& records, const std::string& name) {
  fixture::bytes stream = fixture::header(refs);
  for (const fixture::record& r : records) stream += fixture::encode(r);
  return fixture::bam_file(name, stream, 500);
}

void use_small_buffers(bam_reader& reader) {
  reader.pass_quantum = 300;
  reader.fill_passes = 2;
  reader.max_decompress = 1500;
}

feature_counts count(const std::string& path, const feature_count_options& options,
                     int threads = 1, bool small_batches = false,
                     const feature_table& table = three_genes()) {
  scan_request request{path, threads, {0, 0, 0}, nullptr};
  if (small_batches) request.reader_setup = use_small_buffers;
  call_status status;
  feature_counts out;
  EXPECT_TRUE(count_features(request, table, options, status, out)) << status.failure;
  return out;
}

// One read for each rule of single reads.
std::vector<fixture::record> single_reads() {
  std::vector<fixture::record> r;
  r.push_back(read_at("in_exon", 150, {{'M', 10}}));
  r.push_back(read_at("spliced_in_one_gene", 181, {{'M', 20}, {'N', 100}, {'M', 20}}));
  r.push_back(read_at("two_genes_reverse", 361, {{'M', 10}}, 0x10));
  r.push_back(read_at("no_feature", 700, {{'M', 10}}));
  r.push_back(read_at("deletion_over_exon", 90, {{'M', 5}, {'D', 120}, {'M', 5}}));
  r.push_back(read_at("six_bases", 195, {{'M', 10}}));
  r.push_back(read_at("overlapping_exons", 1061, {{'M', 30}}));
  fixture::record multi = read_at("multi", 150, {{'M', 10}});
  multi.tags = fixture::tag_i("NH", 3);
  r.push_back(multi);
  r.push_back(read_at("duplicate", 150, {{'M', 10}}, 0x400));
  fixture::record unmapped = read_at("unmapped", 150, {{'M', 10}}, 0x4);
  r.push_back(unmapped);
  fixture::record low = read_at("low_mapq", 150, {{'M', 10}});
  low.mapq = 3;
  r.push_back(low);
  return r;
}

std::array<uint64_t, n_assignments> summary_of(
    std::initializer_list<std::pair<assignment, uint64_t>> rows) {
  std::array<uint64_t, n_assignments> out{};
  for (const auto& row : rows) out[row.first] = row.second;
  return out;
}

TEST(FeatureCounts, SingleReadsFollowTheRulesOneByOne) {
  const std::string path = file_of(single_reads(), "feature_singles");
  feature_count_options plain;
  feature_counts out = count(path, plain);
  // in_exon, spliced_in_one_gene, six_bases, low_mapq and duplicate for gene
  // 0, overlapping_exons once for gene 2; the deletion covers the exon with
  // no aligned base.
  EXPECT_EQ(out.counts, (std::vector<double>{5, 0, 1}));
  EXPECT_EQ(out.summary, summary_of({{assigned, 6},
                                     {unassigned_unmapped, 1},
                                     {unassigned_multi_mapping, 1},
                                     {unassigned_no_features, 2},
                                     {unassigned_ambiguity, 1}}));

  feature_count_options strict;
  strict.min_overlap = 10;
  strict.min_mapq = 10;
  strict.ignore_dup = true;
  out = count(path, strict);
  EXPECT_EQ(out.counts, (std::vector<double>{2, 0, 1}));
  EXPECT_EQ(out.summary[unassigned_overlapping_length], 1u);  // six_bases
  EXPECT_EQ(out.summary[unassigned_mapping_quality], 1u);
  EXPECT_EQ(out.summary[unassigned_duplicate], 1u);

  feature_count_options shared;
  shared.multi_overlap = true;
  shared.multi_mapping = true;
  shared.fraction = true;
  out = count(path, shared);
  // two_genes_reverse halves; multi gives a third.
  EXPECT_NEAR(out.counts[0], 5 + 0.5 + 1.0 / 3, 1e-5);
  EXPECT_NEAR(out.counts[1], 0.5, 1e-5);

  feature_count_options stranded;
  stranded.strand = strand_rule::forward;
  out = count(path, stranded);
  EXPECT_EQ(out.counts, (std::vector<double>{5, 1, 1}));  // the reverse read is gene 1's alone
  stranded.strand = strand_rule::reverse;
  out = count(path, stranded);
  EXPECT_EQ(out.counts, (std::vector<double>{1, 0, 0}));  // and now gene 0's alone
}

TEST(FeatureCounts, ATagAreaThatRunsOutIsDamageNotAMissingTag) {
  // The reader's record checks refuse these records before the count sees
  // them: the call fails instead of counting them as reads without NH.
  fixture::record broken = read_at("broken_tags", 150, {{'M', 10}});
  // An array that claims more elements than the record holds, before NH.
  broken.tags = fixture::tag_b_u32("ZB", {1, 2}, 1000000) + fixture::tag_i("NH", 4);
  fixture::record cut = read_at("cut_tag", 150, {{'M', 10}});
  cut.tags = "NHi\1";  // an integer tag without its four bytes
  for (const fixture::record& r : {broken, cut}) {
    const std::string path = file_of({r}, "feature_broken_tags");
    scan_request request{path, 1, {0, 0, 0}, nullptr};
    call_status status;
    feature_counts out;
    EXPECT_FALSE(count_features(request, three_genes(), feature_count_options(), status, out));
    EXPECT_FALSE(status.ok()) << r.name;
  }
}

// Pairs of every kind, many of them, in blocks small enough that mates fall
// into different batches and slots.
std::vector<fixture::record> many_pairs(int n) {
  std::mt19937 rng(11);
  std::vector<fixture::record> records;
  for (int i = 0; i < n; ++i) {
    const std::string name = "p" + std::to_string(i);
    const int32_t a = 1 + int32_t(rng() % 1300);
    const int32_t b = a + int32_t(rng() % 400);
    fixture::record r1 = read_at(name, a, {{'M', 30}}, 0x1 | 0x40 | 0x20);
    fixture::record r2 = read_at(name, b, {{'M', 20}, {'N', 50}, {'M', 10}}, 0x1 | 0x80 | 0x10);
    r1.next_ref_id = r2.next_ref_id = 0;
    r1.next_pos = r2.pos;
    r2.next_pos = r1.pos;
    switch (i % 6) {
      case 1: r1.flag |= 0x8; r2.flag |= 0x4; break;                         // one unmapped
      case 2: r1.tags = r2.tags = fixture::tag_i("NH", 2); break;            // multi-mapped
      case 3: r1.flag |= 0x400; r2.flag |= 0x400; break;                     // duplicates
      case 4: r2.ref_id = 1; r2.pos %= 4000; r1.next_ref_id = 1; r1.next_pos = r2.pos;
              r2.next_ref_id = 0; break;                                    // two references
      default: break;
    }
    records.push_back(r1);
    records.push_back(r2);
  }
  std::sort(records.begin(), records.end(), [](const fixture::record& x, const fixture::record& y) {
    return x.ref_id != y.ref_id ? x.ref_id < y.ref_id : x.pos < y.pos;
  });
  return records;
}

TEST(FeatureCounts, PairsCountOnceWhateverTheThreadsAndBatches) {
  const int n = 1200;
  const std::string path = file_of(many_pairs(n), "feature_pairs");
  feature_count_options options;
  options.paired = true;
  options.count_chimeric = false;
  options.multi_overlap = true;
  options.fraction = true;
  const feature_counts one = count(path, options, 1);
  uint64_t fragments = 0;
  for (uint64_t n_rows : one.summary) fragments += n_rows;
  EXPECT_EQ(fragments, uint64_t(n));  // every pair once, the unmapped mate with its mate
  EXPECT_EQ(one.summary[unassigned_chimera], uint64_t(n / 6));
  EXPECT_GT(one.summary[assigned], 0u);
  for (int threads : {3, 8}) {
    const feature_counts many = count(path, options, threads, true);
    EXPECT_EQ(many.counts, one.counts) << threads << " threads";
    EXPECT_EQ(many.summary, one.summary) << threads << " threads";
  }
}

TEST(FeatureCounts, APairGoesToTheGeneBothMatesOverlap) {
  // First mate over both genes, second mate in gene 1 alone.
  fixture::record r1 = read_at("pair", 361, {{'M', 20}}, 0x1 | 0x40 | 0x20);
  fixture::record r2 = read_at("pair", 451, {{'M', 20}}, 0x1 | 0x80 | 0x10);
  r1.next_ref_id = r2.next_ref_id = 0;
  r1.next_pos = r2.pos;
  r2.next_pos = r1.pos;
  const std::string path = file_of({r1, r2}, "feature_vote");
  feature_count_options options;
  options.paired = true;
  const feature_counts out = count(path, options, 2);
  EXPECT_EQ(out.counts, (std::vector<double>{0, 1, 0}));
  options.paired = false;  // as reads, the first mate is ambiguous
  EXPECT_EQ(count(path, options).summary[unassigned_ambiguity], 1u);
}

TEST(FeatureCounts, AThirdRecordOfAPairsKeyWaitsAloneAfterThePairMet) {
  // A copy of the first mate after the pair: the pair counts once, and the
  // copy, which no mate follows, counts as a fragment of its own.
  fixture::record r1 = read_at("pair", 121, {{'M', 20}}, 0x1 | 0x40 | 0x20);
  fixture::record r2 = read_at("pair", 161, {{'M', 20}}, 0x1 | 0x80 | 0x10);
  r1.next_ref_id = r2.next_ref_id = 0;
  r1.next_pos = r2.pos;
  r2.next_pos = r1.pos;
  const std::string path = file_of({r1, r2, r1}, "feature_third_mate");
  feature_count_options options;
  options.paired = true;
  for (int threads : {1, 3}) {
    for (bool small_batches : {false, true}) {
      const feature_counts out = count(path, options, threads, small_batches);
      EXPECT_EQ(out.counts, (std::vector<double>{2, 0, 0})) << threads << " threads";
      EXPECT_EQ(out.summary, summary_of({{assigned, 2}})) << threads << " threads";
    }
  }
}

// Keys that repeat: each name has one to five records with the same
// positions, each at random the first or the last read, some of them far
// apart in the file, so that the mates of a key meet across slots and
// batches in every order. One thread reading the file in one batch meets
// them all in file order on its own; many threads in small batches must
// count the same, in a sorted file and in a shuffled one.
std::vector<fixture::record> repeated_keys(int n, bool shuffled) {
  std::mt19937 rng(5);
  std::vector<fixture::record> records;
  for (int i = 0; i < n; ++i) {
    const std::string name = "k" + std::to_string(i % (n / 2));  // names repeat too
    const int32_t a = 1 + int32_t(rng() % 1300);
    const int32_t b = a + int32_t(rng() % 300);
    const int copies = 1 + int(rng() % 5);
    for (int c = 0; c < copies; ++c) {
      const bool second = rng() % 2;
      fixture::record r = read_at(name, second ? b : a, {{'M', 25}},
                                  uint16_t(0x1 | (second ? 0x80 | 0x10 : 0x40 | 0x20)));
      r.next_ref_id = 0;
      r.next_pos = (second ? a : b) - 1;
      if (i % 7 == 0) r.tags = fixture::tag_i("HI", int32_t(c % 2));
      records.push_back(r);
    }
  }
  if (shuffled) {
    std::shuffle(records.begin(), records.end(), rng);
  } else {
    std::stable_sort(records.begin(), records.end(),
                     [](const fixture::record& x, const fixture::record& y) { return x.pos < y.pos; });
  }
  return records;
}

TEST(FeatureCounts, RepeatedKeysMeetInFileOrderWhateverTheSlots) {
  for (bool shuffled : {false, true}) {
    const std::string path =
        file_of(repeated_keys(900, shuffled), shuffled ? "feature_keys_shuffled" : "feature_keys");
    feature_count_options options;
    options.paired = true;
    options.multi_overlap = true;
    const feature_counts one = count(path, options, 1);
    EXPECT_GT(one.summary[assigned], 100u);
    for (int threads : {1, 2, 5, 8}) {
      const feature_counts many = count(path, options, threads, true);
      EXPECT_EQ(many.counts, one.counts) << threads << " threads, shuffled " << shuffled;
      EXPECT_EQ(many.summary, one.summary) << threads << " threads, shuffled " << shuffled;
    }
  }
}

}  // namespace
