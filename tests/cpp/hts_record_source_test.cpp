// The CRAM and SAM source against the BAM file samtools writes from the
// same SAM text: every record's bytes must be the BAM file's own.
#include "reader/sources/hts_record_source.h"

#include <gtest/gtest.h>
#include <htslib/bgzf.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The shell returns zero only if samtools was found and ran well, so a missing program and a
// broken one both count as absent.
bool have_samtools() { return std::system("samtools --version > /dev/null 2>&1") == 0; }

// True only for exit status zero; for a pipe that is the status of its last command. Several
// callers ignore the result, and a command that failed then shows up later as a missing or
// unreadable file.
bool run(const std::string& command) {
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

std::string make_temp_dir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array and not
  // a pointer to a literal. The result points into the array and is copied into the returned
  // string before the array goes away.
  char pattern[] = "/tmp/hts-source-test-XXXXXX";
  const char* dir = mkdtemp(pattern);
  return dir ? dir : "";
}

// The generator is taken by reference, so each call goes on from the last one, and a fixed seed
// gives the same sequences on every run. Adding or moving a call changes all the data drawn after
// it.
std::string random_bases(std::mt19937& rng, size_t n) {
  static const char bases[] = "ACGT";
  std::string s(n, 'A');
  for (char& c : s) c = bases[rng() % 4];
  return s;
}

// Paths of the files written, with the reference kept in memory as well: seqs[i] belongs to
// names[i]. The failure test writes altered references from these sequences.
struct sam_fixture {
  std::string dir, fasta, sam, bam;
  std::vector<std::string> names = {"chr1", "chr2"};
  std::vector<std::string> seqs;
};

// A reference of two sequences and reads on it: plain and clipped CIGARs,
// insertions, deletions and skips, pairs, reads without qualities, typed
// tags and arrays, one CIGAR of more than 65535 operations (stored in a CG
// tag in BAM), unmapped reads placed beside their mates and unplaced ones.
sam_fixture make_fixture(const std::string& dir) {
  sam_fixture f;
  f.dir = dir;
  std::mt19937 rng(7);
  // Both lengths leave room for the reads. On chr1 the last possible start is 5000 and the widest
  // CIGAR spans 150 bases, ending at 5149 of 6000. On chr2 the long read covers 35000 bases from
  // 1000, ending at 35999 of 80000.
  f.seqs = {random_bases(rng, 6000), random_bases(rng, 80000)};
  f.fasta = dir + "/ref.fa";
  std::ofstream fa(f.fasta);
  for (size_t r = 0; r < f.names.size(); ++r) {
    fa << ">" << f.names[r] << "\n";
    // Every line but the last of a sequence has 60 bases, since the .fai index can only describe
    // lines of equal length.
    for (size_t i = 0; i < f.seqs[r].size(); i += 60) fa << f.seqs[r].substr(i, 60) << "\n";
  }
  // Closing writes out what is still buffered; samtools reads the file in the next step.
  fa.close();
  run("samtools faidx " + f.fasta);

  // The sort key is kept beside the finished text, so that the rows can be put in coordinate order
  // without parsing them again.
  struct line {
    int ref;
    long pos;
    std::string text;
  };
  std::vector<line> lines;
  // Each of these uses 50 bases of the read, to fit the 50 bases and qualities made below. In
  // 5H45M5S the hard-clipped bases are not part of the sequence, so 45 and 5 make the 50.
  const char* cigars[] = {"50M", "10S40M", "20M2I28M", "25M3D25M", "20M100N30M", "5H45M5S"};
  for (int i = 0; i < 400; ++i) {
    const int ref = i % 5 == 0 ? 1 : 0;
    const std::string cigar = cigars[rng() % 6];
    const long pos = long(rng() % 5000) + 1;
    std::ostringstream row;
    std::string seq = random_bases(rng, 50);
    std::string qual(50, 'I');
    for (char& q : qual) q = char('!' + rng() % 40);
    if (i % 17 == 0) qual = "*";
    // The three conditions combine freely. Read 33 is odd and divisible by 3 and by 11, so its
    // flag is 0x10 + 0x43 + 0x400 = 0x453.
    const int flag =
        (i % 2 ? 0x10 : 0) | (i % 3 == 0 ? 0x1 | 0x2 | 0x40 : 0) | (i % 11 == 0 ? 0x400 : 0);
    // A paired row names a mate 150 bases on, but no such record is written. The mate fields must
    // therefore come through as they stand, with no second record to work them out from.
    row << "r" << i << "\t" << flag << "\t" << f.names[ref] << "\t" << pos << "\t" << (i % 60)
        << "\t" << cigar << "\t" << (flag & 1 ? "=" : "*") << "\t" << (flag & 1 ? pos + 150 : 0)
        << "\t" << (flag & 1 ? 200 : 0) << "\t" << seq << "\t" << qual << "\tXS:Z:tag" << i
        << "\tAS:i:" << i << "\tXB:B:s,1,-2," << i << "\tXF:f:0.5";
    lines.push_back({ref, pos, row.str()});
  }
  // Unmapped, placed beside its mate.
  lines.push_back(
      {0, 300,
       "unplaced_mate\t73\tchr1\t300\t60\t50M\t=\t300\t0\t" + random_bases(rng, 50) + "\t*"});
  // Flag 133 is 1 + 4 + 128: paired, itself unmapped, second of the pair. The first mate has 73,
  // which is 1 + 8 + 64: paired, mate unmapped, first. Both stand at position 300, so the sort
  // leaves them in this order.
  lines.push_back(
      {0, 300, "unplaced_mate\t133\tchr1\t300\t0\t*\t=\t300\t0\t" + random_bases(rng, 50) + "\t*"});
  // 70000 operations: 1M1I repeated.
  std::string long_cigar;
  // 35000 repeats give 70000 operations, above the 65535 that the 16-bit count in a BAM record can
  // hold. Each repeat uses two read bases and one reference base, hence the 70000 bases of
  // sequence.
  for (int k = 0; k < 35000; ++k) long_cigar += "1M1I";
  lines.push_back({1, 1000,
                   "long_cigar\t0\tchr2\t1000\t30\t" + long_cigar + "\t*\t0\t0\t" +
                       random_bases(rng, 70000) + "\t*"});
  // The header declares coordinate order, and the region test indexes a CRAM made from this file,
  // so the rows must really be sorted. A stable sort keeps rows at the same position as they were
  // added, which makes the file repeatable.
  std::stable_sort(lines.begin(), lines.end(), [](const line& a, const line& b) {
    return a.ref != b.ref ? a.ref < b.ref : a.pos < b.pos;
  });
  f.sam = dir + "/in.sam";
  std::ofstream sam(f.sam);
  sam << "@HD\tVN:1.6\tSO:coordinate\n";
  for (size_t r = 0; r < f.names.size(); ++r)
    sam << "@SQ\tSN:" << f.names[r] << "\tLN:" << f.seqs[r].size() << "\n";
  for (const line& l : lines) sam << l.text << "\n";
  // Reads without a position belong after all placed ones in coordinate order, so they are written
  // once the sorted rows are out.
  for (int i = 0; i < 5; ++i)
    sam << "unmapped" << i << "\t4\t*\t0\t0\t*\t*\t0\t0\t" << random_bases(rng, 30) << "\t"
        << std::string(30, 'F') << "\n";
  sam.close();
  f.bam = dir + "/in.bam";
  // This BAM file is the yardstick: the tests compare with its record bytes, and the CRAM files
  // are made from it too.
  run("samtools view -b -o " + f.bam + " " + f.sam);
  return f;
}

struct bam_contents {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  std::vector<std::string> records;  // each with its block_size
};

// The BAM file's records as stored, taken apart with htslib's BGZF layer.
bam_contents read_bam_records(const std::string& path) {
  bam_contents c;
  BGZF* in = bgzf_open(path.c_str(), "r");
  // A file that cannot be opened gives empty contents, which the callers' checks on the number of
  // records then catch.
  if (!in) return c;
  // True only if all the bytes asked for arrived. The header reads below ignore the answer; the
  // record loop ends on it. Integers are read straight into memory, which takes a little-endian
  // machine, as BAM stores them in that order.
  auto take = [&](void* p, size_t n) { return bgzf_read(in, p, n) == ssize_t(n); };
  char magic[4];
  uint32_t l_text = 0, n_ref = 0;
  take(magic, 4);
  take(&l_text, 4);
  std::string text(l_text, '\0');
  take(&text[0], l_text);
  take(&n_ref, 4);
  for (uint32_t r = 0; r < n_ref; ++r) {
    uint32_t l_name = 0, l_ref = 0;
    take(&l_name, 4);
    std::string name(l_name, '\0');
    take(&name[0], l_name);
    take(&l_ref, 4);
    // The stored length counts the closing NUL byte, so "chr1" is stored as 5 and one byte is
    // dropped here.
    c.names.push_back(name.substr(0, l_name - 1));
    c.lengths.push_back(l_ref);
  }
  uint32_t size = 0;
  while (take(&size, 4)) {
    // The size is put back in front of the record because the source delivers its records with
    // that same prefix, and the comparison is byte for byte.
    std::string rec(4 + size, '\0');
    std::memcpy(&rec[0], &size, 4);
    take(&rec[4], size);
    c.records.push_back(rec);
  }
  bgzf_close(in);
  return c;
}

// The result starts as failed, so a source that never opened also reads as a failure. The status
// lives here too, to keep its diagnostics after the source is gone.
struct source_run {
  bool opened = false;
  record_source::fill_result last = record_source::fill_result::failed;
  bam_contents got;
  call_status status;
};

// Reads the whole source in small batches, so that records are split over
// many calls.
source_run read_source(const hts_source_options& options, uint64_t want = 4096) {
  source_run r;
  std::unique_ptr<record_source> source = open_hts_record_source(options, r.status);
  if (!source) return r;
  r.opened = true;
  r.got.names = source->reference_names();
  r.got.lengths = source->reference_lengths();
  std::vector<char> out;
  for (;;) {
    // Emptied before each call, so that the walk below starts at offset 0 and sees the records of
    // this batch only.
    out.clear();
    r.last = source->next_records(out, want);
    // Finished and failed both end the loop, and the buffer is not looked at then. A record counts
    // only if its call answered filled.
    if (r.last != record_source::fill_result::filled) break;
    EXPECT_LE(source->bytes_done(), source->total_bytes());
    size_t at = 0;
    while (at + 4 <= out.size()) {
      uint32_t size = 0;
      std::memcpy(&size, out.data() + at, 4);
      r.got.records.emplace_back(out.data() + at, 4 + size);
      at += 4 + size;
    }
    // The walk goes from one size prefix to the next and must land exactly on the end: a batch
    // holds whole records, and none is split between two calls.
    EXPECT_EQ(at, out.size());
  }
  return r;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// Making the files takes many samtools runs, so one directory and one set of input files serve all
// tests of the class. A test that changes a shared file has to put it back.
class HtsSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without samtools the fixture pointer stays null, and that is what SetUp looks at to skip
    // each test.
    if (!have_samtools()) return;
    dir_ = make_temp_dir();
    fixture_ = new sam_fixture(make_fixture(dir_));
    // No cache or server of this machine may stand in for a reference.
    setenv("REF_PATH", (dir_ + "/no-cache/%s").c_str(), 1);
    unsetenv("REF_CACHE");
  }
  static void TearDownTestSuite() {
    // The directory name is empty if the setup stopped early, and then there is nothing to remove.
    if (!dir_.empty()) run("rm -rf " + dir_);
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override {
    if (!fixture_) GTEST_SKIP() << "samtools is not installed";
  }
  // Makes a CRAM file from the shared BAM file and returns its path without checking that samtools
  // succeeded; a failure shows when the file is opened. The reference path given here is also
  // recorded in the file's header, which the failure test makes use of.
  static std::string cram(const std::string& name, const std::string& options,
                          const std::string& fasta = "") {
    const std::string out = dir_ + "/" + name;
    run("samtools view -C -T " + (fasta.empty() ? fixture_->fasta : fasta) + " " + options +
        " -o " + out + " " + fixture_->bam);
    return out;
  }
  static std::string dir_;
  static sam_fixture* fixture_;
};
std::string HtsSourceTest::dir_;
sam_fixture* HtsSourceTest::fixture_ = nullptr;

TEST_F(HtsSourceTest, EveryKindYieldsTheBamFilesOwnRecordBytes) {
  const bam_contents original = read_bam_records(fixture_->bam);
  // The fixture holds 400 random reads, the mate pair, the long read and 5 unplaced reads, 408 in
  // all. The check keeps two empty lists from passing as equal.
  ASSERT_GT(original.records.size(), 400u);
  const std::string bgzipped_sam = dir_ + "/in.sam.gz";
  {
    std::ifstream in(fixture_->sam, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    BGZF* out = bgzf_open(bgzipped_sam.c_str(), "w");
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(bgzf_write(out, text.data(), text.size()), ssize_t(text.size()));
    // Closing flushes the last block and writes the end-of-file block, so it has to succeed before
    // the file is read as a case.
    ASSERT_EQ(bgzf_close(out), 0);
  }
  struct kind {
    std::string name, path, reference;
  };
  const std::vector<kind> kinds = {
      {"SAM", fixture_->sam, ""},
      {"bgzipped SAM", bgzipped_sam, ""},
      {"CRAM 3.0", cram("v30.cram", "--output-fmt-option version=3.0"), fixture_->fasta},
      {"CRAM 3.1", cram("v31.cram", "--output-fmt-option version=3.1"), fixture_->fasta},
      {"CRAM 3.1 in small containers",
       cram("small.cram", "--output-fmt-option version=3.1 --output-fmt-option seqs_per_slice=40"),
       fixture_->fasta},
      {"CRAM with the reference embedded", cram("embed.cram", "--output-fmt-option embed_ref=1"),
       ""},
  };
  // A CRAM decode rebuilds MD and NM for every mapped record (samtools
  // view shows them too), so with them asked for the records are those of
  // the BAM file samtools writes from the CRAM; without them, the
  // original's.
  struct way {
    std::string name;
    unsigned fields;
  };
  const std::vector<way> ways = {{"every field", record_fields::all},
                                 {"no MD and NM", record_fields::all & ~record_fields::md_nm}};
  for (const kind& k : kinds) {
    for (const way& w : ways) {
      // The length is tested first because substr would throw if the subtraction went below zero.
      const bool is_cram = k.path.size() > 5 && k.path.substr(k.path.size() - 5) == ".cram";
      bam_contents from_cram;
      if (is_cram && w.fields & record_fields::md_nm) {
        const std::string decoded = k.path + ".bam";
        ASSERT_TRUE(run("samtools view -b -o " + decoded + " " + k.path +
                        (k.reference.empty() ? "" : " -T " + k.reference)));
        from_cram = read_bam_records(decoded);
      }
      // The list is empty when no decode by samtools was needed, and the original BAM file is then
      // the one to match.
      const bam_contents& bam = from_cram.records.empty() ? original : from_cram;
      for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(k.name + ", " + w.name + ", at " + std::to_string(threads) + " threads");
        hts_source_options options;
        options.path = k.path;
        options.reference = k.reference;
        options.threads = threads;
        options.fields = w.fields;
        const source_run r = read_source(options);
        ASSERT_TRUE(r.opened) << joined(r.status.diagnostics());
        EXPECT_EQ(r.last, record_source::fill_result::finished) << joined(r.status.diagnostics());
        EXPECT_EQ(r.got.names, bam.names);
        EXPECT_EQ(r.got.lengths, bam.lengths);
        // Stops on a different count, so that the loop below cannot index past the shorter list.
        ASSERT_EQ(r.got.records.size(), bam.records.size());
        for (size_t i = 0; i < bam.records.size(); ++i)
          ASSERT_EQ(r.got.records[i], bam.records[i]) << "record " << i;
      }
    }
  }
}

// The fixed fields of a record (refID to tlen, less bin and the name and
// CIGAR lengths, which depend on the parts decoded).
std::string fixed_fields(const std::string& rec) {
  std::string f = rec.substr(4, 8);  // refID, pos
  f += rec.substr(13, 1);            // MAPQ
  f += rec.substr(18, 2);            // flag
  f += rec.substr(24, 12);           // mate refID, mate pos, tlen
  return f;
}

TEST_F(HtsSourceTest, FixedFieldsNeedNoReference) {
  const bam_contents bam = read_bam_records(fixture_->bam);
  const std::string path = cram("fixed.cram", "");
  // The reference is gone: the fixed fields decode without it.
  const std::string moved = dir_ + "/moved.fa";
  ASSERT_EQ(std::rename(fixture_->fasta.c_str(), moved.c_str()), 0);
  hts_source_options options;
  options.path = path;
  options.threads = 4;
  options.fields = 0;
  const source_run r = read_source(options);
  // The file goes back before any check on the result: an assertion that ended the test first
  // would leave the other tests without their reference.
  ASSERT_EQ(std::rename(moved.c_str(), fixture_->fasta.c_str()), 0);
  ASSERT_TRUE(r.opened) << joined(r.status.diagnostics());
  EXPECT_EQ(r.last, record_source::fill_result::finished) << joined(r.status.diagnostics());
  ASSERT_EQ(r.got.records.size(), bam.records.size());
  for (size_t i = 0; i < bam.records.size(); ++i)
    ASSERT_EQ(fixed_fields(r.got.records[i]), fixed_fields(bam.records[i])) << "record " << i;
}

TEST_F(HtsSourceTest, ReferenceAndDamageFailuresSayWhatIsWrong) {
  const std::string good = cram("good.cram", "");
  // The same names, another first sequence.
  const std::string wrong_fa = dir_ + "/wrong.fa";
  {
    std::mt19937 rng(99);
    std::ofstream fa(wrong_fa);
    // The wrong sequence has the length of the right one, so only its checksum can give it away.
    fa << ">chr1\n" << random_bases(rng, fixture_->seqs[0].size()) << "\n";
    fa << ">chr2\n" << fixture_->seqs[1] << "\n";
  }
  run("samtools faidx " + wrong_fa);
  const std::string no_chr2_fa = dir_ + "/no_chr2.fa";
  {
    std::ofstream fa(no_chr2_fa);
    fa << ">chr1\n" << fixture_->seqs[0] << "\n";
  }
  run("samtools faidx " + no_chr2_fa);
  const std::string unindexed_fa = dir_ + "/unindexed.fa";
  run("cp " + fixture_->fasta + " " + unindexed_fa);

  // A CRAM whose @SQ lines name no local file: only `reference` finds it.
  // (its UR fields name a copy of the reference that is gone).
  const std::string gone = dir_ + "/gone";
  ASSERT_TRUE(run("mkdir -p " + gone + " && cp " + fixture_->fasta + " " + fixture_->fasta +
                  ".fai " + gone));
  const std::string bare = cram("bare.cram", "", gone + "/ref.fa");
  // Removed only after the CRAM is written, so that the path in its header leads nowhere and the
  // search has to go further.
  ASSERT_TRUE(run("rm -r " + gone));
  // The mismatch case compares checksums, so the header must carry them. The pipe returns the
  // status of grep, which fails if there is no M5 field.
  ASSERT_TRUE(run("samtools view -H " + bare + " | grep -q M5:"));
  // Cut before its end-of-file container, and one byte flipped inside a
  // container's data.
  std::string bytes;
  {
    std::ifstream in(good, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string truncated = dir_ + "/truncated.cram";
  // The unnamed stream closes at the end of the statement, so the file is complete on disk before
  // it is read.
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
  const std::string damaged = dir_ + "/damaged.cram";
  std::string flipped = bytes;
  // An exclusive or with a value other than zero changes the byte whatever it was.
  flipped[flipped.size() / 2] ^= 0x5a;
  std::ofstream(damaged, std::ios::binary) << flipped;

  struct failure {
    std::string name, path, reference;
    std::vector<std::string> says;
  };
  const std::vector<failure> cases = {
      {"no reference found", bare, "", {"'chr1'", "reference = \"ref.fa\"", "never the network"}},
      {"another sequence under the same name",
       bare,
       wrong_fa,
       {"Sequence 'chr1'", "does not match the file's @SQ M5", "reference = \"ref.fa\""}},
      {"a sequence missing from the reference",
       bare,
       no_chr2_fa,
       {"Sequence 'chr2' is not in the reference", "reference = \"ref.fa\""}},
      {"a reference without .fai", bare, unindexed_fa, {"has no .fai index", "samtools faidx"}},
      {"a reference that does not exist", bare, dir_ + "/absent.fa", {"does not exist"}},
      {"truncated", truncated, fixture_->fasta, {"truncated"}},
      {"damaged container", damaged, fixture_->fasta, {"cannot decode the CRAM file"}},
  };
  for (const failure& c : cases) {
    for (unsigned threads : {1u, 4u}) {
      SCOPED_TRACE(c.name + " at " + std::to_string(threads) + " threads");
      hts_source_options options;
      options.path = c.path;
      options.reference = c.reference;
      options.threads = threads;
      // A large batch size here, unlike the default of 4096, so that these failures are also met
      // with many records asked for at once.
      const source_run r = read_source(options, 1 << 20);
      // Some failures are found at the open and others only while reading; either will do, as long
      // as the source does not finish.
      EXPECT_TRUE(!r.opened || r.last == record_source::fill_result::failed);
      const std::string said = joined(r.status.diagnostics());
      for (const std::string& part : c.says) EXPECT_NE(said.find(part), std::string::npos) << said;
    }
  }
}

TEST(ReferenceSearch, StaysLocalUnlessTheUserSetAPath) {
  const char* before = std::getenv("REF_PATH");
  // Copied at once, because the calls to setenv below may change or free the text the pointer
  // refers to.
  const std::string saved = before ? before : "";
  unsetenv("REF_PATH");
  setenv("REF_CACHE", "/tmp/my-cache/%2s/%s", 1);
  EXPECT_EQ(keep_reference_search_local(), "/tmp/my-cache/%2s/%s");
  setenv("REF_PATH", "", 1);
  unsetenv("REF_CACHE");
  const std::string local = keep_reference_search_local();
  EXPECT_EQ(local.find("http"), std::string::npos);
  EXPECT_NE(local.find("hts-ref"), std::string::npos);
  // The chosen path must also be in the environment, since that is where htslib looks for it.
  EXPECT_EQ(std::string(std::getenv("REF_PATH")), local);
  // A path set by the user is returned unchanged, even one that points to the network.
  setenv("REF_PATH", "https://example.org/md5/%s", 1);
  EXPECT_EQ(keep_reference_search_local(), "https://example.org/md5/%s");
  if (before)
    setenv("REF_PATH", saved.c_str(), 1);
  else
    unsetenv("REF_PATH");
}

}  // namespace

namespace {

// Copied byte by byte because a field inside a string need not be aligned for an integer.
int32_t field_i32(const std::string& rec, size_t at) {
  int32_t v;
  std::memcpy(&v, rec.data() + at, 4);
  return v;
}

TEST_F(HtsSourceTest, RegionsWithAnIndexDecodeOnlyWhatCanOverlapThem) {
  // Slices of 20 records give the index many small pieces to choose from; with the whole file in a
  // few slices, little could be left out.
  const std::string path = cram("indexed.cram", "--output-fmt-option seqs_per_slice=20");
  ASSERT_TRUE(run("samtools index " + path));
  hts_source_options options;
  options.path = path;
  options.reference = fixture_->fasta;
  options.threads = 4;
  // Read before any region is set, this full decode is what the region results are measured
  // against.
  const source_run whole = read_source(options);
  ASSERT_EQ(whole.last, record_source::fill_result::finished);
  // Overlapping regions: a record in both comes once.
  options.regions.seqnames = {"chr1", "chr1", "chr2"};
  // Entry i of the three lists makes one region. Here chr1:1000-1400 and chr1:1300-1800 share 1300
  // to 1400, and the third is chr2:500-900.
  options.regions.starts = {1000, 1300, 500};
  options.regions.ends = {1400, 1800, 900};
  options.index = path + ".crai";
  const source_run some = read_source(options);
  ASSERT_EQ(some.last, record_source::fill_result::finished) << joined(some.status.diagnostics());
  // Shows that slices were really skipped: a source that ignored the index would return every
  // record and still pass the checks that follow.
  EXPECT_LT(some.got.records.size(), whole.got.records.size() / 2);
  // In file order, each once: a subsequence of the whole decode.
  size_t at = 0;
  for (const std::string& rec : some.got.records) {
    while (at < whole.got.records.size() && whole.got.records[at] != rec) ++at;
    ASSERT_LT(at, whole.got.records.size()) << "a record out of order or repeated";
    // Steps past the match, so the same record cannot match twice. The position only moves
    // forward, and a record repeated or out of order therefore runs it to the end and fails.
    ++at;
  }
  // Every mapped record that starts inside a region is there.
  size_t starting_inside = 0;
  for (const std::string& rec : whole.got.records) {
    const int32_t ref = field_i32(rec, 4), pos = field_i32(rec, 8) + 1;
    // The four bytes at 16 hold the number of CIGAR operations in the lower half and the flag in
    // the upper half. The stored position counts from 0, hence the 1 added above to compare it
    // with the regions.
    const uint16_t flag = uint16_t(field_i32(rec, 16) >> 16);
    if (flag & 4) continue;
    // The two chr1 regions overlap, so together they are the single range 1000 to 1800.
    const bool inside =
        (ref == 0 && pos >= 1000 && pos <= 1800) || (ref == 1 && pos >= 500 && pos <= 900);
    if (!inside) continue;
    ++starting_inside;
    EXPECT_NE(std::find(some.got.records.begin(), some.got.records.end(), rec),
              some.got.records.end());
  }
  // Without one such record the loop above would have checked nothing and passed.
  EXPECT_GT(starting_inside, 0u);
  // Without the index every record is decoded, though a .crai lies beside
  // the file: only the one given is read.
  options.index.clear();
  EXPECT_EQ(read_source(options).got.records.size(), whole.got.records.size());

  // A .crai that lacks the rows of the second reference: required, the open
  // fails on it; otherwise a warning, and every record decoded.
  const std::string partial = path + ".partial.crai";
  // The first column of a .crai row is the number of the reference sequence, so keeping 0 leaves
  // the rows of chr1 only.
  ASSERT_TRUE(run("zcat " + path + ".crai | awk '$1 == 0' | gzip > " + partial));
  options.index = partial;
  options.index_required = true;
  const source_run refused = read_source(options);
  EXPECT_FALSE(refused.opened);
  EXPECT_EQ(refused.status.failure, "Unusable CRAM index");
  EXPECT_EQ(refused.status.failure_path, partial);
  EXPECT_NE(joined(refused.status.diagnostics()).find("has no row"), std::string::npos)
      << joined(refused.status.diagnostics());
  options.index_required = false;
  const source_run warned = read_source(options);
  EXPECT_EQ(warned.got.records.size(), whole.got.records.size());
  // Exactly one warning, so the fallback is reported once even though the source reads with
  // several threads.
  ASSERT_EQ(warned.status.warnings().size(), 1u);
  EXPECT_NE(warned.status.warnings()[0].find("CRAM index '" + partial + "' not used: "),
            std::string::npos) << warned.status.warnings()[0];
}

}  // namespace
