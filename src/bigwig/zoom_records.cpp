// Zoom buffers and the exported single steps of zoom construction.
#include <cstdlib>

#include "bigwig/bigwig.h"
#include "bigwig/zoom_internal.h"

namespace bw {

zoom_buffer* new_zoom_buffer(uint32_t capacity) {
  zoom_buffer* b = static_cast<zoom_buffer*>(std::calloc(1, sizeof(zoom_buffer)));
  if (!b) return NULL;
  b->p = std::calloc(capacity, 1);
  if (!b->p) {
    std::free(b);
    return NULL;
  }
  b->m = capacity;
  return b;
}

void release_buffer_chain(zoom_buffer* b) {
  while (b) {
    zoom_buffer* next = b->next;
    std::free(b->p);
    std::free(b);
    b = next;
  }
}

void release_level_buffers(write_state* wb, uint32_t level) {
  if (!wb->first_zoom_buffer || level >= wb->n_zoom_tables) return;
  release_buffer_chain(wb->first_zoom_buffer[level]);
  wb->first_zoom_buffer[level] = NULL;
  wb->last_zoom_buffer[level] = NULL;
}

void release_zoom_buffers(write_state* wb) {
  if (wb->first_zoom_buffer) {
    for (uint32_t k = 0; k < wb->n_zoom_tables; ++k) release_level_buffers(wb, k);
  }
  std::free(wb->first_zoom_buffer);
  std::free(wb->last_zoom_buffer);
  std::free(wb->zoom_buffer_count);
  wb->first_zoom_buffer = NULL;
  wb->last_zoom_buffer = NULL;
  wb->zoom_buffer_count = NULL;
}

}  // namespace bw

uint32_t updateInterval(bigwig_file* /*fp*/, zoom_buffer* buffer, double* sum,
                        double* sum_squared, uint32_t reduction, uint32_t tid, uint32_t start,
                        uint32_t end, float value) {
  return bw::update_interval(buffer, sum, sum_squared, reduction, tid, start, end, value);
}

int addIntervalValue(bigwig_file* /*fp*/, uint64_t* n_buffers, double* sum, double* sum_squared,
                     zoom_buffer* buffer, uint32_t records_per_buffer, uint32_t reduction,
                     uint32_t tid, uint32_t start, uint32_t end, float value) {
  return bw::add_interval_value(n_buffers, sum, sum_squared, buffer, records_per_buffer,
                                reduction, tid, start, end, value);
}

uint32_t overlapsInterval(uint32_t tid1, uint32_t start1, uint32_t end1, uint32_t tid2,
                          uint32_t start2, uint32_t end2) {
  if (tid1 != tid2) return 0;
  uint32_t lo = start1 > start2 ? start1 : start2;
  uint32_t hi = end1 < end2 ? end1 : end2;
  return hi > lo ? hi - lo : 0;
}

