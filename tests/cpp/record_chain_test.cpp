// Record starts found by the inflating threads: whatever the threads guess,
// the stitched starts are those of the plain walk from the front.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "bam_fixture.h"
#include "reader/records/little_endian.h"
#include "reader/bgzf/record_chain.h"

namespace {

constexpr uint32_t n_ref = 2;

// Every start s with s + 4 <= end, by the plain rule, and where it stops.
std::vector<uint64_t> plain_starts(const fixture::bytes& buffer, uint64_t& after) {
  std::vector<uint64_t> starts;
  uint64_t at = 0;
  while (at + 4 <= buffer.size()) {
    starts.push_back(at);
    at += 4 + uint64_t(load_u32(buffer.data() + at));
  }
  after = at;
  return starts;
}

// A record whose tag bytes hold `decoys` whole records, which read like
// records to anyone who starts looking inside it. With `tail`, a few bytes
// follow them, so that a walk through the decoys misses the true next record.
fixture::record with_decoys(std::mt19937& rng, int decoys, bool tail = false) {
  fixture::record r;
  r.name = "host" + std::to_string(rng() % 1000);
  r.seq.assign(5 + rng() % 200, 'C');
  r.cigar = {{'M', uint32_t(r.seq.size())}};
  fixture::bytes inner;
  for (int d = 0; d < decoys; ++d) {
    fixture::record decoy;
    decoy.name = "decoy";
    decoy.seq.assign(1 + rng() % 30, 'G');
    inner += fixture::encode(decoy);
  }
  if (tail) inner.append(1 + rng() % 7, char(rng()));
  r.tags = "XBBC";
  fixture::put_u32(r.tags, uint32_t(inner.size()));
  r.tags += inner;
  return r;
}

fixture::bytes random_records(std::mt19937& rng, int n) {
  fixture::bytes buffer;
  for (int i = 0; i < n; ++i) {
    if (rng() % 3 == 0) {
      buffer += fixture::encode(with_decoys(rng, 1 + int(rng() % 6), rng() % 2 == 0));
    } else {
      fixture::record r;
      r.name = "r" + std::to_string(i);
      r.seq.assign(rng() % 400, 'A');  // up to a few times larger than a small run
      r.cigar = {{'M', uint32_t(r.seq.size())}};
      buffer += fixture::encode(r);
    }
  }
  return buffer;
}

// Chains as the inflating threads build them: the buffer cut at `cuts`, each
// region walked in steps of a few bytes, as its blocks are inflated.
std::vector<record_chain> chains_over(const fixture::bytes& buffer, std::vector<uint64_t> cuts,
                                      std::mt19937& rng) {
  cuts.insert(cuts.begin(), 0);
  cuts.push_back(buffer.size());
  std::vector<record_chain> chains(cuts.size() - 1);
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    if (i == 0)
      chains[i].begin_known(0, cuts[1]);
    else
      chains[i].begin_search(cuts[i], cuts[i + 1]);
    for (uint64_t written = cuts[i]; written < cuts[i + 1];) {
      written = std::min<uint64_t>(cuts[i + 1], written + 1 + rng() % 97);
      chains[i].advance(buffer.data(), written, n_ref);
    }
  }
  return chains;
}

TEST(RecordChain, StitchedStartsEqualThePlainWalkWhateverTheCuts) {
  std::mt19937 rng(20261221);
  for (int trial = 0; trial < 300; ++trial) {
    fixture::bytes buffer = random_records(rng, 1 + int(rng() % 60));
    // An incomplete record at the end, as in a pass that stops mid-record.
    if (trial % 2) buffer += fixture::encode(with_decoys(rng, 3)).substr(0, 1 + rng() % 40);
    uint64_t plain_after = 0;
    std::vector<uint64_t> expected = plain_starts(buffer, plain_after);

    std::vector<uint64_t> cuts;
    size_t n_cuts = rng() % 9;
    for (size_t k = 0; k < n_cuts; ++k) cuts.push_back(rng() % (buffer.size() + 1));
    if (trial % 5 == 0) cuts.assign(3, buffer.size() / 2);  // empty regions
    std::sort(cuts.begin(), cuts.end());

    std::vector<record_chain> chains = chains_over(buffer, cuts, rng);
    std::vector<uint64_t> starts;
    uint64_t after = stitch_record_starts(buffer.data(), 0, buffer.size(), chains, starts);
    ASSERT_EQ(starts, expected) << "trial " << trial;
    EXPECT_EQ(after, plain_after) << "trial " << trial;
  }
}

// Stitched a chain at a time, as the runs of a pass finish, the starts are
// the same, and no step reads a byte past the chain taken last: those bytes
// are garbage here until their chain is taken.
TEST(RecordChain, StitchingChainByChainReadsOnlyTheRegionsTaken) {
  std::mt19937 rng(2718);
  for (int trial = 0; trial < 200; ++trial) {
    fixture::bytes buffer = random_records(rng, 1 + int(rng() % 60));
    if (trial % 2) buffer += fixture::encode(with_decoys(rng, 3)).substr(0, 1 + rng() % 40);
    uint64_t plain_after = 0;
    const std::vector<uint64_t> expected = plain_starts(buffer, plain_after);
    std::vector<uint64_t> cuts;
    for (size_t k = 0, n = rng() % 12; k < n; ++k) cuts.push_back(rng() % (buffer.size() + 1));
    std::sort(cuts.begin(), cuts.end());
    const std::vector<record_chain> chains = chains_over(buffer, cuts, rng);

    fixture::bytes partial(buffer.size(), char(0xff));
    std::vector<uint64_t> starts;
    record_stitch stitch;
    stitch.begin(0, buffer.size(), starts);
    uint64_t written = 0;
    for (const record_chain& chain : chains) {
      std::copy(buffer.begin() + std::ptrdiff_t(written),
                buffer.begin() + std::ptrdiff_t(chain.region_end),
                partial.begin() + std::ptrdiff_t(written));
      written = chain.region_end;
      stitch.take(partial.data(), chain);
      ASSERT_LE(starts.size(), expected.size());
      EXPECT_TRUE(std::equal(starts.begin(), starts.end(), expected.begin())) << "trial " << trial;
    }
    EXPECT_EQ(stitch.finish(partial.data()), plain_after);
    EXPECT_EQ(starts, expected) << "trial " << trial;
  }
}

TEST(RecordChain, NoChainsMeansThePlainWalk) {
  std::mt19937 rng(7);
  fixture::bytes buffer = random_records(rng, 40);
  uint64_t plain_after = 0;
  std::vector<uint64_t> expected = plain_starts(buffer, plain_after);
  std::vector<uint64_t> starts;
  EXPECT_EQ(stitch_record_starts(buffer.data(), 0, buffer.size(), {}, starts), plain_after);
  EXPECT_EQ(starts, expected);
}

// Where the first decoy of a record made by with_decoys begins.
uint64_t first_decoy_offset(const fixture::record& host) {
  return 4 + 32 + host.name.size() + 1 + 4 * host.cigar.size() + (host.seq.size() + 1) / 2 +
         host.seq.size() + 4 + 4;
}

TEST(RecordChain, AChainIsTakenOnlyFromAStartTheTrueWalkReached) {
  std::mt19937 rng(11);
  for (bool misled : {false, true}) {
    // The second region starts at the first decoy of a host record, so its
    // thread walks the decoys. Without a tail the decoys end where the host
    // does and the guess joins the true starts; with a 4-byte tail that
    // reads as block_size 8, the guess lands 8 bytes inside the next record.
    fixture::record host = with_decoys(rng, 6);
    if (misled) {
      uint32_t count = load_u32(host.tags.data() + 4) + 4;
      host.tags.replace(4, 4, reinterpret_cast<const char*>(&count), 4);
      fixture::put_u32(host.tags, 8);
    }
    fixture::bytes buffer = fixture::encode(host) + random_records(rng, 10);
    uint64_t first_decoy = first_decoy_offset(host);
    std::vector<record_chain> chains = chains_over(buffer, {first_decoy}, rng);
    ASSERT_FALSE(chains[1].starts.empty());
    EXPECT_EQ(chains[1].starts.front(), first_decoy);
    uint64_t host_end = fixture::encode(host).size();
    EXPECT_EQ(std::count(chains[1].starts.begin(), chains[1].starts.end(), host_end + 8),
              misled ? 1 : 0);

    uint64_t plain_after = 0;
    std::vector<uint64_t> expected = plain_starts(buffer, plain_after);
    std::vector<uint64_t> starts;
    stitch_record_starts(buffer.data(), 0, buffer.size(), chains, starts);
    EXPECT_EQ(starts, expected) << "misled " << misled;
  }
}

}  // namespace
