// libFuzzer target of the bigWig read path: bytes -> file -> open for
// reading (header, zoom headers, summary, chromosome tree), then the
// intervals of every chromosome, whole and in a window, through the block
// search and the iterator in small batches.
#include <cstdint>
#include <string>

#include "bigwig_read.h"
#include "fuzz_input_file.h"

namespace {

uint64_t sum_intervals(const interval_list* list) {
  uint64_t sum = 0;
  for (uint32_t i = 0; list && i < list->l; ++i) sum += list->start[i] + list->end[i];
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = fuzz::input_path("bigwig");
  if (!fuzz::write_input(path, data, size)) return 0;
  bigwig_file* fp = bwOpenForReading(path.c_str());
  if (fp) {
    uint64_t sum = 0;
    const chrom_list* cl = fp->cl;
    for (int64_t c = 0; cl && c < cl->n_keys && c < 64; ++c) {
      const char* chrom = cl->chrom[c];
      const uint32_t length = cl->len[c];
      interval_list* all = bwGetOverlappingIntervals(fp, chrom, 0, length);
      sum += sum_intervals(all);
      bwDestroyOverlappingIntervals(all);
      interval_list* window = bwGetOverlappingIntervals(fp, chrom, length / 3, length / 2 + 1);
      sum += sum_intervals(window);
      bwDestroyOverlappingIntervals(window);
      interval_iterator* it = bwOverlappingIntervalsIterator(fp, chrom, 0, length, 2);
      for (int batches = 0; it && it->data && batches < 1000; ++batches) {
        sum += sum_intervals(static_cast<const interval_list*>(it->data));
        it = bwIteratorNext(it);
      }
      if (it) bwIteratorDestroy(it);
    }
    (void)sum;
    bwClose(fp);
  }
  return 0;
}
