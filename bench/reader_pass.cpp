// The reader's pass on its own, with its sizes as arguments, for tuning them
// without rebuilding the package: opens FILE with T threads, runs the batch
// loop with the MAPQ routine's per-record work (a per-slot tally of mapped
// records by MAPQ), and prints one line:
//   wall_s cpu_s peak_rss_kb records
//
//   reader_pass FILE T [quantum_kib] [read_slices] [fill_passes]
//
// Build (bench_reader.R does this):
//   g++ -O2 -fopenmp -I src bench/reader_pass.cpp src/call/*.cpp src/reader/*/*.cpp -lhts -lcurl -ldeflate -lz
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "reader/batches/bam_reader.h"
#include "reader/batches/record_scan.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: reader_pass FILE T [quantum_kib] [read_slices] [fill_passes]\n");
    return 2;
  }
  const unsigned threads = unsigned(std::atoi(argv[2]));
  auto start = std::chrono::steady_clock::now();
  bam_reader reader;
  if (argc > 3) reader.pass_quantum = uint64_t(std::atoll(argv[3])) << 10;
  if (argc > 4) reader.read_slices = uint32_t(std::atoi(argv[4]));
  if (argc > 5) reader.fill_passes = uint32_t(std::atoi(argv[5]));
  if (reader.open(argv[1], threads) != 0) return 1;
  struct alignas(64) tally {
    uint64_t counts[256] = {0};
  };
  std::vector<tally> slots(reader.slot_count());
  std::vector<uint64_t> total(256, 0);
  scan_result r = scan_records(
      reader,
      [&](unsigned slot, bam_record& view) {
        if (!(view.core->flag & 4)) ++slots[slot].counts[view.core->mapq];
      },
      [&] {
        for (tally& t : slots)
          for (int q = 0; q < 256; ++q) total[q] += t.counts[q], t.counts[q] = 0;
      });
  reader.close();
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  double cpu = u.ru_utime.tv_sec + u.ru_utime.tv_usec * 1e-6 + u.ru_stime.tv_sec +
               u.ru_stime.tv_usec * 1e-6;
  uint64_t records = 0;
  for (uint64_t c : total) records += c;
  std::printf("%.3f %.3f %ld %llu\n", wall, cpu, u.ru_maxrss, (unsigned long long)records);
  return r == scan_result::finished ? 0 : 1;
}
