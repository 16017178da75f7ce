// Two bigWig exports of different files started from two threads of one
// process, against each export alone: prints one line per round,
//   alone_a_s alone_b_s together_s together/longer identical(0/1)
// then the medians. Each export uses T threads; together they use 2 x T.
//
//   bigwig_two_exports A.bam B.bam T OUT_DIR [rounds]
//
// Build (bench_bigwig_writers.R does this):
//   g++ -O2 -fopenmp -I src bench/bigwig_two_exports.cpp src/call/*.cpp src/reader/*/*.cpp \
//       src/coverage/*.cpp src/bigwig/*.cpp src/extract/*.cpp src/regions/*.cpp src/index/*.cpp \
//       -ldeflate -lz -lhts
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "coverage/bigwig_export.h"

namespace {

double export_seconds(const std::string& bam, const std::string& out, int threads) {
  const auto t0 = std::chrono::steady_clock::now();
  scan_request request;
  request.path = bam;
  request.n_threads = threads;
  bigwig_export_options options;
  options.out_path = out;
  call_status status;
  if (!export_coverage_bigwig(request, options, status)) {
    std::fprintf(stderr, "export of %s failed: %s\n", bam.c_str(), status.failure.c_str());
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: bigwig_two_exports A.bam B.bam T OUT_DIR [rounds]\n");
    return 2;
  }
  const std::string a = argv[1], b = argv[2], dir = argv[4];
  const int threads = std::atoi(argv[3]);
  const int rounds = argc > 5 ? std::atoi(argv[5]) : 3;
  std::vector<double> ratios, together_s, longer_s;
  bool all_identical = true;
  for (int r = 0; r < rounds; ++r) {
    const double ta = export_seconds(a, dir + "/alone_a.bw", threads);
    const double tb = export_seconds(b, dir + "/alone_b.bw", threads);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread first([&] { export_seconds(a, dir + "/together_a.bw", threads); });
    std::thread second([&] { export_seconds(b, dir + "/together_b.bw", threads); });
    first.join();
    second.join();
    const double together =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const bool identical = contents(dir + "/alone_a.bw") == contents(dir + "/together_a.bw") &&
                           contents(dir + "/alone_b.bw") == contents(dir + "/together_b.bw");
    all_identical = all_identical && identical;
    const double longer = std::max(ta, tb);
    std::printf("%.3f %.3f %.3f %.3f %d\n", ta, tb, together, together / longer, identical);
    ratios.push_back(together / longer);
    together_s.push_back(together);
    longer_s.push_back(longer);
  }
  std::printf("median: longer alone %.3f s, together %.3f s, ratio %.3f, identical %s\n",
              median(longer_s), median(together_s), median(ratios), all_identical ? "yes" : "no");
  for (const char* name : {"alone_a.bw", "alone_b.bw", "together_a.bw", "together_b.bw"})
    std::remove((dir + "/" + name).c_str());
  return all_identical ? 0 : 1;
}
