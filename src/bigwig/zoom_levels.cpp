// Zoom levels: summaries of the data at coarser resolutions. Records are
// built from the handed-over coverage runs or from the intervals read back
// out of the file, kept in 32 KiB buffers, and each buffer becomes one block.
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"

namespace bw {
namespace {

// Picks a series of reductions, folds value intervals into summary records for each one, and
// writes the resulting levels with their indexes and headers. makeZoomLevels must come first,
// since it sets up the header tables and an empty buffer per level; constructZoomLevels then fills
// the buffers and writeZoomLevels stores and releases them. The steps share the zoom tables in the
// file header and the buffer lists in the writer, both indexed by level. Every interval goes
// through addIntervalValue, which calls updateInterval until the interval is used up.
constexpr uint64_t MAX_REDUCTION = 0x3FFFFFFFu;
constexpr uint32_t MIN_REDUCTION = 10;
constexpr uint32_t READ_BACK_BATCH = 100000;
constexpr uint32_t MAX_LEVELS = 32;

zoom_record* records(zoom_buffer* b) { return static_cast<zoom_record*>(b->p); }

// The field l counts bytes in use, so dividing by the record size and subtracting one gives the
// last index. An empty buffer gives NULL, which callers test for.
zoom_record* last_record(zoom_buffer* b) {
  return b->l ? records(b) + (b->l / ZOOM_RECORD_SIZE - 1) : NULL;
}

// The capacity is in bytes. Zeroed memory gives a buffer with no bytes in use and no successor,
// and a failed second allocation frees the first.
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
    // The link must be read before the node that holds it is freed.
    zoom_buffer* next = b->next;
    std::free(b->p);
    std::free(b);
    b = next;
  }
}

// Sums run in double and are narrowed to float once, when a record is finished, so narrowing
// errors do not build up. The totals restart even if the buffer has no record.
void close_record(zoom_buffer* b, double* sum, double* sum_squared) {
  if (zoom_record* r = last_record(b)) {
    r->sum = static_cast<float>(*sum);
    r->sum_squared = static_cast<float>(*sum_squared);
  }
  *sum = 0;
  *sum_squared = 0;
}

// Gives 0 when there are no chromosomes, which makes makeZoomLevels choose no levels.
uint32_t longest_chromosome(const chrom_list* cl) {
  uint32_t longest = 0;
  for (int64_t i = 0; i < cl->n_keys; ++i) {
    if (cl->len[i] > longest) longest = cl->len[i];
  }
  return longest;
}

// Entry k of the two sum arrays belongs to the still open last record of level k.
// constructZoomLevels allocates and frees them.
struct zoom_builder {
  bigwig_file* fp;
  uint32_t n_levels;
  double* sums;
  double* sums_squared;
};

// Only a level's last record can be extended, so intervals have to arrive in ascending order,
// chromosome by chromosome.
int add_to_every_level(zoom_builder& z, uint32_t tid, uint32_t start, uint32_t end,
                       float value) {
  write_state* wb = z.fp->writer;
  const uint32_t* reductions = z.fp->hdr->zoom_hdrs->level;
  const uint32_t per_buffer = z.fp->hdr->buf_size / ZOOM_RECORD_SIZE;
  for (uint32_t k = 0; k < z.n_levels; ++k) {
    // A long interval may chain several new buffers behind the current one. The loop after this
    // call moves the level's last pointer to the end of the chain; otherwise the next interval
    // would go to a buffer that is already full.
    if (addIntervalValue(z.fp, &wb->zoom_buffer_count[k], &z.sums[k], &z.sums_squared[k],
                         wb->last_zoom_buffer[k], per_buffer, reductions[k], tid, start, end,
                         value)) {
      return 1;
    }
    while (wb->last_zoom_buffer[k]->next) wb->last_zoom_buffer[k] = wb->last_zoom_buffer[k]->next;
  }
  return 0;
}

// Runs carry lengths, not positions, so each start is the sum of the lengths before it. Runs with
// values of 0 or less add nothing but still move the position: lengths 5, 3, 4 with values 2, 0, 1
// give the intervals 0-5 and 8-12.
int add_runs(zoom_builder& z, uint32_t tid, const run_tables& runs) {
  const int32_t* values = runs.values[tid];
  const int32_t* lengths = runs.lengths[tid];
  uint32_t pos = 0;
  for (int32_t j = 0; j < runs.counts[tid]; ++j) {
    uint32_t next = pos + static_cast<uint32_t>(lengths[j]);
    if (values[j] > 0 && add_to_every_level(z, tid, pos, next, static_cast<float>(values[j]))) {
      return 1;
    }
    pos = next;
  }
  return 0;
}

// The iterator is owned here and must be destroyed on a failed add as well as at the end, which is
// marked by a null data pointer.
int add_read_back_intervals(zoom_builder& z, uint32_t tid) {
  const chrom_list* cl = z.fp->cl;
  interval_iterator* it =
      bwOverlappingIntervalsIterator(z.fp, cl->chrom[tid], 0, cl->len[tid], READ_BACK_BATCH);
  if (!it) return 1;
  while (it->data) {
    const interval_list* list = static_cast<const interval_list*>(it->data);
    for (uint32_t i = 0; i < list->l; ++i) {
      if (add_to_every_level(z, tid, list->start[i], list->end[i], list->value[i])) {
        bwIteratorDestroy(it);
        return 1;
      }
    }
    it = bwIteratorNext(it);
    if (!it) return 1;  // the iterator destroyed itself on a decoding error
  }
  bwIteratorDestroy(it);
  return 0;
}

// Compresses and writes one level's buffers, each followed by its index entry.
int write_level_blocks(bigwig_file* fp, zoom_buffer* first) {
  write_state* wb = fp->writer;
  uint64_t n = 0;
  // Counting first sizes the arrays exactly. The fill loop below must skip empty buffers by the
  // same test, or its index would not match n.
  for (zoom_buffer* b = first; b; b = b->next) n += b->l ? 1 : 0;
  if (n == 0) return 0;
  const uint8_t** buffers = static_cast<const uint8_t**>(std::malloc(n * sizeof(uint8_t*)));
  uint32_t* lengths = static_cast<uint32_t*>(std::malloc(n * sizeof(uint32_t)));
  // One allocation serves four arrays of n entries each: start ids, end ids, starts and ends.
  uint32_t* bounds = static_cast<uint32_t*>(std::malloc(4 * n * sizeof(uint32_t)));
  int status = 1;
  if (buffers && lengths && bounds) {
    uint32_t* start_ids = bounds;
    uint32_t* end_ids = bounds + n;
    uint32_t* starts = bounds + 2 * n;
    uint32_t* ends = bounds + 3 * n;
    uint64_t i = 0;
    for (zoom_buffer* b = first; b; b = b->next) {
      if (!b->l) continue;
      // Records are in order, so the first and last ones bound the whole block. A buffer can span
      // chromosomes, hence separate ids for its start and end.
      const zoom_record* head = records(b);
      const zoom_record* tail = last_record(b);
      buffers[i] = static_cast<const uint8_t*>(b->p);
      lengths[i] = b->l;
      start_ids[i] = head->tid;
      starts[i] = head->start;
      end_ids[i] = tail->tid;
      ends[i] = tail->end;
      ++i;
    }
    if (bwsParallel) {
      status = compress_and_write_blocks(fp, buffers, lengths, start_ids, end_ids, starts,
                                         ends, n);
    } else {
      status = 0;
      for (i = 0; i < n && status == 0; ++i) {
        // compress2 reads this as the room available and overwrites it with the compressed size,
        // so it has to be reset for every block.
        uLongf length = wb->compress_size;
        if (compress2(wb->compress_buffer, &length, buffers[i], lengths[i],
                      bwCompressLevel) != Z_OK ||
            !write_here(fp, wb->compress_buffer, length)) {
          status = 1;
          break;
        }
        // The position is already past the block, so its length is taken off: at 1000 after
        // writing 200 bytes, the block began at 800.
        uint64_t offset = bwTell(fp) - length;
        if (add_index_entry(fp, start_ids[i], end_ids[i], starts[i], ends[i], offset, length)) {
          status = 1;
          break;
        }
        wb->n_blocks += 1;
      }
    }
  }
  // The status starts at 1, so a failed allocation arrives here as an error, and freeing a null
  // pointer does nothing.
  std::free(buffers);
  std::free(lengths);
  std::free(bounds);
  return status;
}

// Lays a level out as a four-byte block count, the blocks, then the R-tree. The return values 1 to
// 5 tell which step failed, and writeZoomLevels passes them on.
int write_level(bigwig_file* fp, uint32_t k) {
  write_state* wb = fp->writer;
  zoom_header_table* z = fp->hdr->zoom_hdrs;
  z->data_offset[k] = bwTell(fp);
  wb->n_blocks = 0;
  wb->fill = SECTION_HEADER_SIZE;
  // The number of blocks is known only after they are written, so zero holds the place until the
  // count is written over it at data_offset.
  uint32_t placeholder = 0;
  if (!write_here(fp, &placeholder, 4)) return 1;
  release_leaf_list(wb, true);  // the data leaves went to the data index already
  if (write_level_blocks(fp, wb->first_zoom_buffer[k])) return 2;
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

// Fills the header slots near the front of the file, then returns to the saved position so that
// later writes continue after the levels.
int write_zoom_headers(bigwig_file* fp, uint32_t n_written) {
  zoom_header_table* z = fp->hdr->zoom_hdrs;
  uint64_t end = bwTell(fp);
  if (bwSetPos(fp, OFFSET_ZOOM_HEADERS)) return 1;
  for (uint32_t k = 0; k < n_written; ++k) {
    // Bytes 4 to 7 of a slot stay zero; the two offsets follow at 8 and 16.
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

// Clearing both pointers lets release_zoom_buffers visit a level again after it was written
// without freeing it twice.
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

extern "C" {

// Starts at 16 times the average interval width, at least 10, and multiplies by 4. With an average
// of 25, a longest chromosome of 100000 and ten levels asked for, it picks 400, 1600, 6400 and
// 25600; 102400 would exceed the chromosome.
int makeZoomLevels(bigwig_file* fp) {
  bigwig_header* hdr = fp->hdr;
  write_state* wb = fp->writer;
  uint32_t requested = hdr->n_levels;
  uint64_t average = wb->n_entries
      ? static_cast<uint64_t>(static_cast<double>(wb->width_sum) / static_cast<double>(wb->n_entries))
      : 0;
  uint64_t longest = fp->cl ? bw::longest_chromosome(fp->cl) : 0;
  uint64_t z = 16 * average;
  if (z < bw::MIN_REDUCTION) z = bw::MIN_REDUCTION;
  // A capped start leaves a single level, because four times the longest chromosome is past the
  // limit below.
  if (z > longest) z = longest;
  // No intervals, or reductions too wide (or empty) to be worth a level.
  if (4 * average > bw::MAX_REDUCTION || wb->n_entries == 0 || z == 0 || requested == 0) {
    hdr->n_levels = 0;
    return 0;
  }

  // From at least 10 by factors of 4 up to 32 bits: never more than 16 levels.
  uint32_t levels[bw::MAX_LEVELS];
  uint32_t n = 0;
  levels[n++] = static_cast<uint32_t>(z);
  // The bound is tested before multiplying, so the largest possible product is 0xFFFFFFFC, which
  // still fits the 32-bit table entry.
  while (n < requested && n < bw::MAX_LEVELS && z <= bw::MAX_REDUCTION) {
    z *= 4;
    if (z > longest) break;
    levels[n++] = static_cast<uint32_t>(z);
  }
  hdr->n_levels = static_cast<uint16_t>(n);

  zoom_header_table* table =
      static_cast<zoom_header_table*>(std::calloc(1, sizeof(zoom_header_table)));
  if (!table) return 1;
  // Attached to the header before its arrays are allocated, so a later failure leaves the partial
  // table reachable from the file.
  hdr->zoom_hdrs = table;
  wb->n_zoom_tables = n;
  table->level = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  table->data_offset = static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
  table->index_offset = static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
  table->idx = static_cast<rtree_index**>(std::calloc(n, sizeof(rtree_index*)));
  if (!table->level || !table->data_offset || !table->index_offset || !table->idx) return 2;
  std::memcpy(table->level, levels, n * sizeof(uint32_t));

  wb->first_zoom_buffer = static_cast<zoom_buffer**>(std::calloc(n, sizeof(zoom_buffer*)));
  wb->last_zoom_buffer = static_cast<zoom_buffer**>(std::calloc(n, sizeof(zoom_buffer*)));
  wb->zoom_buffer_count = static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
  if (!wb->first_zoom_buffer) return 3;
  if (!wb->last_zoom_buffer) return 4;
  if (!wb->zoom_buffer_count) return 5;
  for (uint32_t k = 0; k < n; ++k) {
    wb->first_zoom_buffer[k] = bw::new_zoom_buffer(hdr->buf_size);
    if (!wb->first_zoom_buffer[k]) return 6;
    wb->last_zoom_buffer[k] = wb->first_zoom_buffer[k];
  }
  return 0;
}

// Takes the handed-over runs only if all three tables are present, and otherwise reads the
// intervals back from the file.
int constructZoomLevels(bigwig_file* fp) {
  uint32_t n = fp->hdr->n_levels;
  bw::zoom_builder z = {fp, n, static_cast<double*>(std::calloc(n, sizeof(double))),
                        static_cast<double*>(std::calloc(n, sizeof(double)))};
  int status = (z.sums && z.sums_squared) ? 0 : 1;
  const bw::run_tables runs = bw::handed_over_runs();
  const bool from_runs = runs.values && runs.lengths && runs.counts;
  for (int64_t i = 0; status == 0 && i < fp->cl->n_keys; ++i) {
    uint32_t tid = static_cast<uint32_t>(i);
    status = from_runs ? bw::add_runs(z, tid, runs) : bw::add_read_back_intervals(z, tid);
  }
  write_state* wb = fp->writer;
  for (uint32_t k = 0; status == 0 && k < n; ++k) {
    // The last record of a level has no successor to trigger its closing, so without this its sums
    // would stay 0.
    bw::close_record(wb->last_zoom_buffer[k], &z.sums[k], &z.sums_squared[k]);
    if (!fp->hdr->zoom_hdrs->idx[k]) {
      fp->hdr->zoom_hdrs->idx[k] = static_cast<rtree_index*>(std::calloc(1, sizeof(rtree_index)));
      if (!fp->hdr->zoom_hdrs->idx[k]) status = 1;
      else fp->hdr->zoom_hdrs->idx[k]->block_size = bw::INDEX_BLOCK_SIZE;
    }
  }
  std::free(z.sums);
  std::free(z.sums_squared);
  return status ? 1 : 0;
}

// Puts the front part of an interval into one record and returns the bases taken, or 0 if the
// buffer is full. With reduction 100, the interval 250-480 takes three calls, making records
// 250-350, 350-450 and 450-480. A following interval 500-600 first extends the last record to 550,
// whose valid count becomes 80 because the gap is not counted.
uint32_t updateInterval(bigwig_file* /*fp*/, zoom_buffer* buffer, double* sum,
                        double* sum_squared, uint32_t reduction, uint32_t tid, uint32_t start,
                        uint32_t end, float value) {
  // Checked before any merging, so a full buffer's last record is not extended further. With
  // 32-byte records, a 32768-byte buffer takes 1023 of them.
  if (buffer->l + bw::ZOOM_RECORD_SIZE >= buffer->m) return 0;
  uint64_t r = reduction;
  // Shortens the window near the top of the coordinate range so that its end still fits in 32
  // bits.
  if (static_cast<uint64_t>(start) + r > UINT32_MAX) r = UINT32_MAX - start;
  const double v = value;

  if (bw::zoom_record* last = bw::last_record(buffer)) {
    uint64_t window_end = static_cast<uint64_t>(last->start) + r;
    if (last->tid == tid && last->start < end && start < window_end) {
      uint32_t new_end = static_cast<uint32_t>(end < window_end ? end : window_end);
      uint32_t taken = new_end - start;
      last->end = new_end;
      last->valid += taken;
      if (value < last->min) last->min = value;
      if (value > last->max) last->max = value;
      *sum += static_cast<double>(static_cast<float>(taken) * value);
      *sum_squared += static_cast<double>(taken) * v * v;
      return taken;
    }
    // Must run before the new record is added, while the last record is still the one the sums
    // belong to.
    bw::close_record(buffer, sum, sum_squared);
  }

  uint64_t window_end = static_cast<uint64_t>(start) + r;
  uint32_t new_end = static_cast<uint32_t>(end < window_end ? end : window_end);
  uint32_t taken = new_end - start;
  // Minimum and maximum start at this value so later comparisons work; both sums stay 0 in the
  // record until it is closed.
  bw::zoom_record* record = bw::records(buffer) + buffer->l / bw::ZOOM_RECORD_SIZE;
  *record = {tid, start, new_end, taken, value, value, 0.0f, 0.0f};
  *sum += static_cast<double>(static_cast<float>(taken) * value);
  *sum_squared += static_cast<double>(taken) * v * v;
  buffer->l += bw::ZOOM_RECORD_SIZE;
  return taken;
}

// Returns 0 once the interval is used up, 1 if a buffer cannot be allocated and 2 if no progress
// is possible. An empty interval adds nothing.
int addIntervalValue(bigwig_file* fp, uint64_t* n_buffers, double* sum, double* sum_squared,
                     zoom_buffer* buffer, uint32_t records_per_buffer, uint32_t reduction,
                     uint32_t tid, uint32_t start, uint32_t end, float value) {
  while (start < end) {
    uint32_t taken = updateInterval(fp, buffer, sum, sum_squared, reduction, tid, start, end, value);
    if (taken == 0) {
      // The fresh buffer has no link to the old record, so the old one's sums have to be stored
      // now or they would leak into the next record.
      bw::close_record(buffer, sum, sum_squared);
      zoom_buffer* fresh = bw::new_zoom_buffer(records_per_buffer * bw::ZOOM_RECORD_SIZE);
      if (!fresh) return 1;
      taken = updateInterval(fp, fresh, sum, sum_squared, reduction, tid, start, end, value);
      // Linked in before the progress check, so even on that error the buffer belongs to the chain
      // and is released with it.
      fresh->next = buffer->next;
      buffer->next = fresh;
      *n_buffers += 1;
      if (taken == 0) return 2;  // a zero reduction would never make progress
      buffer = fresh;
    }
    start += taken;
  }
  return 0;
}

int writeZoomLevels(bigwig_file* fp) {
  write_state* wb = fp->writer;
  uint32_t n = fp->hdr->n_levels;
  uint32_t written = 0;
  for (uint32_t k = 0; k < n; ++k) {
    // As many buffers as the level before means hardly any saving, so writing ends here. The
    // counts outlive the release of the previous level's buffers.
    if (k > 0 && wb->zoom_buffer_count[k] == wb->zoom_buffer_count[k - 1]) break;
    if (!wb->first_zoom_buffer[k] || wb->first_zoom_buffer[k]->l == 0) break;
    if (int status = bw::write_level(fp, k)) return status;
    written = k + 1;
  }
  for (uint32_t k = written; k < n; ++k) bw::release_level_buffers(wb, k);
  // Comes after the levels because their offsets are known only once they are written. The
  // header's level count then drops to the number stored.
  if (bw::write_zoom_headers(fp, written)) return 6;
  fp->hdr->n_levels = static_cast<uint16_t>(written);
  return 0;
}

// Counts shared bases of half-open ranges: 10-20 and 15-30 share 5, while 10-20 and 20-30 share 0.
// Comparing before subtracting keeps the unsigned result from wrapping.
uint32_t overlapsInterval(uint32_t tid1, uint32_t start1, uint32_t end1, uint32_t tid2,
                          uint32_t start2, uint32_t end2) {
  if (tid1 != tid2) return 0;
  uint32_t lo = start1 > start2 ? start1 : start2;
  uint32_t hi = end1 < end2 ? end1 : end2;
  return hi > lo ? hi - lo : 0;
}

}  // extern "C"
