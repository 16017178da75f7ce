// bedGraph intervals packed into sections of one chromosome each; a full or
// finished section becomes one zlib data block with one index entry.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"

namespace bw {

namespace {

uint32_t item_size_of(uint8_t type) {
  switch (type) {
    case 1: return BEDGRAPH_ITEM_SIZE;
    case 2: return SPAN_ITEM_SIZE;
    case 3: return STEP_ITEM_SIZE;
    default: return 0;
  }
}

void fill_section_header(write_state* wb, uint32_t item_size) {
  uint8_t* h = wb->section_buffer;
  put_u32(h, wb->tid);
  put_u32(h + 4, wb->start);
  put_u32(h + 8, wb->end);
  put_u32(h + 12, wb->step);
  put_u32(h + 16, wb->span);
  h[20] = wb->type;
  h[21] = 0;
  put_u16(h + 22, static_cast<uint16_t>((wb->fill - SECTION_HEADER_SIZE) / item_size));
}

int write_block_and_index(bigwig_file* fp, const uint8_t* bytes, uint32_t length) {
  write_state* wb = fp->writer;
  if (!write_here(fp, bytes, length)) return 10;
  uint64_t offset = bwTell(fp) - length;
  if (add_index_entry(fp, wb->tid, wb->tid, wb->start, wb->end, offset, length)) return 11;
  wb->n_blocks += 1;
  wb->fill = SECTION_HEADER_SIZE;
  return 0;
}

// Writes items [first, last) into the open section, which has room for them,
// and adds them to the summary. The totals are kept in locals meanwhile: the
// section buffer is bytes, which the compiler must assume alias everything.
void put_bedgraph_items(bigwig_file* fp, const uint32_t* start, const uint32_t* end,
                        const float* values, uint32_t first, uint32_t last) {
  write_state* wb = fp->writer;
  bigwig_header* hdr = fp->hdr;
  uint8_t* p = wb->section_buffer + wb->fill;
  double min = hdr->min_val, max = hdr->max_val, sum = hdr->sum_data, squares = hdr->sum_squared;
  uint64_t bases = hdr->n_bases_covered, widths = wb->width_sum;
  for (uint32_t i = first; i < last; ++i, p += BEDGRAPH_ITEM_SIZE) {
    const float value = values[i];
    put_u32(p, start[i]);
    put_u32(p + 4, end[i]);
    put_f32(p + 8, value);
    // The same steps as update_summary_stats, in the same order.
    const uint32_t width = end[i] - start[i];
    const double v = value;
    if (v < min) min = v;
    if (v > max) max = v;
    bases += width;
    sum += static_cast<double>(static_cast<float>(width) * value);
    squares += static_cast<double>(width) * v * v;
    widths += width;
  }
  hdr->min_val = min;
  hdr->max_val = max;
  hdr->sum_data = sum;
  hdr->sum_squared = squares;
  hdr->n_bases_covered = bases;
  wb->width_sum = widths;
  wb->n_entries += last - first;
  wb->fill += BEDGRAPH_ITEM_SIZE * (last - first);
}

uint32_t items_with_room(const bigwig_file* fp) {
  return (fp->hdr->buf_size - fp->writer->fill) / BEDGRAPH_ITEM_SIZE;
}

inline bool same_name(const char* a, const char* b) { return a == b || std::strcmp(a, b) == 0; }

}  // namespace

int flush_section(bigwig_file* fp) {
  write_state* wb = fp->writer;
  // A section without items is not written: it would only add an empty block.
  if (wb->fill <= SECTION_HEADER_SIZE || wb->type == 0) return 0;
  uint32_t item_size = item_size_of(wb->type);
  if (item_size == 0) return 7;
  fill_section_header(wb, item_size);

  if (wb->compress_size == 0) return write_block_and_index(fp, wb->section_buffer, wb->fill);
  if (fp->settings.parallel) return enqueue_section(fp);

  unsigned long length = wb->compress_size;
  if (!compress_block(fp, wb->compress_buffer, &length, wb->section_buffer, wb->fill)) {
    return 9;
  }
  return write_block_and_index(fp, wb->compress_buffer, static_cast<uint32_t>(length));
}

}  // namespace bw

int bwAddIntervals(bigwig_file* fp, const char* const* chrom, const uint32_t* start,
                   const uint32_t* end, const float* values, uint32_t n) {
  if (n == 0) return 0;
  if (!fp || !fp->is_write) return 1;
  write_state* wb = fp->writer;
  if (!wb || !fp->hdr || !wb->section_buffer) return 2;
  const uint32_t capacity = fp->hdr->buf_size;

  if (wb->type != 1 && bw::flush_section(fp)) return 3;
  if (capacity < wb->fill + 36 && bw::flush_section(fp)) return 4;

  uint32_t tid = bwGetTid(fp, chrom[0]);
  if (tid == UINT32_MAX) return 5;
  if (tid != wb->tid) {
    if (bw::flush_section(fp)) return 4;
    wb->tid = tid;
    wb->start = start[0];
    wb->end = end[0];
  }
  wb->type = 1;
  if (wb->fill == bw::SECTION_HEADER_SIZE) {
    wb->span = 0;
    wb->step = 0;
    wb->start = start[0];
  }

  // Stretches of items that share the section's name and fit in it; the
  // section closes where the name changes or the buffer is full.
  const char* section_name = chrom[0];
  for (uint32_t i = 0;;) {
    const uint32_t limit = std::min<uint64_t>(n, uint64_t(i) + bw::items_with_room(fp));
    uint32_t j = i + 1;
    while (j < limit && bw::same_name(chrom[j], section_name)) ++j;
    bw::put_bedgraph_items(fp, start, end, values, i, j);
    if (j == n) break;
    wb->end = end[j - 1];
    if (bw::flush_section(fp)) return 14;
    if (!bw::same_name(chrom[j], section_name)) {
      tid = bwGetTid(fp, chrom[j]);
      if (tid == UINT32_MAX) return 10;
      wb->tid = tid;
      section_name = chrom[j];
    }
    wb->start = start[j];
    i = j;
  }
  wb->end = end[n - 1];
  return 0;
}

int bwAppendIntervals(bigwig_file* fp, const uint32_t* start, const uint32_t* end,
                      const float* values, uint32_t n) {
  if (n == 0) return 0;
  if (!fp || !fp->is_write) return 1;
  write_state* wb = fp->writer;
  if (!wb || !fp->hdr || !wb->section_buffer) return 2;
  if (wb->type != 1) return 3;
  const uint32_t capacity = fp->hdr->buf_size;
  if (wb->fill == bw::SECTION_HEADER_SIZE) wb->start = start[0];

  for (uint32_t i = 0; i < n;) {
    if (capacity < wb->fill + bw::BEDGRAPH_ITEM_SIZE) {
      if (i > 0) wb->end = end[i - 1];
      if (bw::flush_section(fp)) return 14;
      wb->start = start[i];
    }
    const uint32_t j = std::min<uint64_t>(n, uint64_t(i) + bw::items_with_room(fp));
    bw::put_bedgraph_items(fp, start, end, values, i, j);
    i = j;
  }
  wb->end = end[n - 1];
  return 0;
}

