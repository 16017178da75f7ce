// Writing the zoom levels: per level its block count, its blocks (one per
// buffer of records) and its R-tree, then the zoom headers. In parallel mode
// the buffers of all levels are compressed at once before anything is
// written, so the bytes are those of one-at-a-time compression.
#include <cstdlib>

#include <zlib.h>

#include "bigwig/bigwig.h"
#include "bigwig/zoom_internal.h"

namespace bw {
namespace {

// The levels to write: they end at the first level that used as many buffers
// as the one before it (it would summarise no better) or has no record.
uint32_t levels_to_write(const write_state* wb, uint32_t n_levels) {
  uint32_t k = 0;
  for (; k < n_levels; ++k) {
    if (k > 0 && wb->zoom_buffer_count[k] == wb->zoom_buffer_count[k - 1]) break;
    if (!wb->first_zoom_buffer[k] || wb->first_zoom_buffer[k]->l == 0) break;
  }
  return k;
}

// Compressed bytes of every buffer of the levels to write, in level and
// list order.
struct compressed_buffers {
  uint8_t* storage = nullptr;
  uint8_t** bytes = nullptr;
  uint32_t* lengths = nullptr;
  uint64_t next = 0;
  ~compressed_buffers() {
    std::free(storage);
    std::free(bytes);
    std::free(lengths);
  }
};

bool compress_all_levels(bigwig_file* fp, uint32_t n_write, compressed_buffers& out) {
  write_state* wb = fp->writer;
  uint64_t n = 0;
  for (uint32_t k = 0; k < n_write; ++k) {
    for (zoom_buffer* b = wb->first_zoom_buffer[k]; b; b = b->next) n += b->l ? 1 : 0;
  }
  if (n == 0) return true;
  const size_t capacity = compressBound(fp->hdr->buf_size);
  const uint8_t** in = static_cast<const uint8_t**>(std::malloc(n * sizeof(uint8_t*)));
  uint32_t* in_len = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
  out.storage = static_cast<uint8_t*>(std::malloc(n * capacity));
  out.bytes = static_cast<uint8_t**>(std::malloc(n * sizeof(uint8_t*)));
  out.lengths = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
  bool ok = in && in_len && out.storage && out.bytes && out.lengths;
  if (ok) {
    uint64_t i = 0;
    for (uint32_t k = 0; k < n_write; ++k) {
      for (zoom_buffer* b = wb->first_zoom_buffer[k]; b; b = b->next) {
        if (!b->l) continue;
        in[i] = static_cast<const uint8_t*>(b->p);
        in_len[i] = b->l;
        out.bytes[i] = out.storage + i * capacity;
        ++i;
      }
    }
    ok = bwCompressBlocks(fp, out.bytes, out.lengths, static_cast<int>(capacity), in, in_len,
                          n) == 0;
  }
  std::free(in);
  std::free(in_len);
  return ok;
}

// One level's blocks, each followed by its index entry: the bytes come from
// `ready` when the buffers were compressed beforehand.
int write_level_blocks(bigwig_file* fp, zoom_buffer* first, compressed_buffers* ready) {
  write_state* wb = fp->writer;
  uint32_t since_check = 0;
  for (zoom_buffer* b = first; b; b = b->next) {
    if (!b->l) continue;
    // Compressing here is the long part when nothing was compressed before.
    if (!ready && ++since_check == STOP_CHECK_BLOCKS) {
      since_check = 0;
      if (stop_asked(fp)) return STOPPED;
    }
    const uint8_t* bytes = wb->compress_buffer;
    unsigned long length = wb->compress_size;
    if (ready) {
      bytes = ready->bytes[ready->next];
      length = ready->lengths[ready->next];
      ++ready->next;
    } else if (compress_block(fp, wb->compress_buffer, &length,
                              static_cast<const uint8_t*>(b->p), b->l) != Z_OK) {
      return 1;
    }
    uint64_t offset = bwTell(fp);
    if (!write_here(fp, bytes, length)) return 1;
    const zoom_record* head = records(b);
    const zoom_record* tail = last_record(b);
    if (add_index_entry(fp, head->tid, tail->tid, head->start, tail->end, offset, length)) {
      return 1;
    }
    wb->n_blocks += 1;
  }
  return 0;
}

int write_level(bigwig_file* fp, uint32_t k, compressed_buffers* ready) {
  write_state* wb = fp->writer;
  zoom_header_table* z = fp->hdr->zoom_hdrs;
  z->data_offset[k] = bwTell(fp);
  wb->n_blocks = 0;
  wb->fill = SECTION_HEADER_SIZE;
  uint32_t placeholder = 0;
  if (!write_here(fp, &placeholder, 4)) return 1;
  release_leaf_list(wb, true);  // the data leaves went to the data index already
  if (int status = write_level_blocks(fp, wb->first_zoom_buffer[k], ready))
    return status == STOPPED ? STOPPED : 2;
  uint32_t n_blocks = static_cast<uint32_t>(wb->n_blocks);
  if (write_at(fp, &n_blocks, 4, z->data_offset[k])) return 3;
  z->index_offset[k] = bwTell(fp);
  if (!z->idx[k]) {
    z->idx[k] = static_cast<rtree_index*>(std::calloc(1, sizeof(rtree_index)));
    if (!z->idx[k]) return 4;
  }
  if (write_rtree(fp, z->idx[k], wb->n_blocks, fp->hdr->buf_size / ZOOM_RECORD_SIZE)) return 5;
  release_level_buffers(wb, k);
  return 0;
}

int write_zoom_headers(bigwig_file* fp, uint32_t n_written) {
  zoom_header_table* z = fp->hdr->zoom_hdrs;
  uint64_t end = bwTell(fp);
  if (bwSetPos(fp, OFFSET_ZOOM_HEADERS)) return 1;
  for (uint32_t k = 0; k < n_written; ++k) {
    uint8_t slot[ZOOM_HEADER_SIZE] = {0};
    put_u32(slot, z->level[k]);
    put_u64(slot + 8, z->data_offset[k]);
    put_u64(slot + 16, z->index_offset[k]);
    if (!write_here(fp, slot, sizeof slot)) return 1;
  }
  uint16_t count = static_cast<uint16_t>(n_written);
  if (bwSetPos(fp, OFFSET_ZOOM_COUNT) || !write_here(fp, &count, 2)) return 1;
  return bwSetPos(fp, end) ? 1 : 0;
}

}  // namespace
}  // namespace bw

int writeZoomLevels(bigwig_file* fp) {
  write_state* wb = fp->writer;
  const uint32_t n = fp->hdr->n_levels;
  const uint32_t n_write = bw::levels_to_write(wb, n);
  bw::compressed_buffers ready;
  if (fp->settings.parallel && !bw::compress_all_levels(fp, n_write, ready)) return 1;
  if (bw::stop_asked(fp)) return bw::STOPPED;
  for (uint32_t k = 0; k < n_write; ++k) {
    if (bw::stop_asked(fp)) return bw::STOPPED;
    if (int status = bw::write_level(fp, k, fp->settings.parallel ? &ready : nullptr)) return status;
  }
  for (uint32_t k = n_write; k < n; ++k) bw::release_level_buffers(wb, k);
  if (bw::write_zoom_headers(fp, n_write)) return 6;
  fp->hdr->n_levels = static_cast<uint16_t>(n_write);
  return 0;
}
