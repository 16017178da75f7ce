// The choice between the index and the whole file, and what the engines
// read after it: regions without records read nothing through the index
// and still count what the whole file counts; regions over most of the file
// are left to the full scan; an index that cannot be trusted fails a call
// that requires it and only warns otherwise.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bam_fixture.h"
#include "counting/read_counts.h"
#include "index/read_plan.h"

namespace {

// The shell returns a nonzero status when the command does not exist, so a missing samtools skips
// the tests instead of failing them.
bool have_samtools() { return std::system("samtools --version > /dev/null 2>&1") == 0; }

// Sorted reads on chrA and chrC; chrB has none.
std::string sorted_bam(const std::string& name) {
  std::string stream = fixture::header({{"chrA", 200000}, {"chrB", 50000}, {"chrC", 90000}},
                                       "@HD\tVN:1.6\tSO:coordinate\n");
  int n = 0;
  // Reference ids 0 and 2 get 20000 reads each, starting at 0, 4, ... 79996; id 1, chrB, stays
  // empty but is still in the header.
  for (int32_t ref : {0, 2})
    for (int32_t pos = 0; pos < 80000; pos += 4) {
      fixture::record r;
      r.name = "r" + std::to_string(n++);
      r.ref_id = ref;
      r.pos = pos;
      stream += fixture::encode(r);
    }
  return fixture::bam_file(name, stream, 3000);
}

region_request regions_of(const std::vector<std::string>& names, const std::vector<int>& starts,
                          const std::vector<int>& ends) {
  region_request request;
  request.seqnames = names;
  request.starts = starts;
  request.ends = ends;
  // One flag per region, all 0, so no region counts as missing. `starts` and `ends` must be as
  // long as `names`.
  request.missing.assign(names.size(), 0);
  request.seqname_missing.assign(names.size(), 0);
  return request;
}

// Gives the sum over all regions' counts. A failed call is reported with its cause, and the test
// goes on.
uint64_t counted(scan_request request, const region_request& regions) {
  count_options options;
  options.regions = regions;
  call_status status;
  read_counts counts;
  EXPECT_TRUE(count_reads(request, options, status, counts)) << status.failure;
  uint64_t total = 0;
  for (uint64_t c : counts.counts) total += c;
  return total;
}

// Makes the BAM file and its index for one test and removes both when it goes out of scope. It
// runs samtools, so each test calls have_samtools first.
struct indexed {
  std::string bam, bai;
  indexed() {
    bam = sorted_bam("read_plan");
    bai = bam + ".bai";
    // A constructor cannot use ASSERT_, which returns from the function on failure.
    EXPECT_EQ(std::system(("samtools index " + bam + " " + bai).c_str()), 0);
  }
  ~indexed() {
    std::remove(bam.c_str());
    std::remove(bai.c_str());
  }
};

TEST(ReadPlan, RegionsWithoutRecordsReadNothingAndCountAsTheWholeFile) {
  if (!have_samtools()) GTEST_SKIP() << "samtools is not installed; it makes the index";
  indexed f;
  const std::vector<region_request> cases = {
      regions_of({"chrB"}, {1}, {50000}),                   // a reference without reads
      regions_of({"chrA"}, {150000}, {200000}),             // past the last read
      regions_of({"chrA", "chrC"}, {1000, 79990}, {1200, 90000}),
      regions_of({"chrC"}, {1}, {1}),
  };
  for (const region_request& regions : cases) {
    read_plan plan;
    call_status status;
    ASSERT_TRUE(plan_reading(f.bam, {f.bai, index_use::always}, regions, plan, status));
    EXPECT_TRUE(plan.by_index);
    for (int threads : {1, 4}) {
      scan_request whole{f.bam, threads};
      scan_request by_index = whole;
      use_read_plan(by_index, plan);
      // An empty list of ranges means the whole file to a scan, so the plan must name at least one
      // range even when no record can match; otherwise the counts would agree without the index
      // having been used.
      EXPECT_FALSE(by_index.ranges.empty());
      EXPECT_EQ(counted(by_index, regions), counted(whole, regions)) << regions.seqnames[0];
    }
  }
}

TEST(ReadPlan, TheWholeFileWhenTheIndexWouldReadMostOfIt) {
  if (!have_samtools()) GTEST_SKIP() << "samtools is not installed; it makes the index";
  indexed f;
  read_plan plan;
  call_status status;
  // chrB is left out but has no reads, so these two regions cover every record of the file.
  const region_request everything = regions_of({"chrA", "chrC"}, {1, 1}, {200000, 90000});
  ASSERT_TRUE(plan_reading(f.bam, {f.bai, index_use::when_cheaper}, everything, plan, status));
  EXPECT_FALSE(plan.by_index);
  EXPECT_TRUE(plan.ranges.empty());
  EXPECT_NE(plan.summary.find("reading the whole file is cheaper"), std::string::npos);
  const region_request small = regions_of({"chrA"}, {1000}, {1100});
  // The same plan object is filled again, so the earlier choice must not linger.
  ASSERT_TRUE(plan_reading(f.bam, {f.bai, index_use::when_cheaper}, small, plan, status));
  EXPECT_TRUE(plan.by_index);
  // One status served both calls: leaving the index aside because of cost is not a warning.
  EXPECT_TRUE(status.warnings().empty());
}

TEST(ReadPlan, AnUntrustedIndexFailsWhenRequiredAndWarnsOtherwise) {
  if (!have_samtools()) GTEST_SKIP() << "samtools is not installed; it makes the index";
  indexed f;
  const region_request small = regions_of({"chrA"}, {1000}, {1100});
  // Older than the BAM file.
  struct timeval old_times[2] = {{1000000, 0}, {1000000, 0}};
  // Sets both times of the index to early 1970, far before the BAM file just written; its content
  // is unchanged, so age alone is the reason for the refusal.
  ASSERT_EQ(utimes(f.bai.c_str(), old_times), 0);
  read_plan plan;
  call_status required;
  EXPECT_FALSE(plan_reading(f.bam, {f.bai, index_use::always}, small, plan, required));
  EXPECT_EQ(required.failure, "Unusable BAM index");
  EXPECT_EQ(required.failure_path, f.bai);
  ASSERT_FALSE(required.diagnostics().empty());
  EXPECT_NE(required.diagnostics().back().find("older than the BAM file"), std::string::npos);
  call_status optional;
  EXPECT_TRUE(plan_reading(f.bam, {f.bai, index_use::when_cheaper}, small, plan, optional));
  EXPECT_FALSE(plan.by_index);
  ASSERT_EQ(optional.warnings().size(), 1u);
  EXPECT_NE(optional.warnings()[0].find("reading the whole file instead"), std::string::npos);
  // None at all.
  call_status none;
  // An empty index path stands for no index.
  EXPECT_FALSE(plan_reading(f.bam, {"", index_use::always}, small, plan, none));
  EXPECT_EQ(none.failure, "No BAM index found");
  // With `never`, even the outdated index is no obstacle.
  call_status never;
  EXPECT_TRUE(plan_reading(f.bam, {f.bai, index_use::never}, small, plan, never));
  EXPECT_FALSE(plan.by_index);
}

}  // namespace
