// Writing the zoom levels: per level its block count, its blocks (one per
// buffer of records) and its R-tree, then the zoom headers. In parallel mode
// the buffers are compressed a chunk at a time by the team and written in
// list order, so the bytes are those of one-at-a-time compression.
#include <cstdlib>
#include <vector>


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

// In parallel mode the buffers of a level are compressed by the team a chunk
// at a time, then written one by one: compressed copies of a chunk only are
// held, not of every level at once.
constexpr size_t ZOOM_CHUNK = 256;

struct compressed_chunk {
  std::vector<uint8_t> storage;
  std::vector<uint8_t*> bytes;
  std::vector<uint32_t> lengths;
  std::vector<const uint8_t*> in;
  std::vector<uint32_t> in_lengths;
  size_t next = 0;
  bool used_up() const { return next == bytes.size(); }
};

// The non-empty buffers from `from` on, up to ZOOM_CHUNK of them.
bool compress_chunk(bigwig_file* fp, zoom_buffer* from, compressed_chunk& c) {
  const size_t capacity = compressed_capacity(fp->hdr->buf_size);
  c.in.clear();
  c.in_lengths.clear();
  for (zoom_buffer* b = from; b && c.in.size() < ZOOM_CHUNK; b = b->next) {
    if (!b->l) continue;
    c.in.push_back(static_cast<const uint8_t*>(b->p));
    c.in_lengths.push_back(b->l);
  }
  const size_t n = c.in.size();
  c.storage.resize(n * capacity);
  c.bytes.resize(n);
  c.lengths.resize(n);
  for (size_t i = 0; i < n; ++i) c.bytes[i] = c.storage.data() + i * capacity;
  c.next = 0;
  return bwCompressBlocks(fp, c.bytes.data(), c.lengths.data(), static_cast<int>(capacity),
                          c.in.data(), c.in_lengths.data(), n) == 0;
}

// One level's blocks, each followed by its index entry; compressed here,
// or taken from `early` (compressed by the writer's team, in the same order:
// every block when it is done, else its first ones).
int write_level_blocks(bigwig_file* fp, zoom_buffer* first, const compressed_level* early) {
  write_state* wb = fp->writer;
  const bool parallel = fp->settings.parallel;
  compressed_chunk chunk;
  uint32_t since_check = 0;
  size_t next_early = 0;
  size_t early_at = 0;
  for (zoom_buffer* b = first; b; b = b->next) {
    if (!b->l) continue;
    // Compressing is the long part of writing a level.
    if (++since_check == STOP_CHECK_BLOCKS) {
      since_check = 0;
      if (stop_asked(fp)) return STOPPED;
    }
    const uint8_t* bytes = wb->compress_buffer;
    unsigned long length = wb->compress_size;
    if (early && next_early == early->lengths.size() && early->done) return 1;
    if (early && next_early < early->lengths.size()) {
      bytes = early->bytes.data() + early_at;
      length = early->lengths[next_early++];
      early_at += length;
    } else if (parallel) {
      if (chunk.used_up() && !compress_chunk(fp, b, chunk)) return 1;
      bytes = chunk.bytes[chunk.next];
      length = chunk.lengths[chunk.next];
      ++chunk.next;
    } else if (!compress_block(fp, wb->compress_buffer, &length,
                               static_cast<const uint8_t*>(b->p), b->l)) {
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

int write_level(bigwig_file* fp, uint32_t k) {
  write_state* wb = fp->writer;
  zoom_header_table* z = fp->hdr->zoom_hdrs;
  z->data_offset[k] = bwTell(fp);
  wb->n_blocks = 0;
  wb->fill = SECTION_HEADER_SIZE;
  uint32_t placeholder = 0;
  if (!write_here(fp, &placeholder, 4)) return 1;
  release_leaf_list(wb, true);  // the data leaves went to the data index already
  compressed_level* early = early_blocks(fp, k);
  if (int status = write_level_blocks(fp, wb->first_zoom_buffer[k], early))
    return status == STOPPED ? STOPPED : 2;
  if (early) *early = compressed_level();  // written: its memory goes now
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
  for (uint32_t k = 0; k < n_write; ++k) {
    if (bw::stop_asked(fp)) return bw::STOPPED;
    if (int status = bw::write_level(fp, k)) return status;
  }
  for (uint32_t k = n_write; k < n; ++k) bw::release_level_buffers(wb, k);
  if (bw::write_zoom_headers(fp, n_write)) return 6;
  fp->hdr->n_levels = static_cast<uint16_t>(n_write);
  return 0;
}
