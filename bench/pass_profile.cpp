// Where the reader's threads spend a pass handed on while it inflates: the
// batch loop of scan_records with timers. Prints one line: wall seconds,
// batches, serial seconds between regions, seconds in regions, and the
// threads' seconds inflating, waiting for a slot, reading records and
// waiting at the region's end.
//
//   pass_profile FILE T
//
// Build:
//   g++ -O2 -fopenmp -I src bench/pass_profile.cpp src/call/*.cpp src/reader/*/*.cpp -lhts -lcurl -ldeflate -lz
#include <omp.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include "reader/batches/bam_reader.h"
static double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
int main(int argc, char** argv) {
  unsigned T = unsigned(std::atoi(argv[2]));
  double start = now();
  bam_reader reader;
  if (reader.open(argv[1], T) != 0) return 1;
  double serial = 0, region = 0;
  std::vector<double> inflate(T), wait(T), work(T), tail(T);
  std::vector<uint64_t> counts(T);
  int batches = 0;
  for (;;) {
    double a = now();
    int rc = reader.begin_batch();
    double b = now();
    serial += b - a;
    if (rc != 0) break;
    ++batches;
#pragma omp parallel num_threads(T)
    {
      int me = omp_get_thread_num();
      double t0 = now();
      reader.inflate_batch();
      double t1 = now();
      inflate[me] += t1 - t0;
      for (;;) {
        double w0 = now();
        unsigned s = reader.take_slot();
        double w1 = now();
        wait[me] += w1 - w0;
        if (s >= T) break;
        for (;;) { bam_record v = reader.next_record(s); if (!v.valid()) break; ++counts[me]; }
        work[me] += now() - w1;
      }
      double t2 = now();
#pragma omp barrier
      tail[me] += now() - t2;
    }
    double c = now();
    region += c - b;
    reader.end_batch();
    reader.flush_slot_messages();
    serial += now() - c;
  }
  double total = now() - start;
  double si = 0, sw = 0, sk = 0, st = 0; uint64_t n = 0;
  for (unsigned t = 0; t < T; ++t) { si += inflate[t]; sw += wait[t]; sk += work[t]; st += tail[t]; n += counts[t]; }
  std::printf("T=%u wall %.3f batches %d serial %.3f region %.3f | thread-s: inflate %.2f slot-wait %.2f records %.2f end-wait %.2f of %.2f | %llu\n",
              T, total, batches, serial, region, si, sw, sk, st, region * T, (unsigned long long)n);
}
