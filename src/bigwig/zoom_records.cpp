// Zoom buffers: allocation and release.
#include <cstdlib>

#include "bigwig/bigwig.h"
#include "bigwig/zoom_internal.h"

namespace bw {

// Allocates zeroed record buffers and frees them by chain, by level or for the whole writer.
// Buffers form linked lists, one per level, whose first and last pointers sit in the writer state.
// Released pointers are set to NULL, so a level freed early is passed over when the writer's
// remaining buffers go, and releasing twice does no harm.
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
