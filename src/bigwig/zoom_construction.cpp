// Choosing the zoom levels and filling their records, from the handed-over
// coverage runs.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <omp.h>

#include "bigwig/bigwig.h"
#include "outputs/block_compressor.h"
#include "bigwig/zoom_internal.h"

namespace bw {
namespace {

uint32_t longest_chromosome(const chrom_list* cl) {
  uint32_t longest = 0;
  for (int64_t i = 0; i < cl->n_keys; ++i) {
    if (cl->len[i] > longest) longest = cl->len[i];
  }
  return longest;
}

// One level's state while it is being filled, held apart from the other
// levels' (threads filling neighbouring levels would otherwise keep writing
// to the same cache lines).
struct level_cursor {
  zoom_buffer* last;
  uint64_t n_buffers;
  double sum;
  double sum_squared;
  uint32_t reduction;
  uint32_t per_buffer;
  // The level's last record while a run inside its window may simply extend
  // it (see extends_open_record), else NULL; and where its window ends.
  zoom_record* open;
  uint64_t open_end;
};

// update_interval extends the last record in place only while its buffer
// has room for one more (a full buffer starts a new one, even for a run
// that fits the last record's window).
void note_open_record(level_cursor& c) {
  zoom_record* r = last_record(c.last);
  c.open = r && c.last->l + ZOOM_RECORD_SIZE < c.last->m ? r : NULL;
  c.open_end = c.open ? uint64_t(c.open->start) + c.reduction : 0;
}

level_cursor take_level(zoom_construction& z, uint32_t k) {
  write_state* wb = z.fp->writer;
  level_cursor c{wb->last_zoom_buffer[k], wb->zoom_buffer_count[k], z.sums[k],
                 z.sums_squared[k], z.fp->hdr->zoom_hdrs->level[k],
                 z.fp->hdr->buf_size / ZOOM_RECORD_SIZE, NULL, 0};
  note_open_record(c);
  return c;
}

void put_level_back(zoom_construction& z, uint32_t k, const level_cursor& c) {
  write_state* wb = z.fp->writer;
  wb->last_zoom_buffer[k] = c.last;
  wb->zoom_buffer_count[k] = c.n_buffers;
  z.sums[k] = c.sum;
  z.sums_squared[k] = c.sum_squared;
}

// Adds one interval and moves the cursor to the level's last buffer.
inline int add_to_level(level_cursor& c, uint32_t tid, uint32_t start, uint32_t end,
                        float value) {
  if (add_interval_value(&c.n_buffers, &c.sum, &c.sum_squared, c.last, c.per_buffer,
                         c.reduction, tid, start, end, value)) {
    return 1;
  }
  while (c.last->next) c.last = c.last->next;
  note_open_record(c);
  return 0;
}

// The run [start, end) of positive width, of one chromosome, lies within
// the window of the level's open record: add_interval_value would extend
// that record by the whole run in one step (its window is not cut short by
// the end of the 32-bit range).
inline bool extends_open_record(const level_cursor& c, uint32_t tid, uint32_t start,
                                uint32_t end) {
  return c.open && c.open->tid == tid && end <= c.open_end && c.open->start < end &&
         uint64_t(start) + c.reduction <= UINT32_MAX;
}

int add_runs_to_every_level(zoom_construction& z) {
  std::atomic<int> failed{0};
  const int64_t n = z.n_levels;
  first_zoom_round(z);
  for (bool more = true; more && !failed.load(); more = next_zoom_round(z)) {
    if (stop_asked(z.fp)) return STOPPED;
    // Thread g of the team fills levels g, g + team, g + 2 team, ...
    const int team = level_team_size(z.fp, z.n_levels);
#pragma omp parallel for schedule(static, 1) num_threads(team)
    for (int64_t g = 0; g < std::min<int64_t>(n, team); ++g) {
      if (build_levels_from_runs(z, static_cast<uint32_t>(g), static_cast<uint32_t>(team)))
        failed.store(1);
    }
  }
  return failed.load();
}

}  // namespace

int level_team_size(const bigwig_file* fp, uint32_t n_levels) {
  const int threads = fp->settings.threads;
  if (!fp->settings.parallel || threads <= 1) return 1;
  return static_cast<int>(n_levels < static_cast<uint32_t>(threads) ? n_levels : threads);
}

bool begin_zoom_construction(bigwig_file* fp, zoom_construction& z) {
  z.fp = fp;
  z.n_levels = fp->hdr->n_levels;
  z.sums = static_cast<double*>(std::calloc(z.n_levels ? z.n_levels : 1, sizeof(double)));
  z.sums_squared = static_cast<double*>(std::calloc(z.n_levels ? z.n_levels : 1, sizeof(double)));
  z.runs = fp->runs;
  // Everything in one round unless the caller asks for rounds.
  z.chrom_begin = 0;
  z.run_begin = 0;
  z.pos_begin = 0;
  z.chrom_end = fp->cl ? fp->cl->n_keys : 0;
  z.run_end = 0;
  if (z.sums && z.sums_squared) return true;
  std::free(z.sums);
  std::free(z.sums_squared);
  z.sums = z.sums_squared = NULL;
  return false;
}

// The levels are filled in one pass over the runs, each run going to every
// level in turn: the runs are read once rather than once per level, and each
// level still sees them in the same order, so its records are the same.
int build_levels_from_runs(zoom_construction& z, uint32_t first, uint32_t stride) {
  level_cursor cursors[MAX_LEVELS];
  uint32_t n = 0;
  for (uint32_t k = first; k < z.n_levels; k += stride) cursors[n++] = take_level(z, k);
  const zoom_runs& runs = z.runs;
  int status = 0;
  const int64_t n_chroms = z.fp->cl->n_keys;
  for (int64_t chrom = z.chrom_begin; status == 0 && chrom <= z.chrom_end && chrom < n_chroms;
       ++chrom) {
    const uint32_t tid = static_cast<uint32_t>(chrom);
    const int32_t* values = runs.values ? runs.values[tid] : NULL;
    const float* real_values = runs.real_values ? runs.real_values[tid] : NULL;
    const int32_t* lengths = runs.lengths[tid];
    const int32_t from = chrom == z.chrom_begin ? z.run_begin : 0;
    const int32_t to = chrom == z.chrom_end ? z.run_end : runs.counts[tid];
    uint32_t pos = chrom == z.chrom_begin ? z.pos_begin : 0;
    for (int32_t j = from; status == 0 && j < to; ++j) {
      uint32_t next = pos + static_cast<uint32_t>(lengths[j]);
      const float value = values ? static_cast<float>(double(values[j]) * runs.scale)
                                 : real_values[j];
      if ((value > 0 || runs.zeros) && next > pos) {
        // Most runs fall inside the open record of most levels; they add
        // the same terms update_interval adds for a step of the whole run.
        const uint32_t width = next - pos;
        const double v = value;
        const double term = static_cast<double>(static_cast<float>(width) * value);
        const double term_squared = static_cast<double>(width) * v * v;
        for (uint32_t i = 0; i < n; ++i) {
          level_cursor& c = cursors[i];
          if (extends_open_record(c, tid, pos, next)) {
            zoom_record* r = c.open;
            r->end = next;
            r->valid += width;
            // Stored whether changed or not: compiled without branches,
            // which the random order of the values would mispredict.
            r->min = value < r->min ? value : r->min;
            r->max = value > r->max ? value : r->max;
            c.sum += term;
            c.sum_squared += term_squared;
          } else if (add_to_level(c, tid, pos, next, value)) {
            status = 1;
            break;
          }
        }
      }
      pos = next;
    }
  }
  for (uint32_t i = 0, k = first; i < n; ++i, k += stride) put_level_back(z, k, cursors[i]);
  return status;
}

namespace {
// Sets the end of the round that starts at (chrom_begin, run_begin).
void end_round(zoom_construction& z) {
  const int64_t n = z.fp->cl->n_keys;
  const uint64_t levels = z.n_levels ? z.n_levels : 1;
  uint64_t left = ZOOM_ROUND_STEPS * uint64_t(level_team_size(z.fp, z.n_levels)) / levels;
  if (left == 0) left = 1;
  int64_t chrom = z.chrom_begin;
  int32_t run = z.run_begin;
  while (chrom < n) {
    const uint64_t here = uint64_t(z.runs.counts[chrom] - run);
    if (here > left) {
      run += int32_t(left);
      break;
    }
    left -= here;
    ++chrom;
    run = 0;
  }
  z.chrom_end = chrom;
  z.run_end = run;
}
}  // namespace

void first_zoom_round(zoom_construction& z) {
  z.chrom_begin = 0;
  z.run_begin = 0;
  z.pos_begin = 0;
  end_round(z);
}

bool next_zoom_round(zoom_construction& z) {
  if (z.chrom_end >= z.fp->cl->n_keys) return false;
  // The new round starts inside chromosome chrom_end: the bases before its
  // first run are those of the runs before it.
  uint32_t pos = 0;
  if (z.chrom_end == z.chrom_begin) {
    pos = z.pos_begin;
    for (int32_t j = z.run_begin; j < z.run_end; ++j) pos += uint32_t(z.runs.lengths[z.chrom_end][j]);
  } else {
    for (int32_t j = 0; j < z.run_end; ++j) pos += uint32_t(z.runs.lengths[z.chrom_end][j]);
  }
  z.chrom_begin = z.chrom_end;
  z.run_begin = z.run_end;
  z.pos_begin = pos;
  end_round(z);
  return true;
}

int finish_zoom_construction(zoom_construction& z, int status, bool close) {
  write_state* wb = z.fp->writer;
  zoom_header_table* table = z.fp->hdr->zoom_hdrs;
  for (uint32_t k = 0; status == 0 && k < z.n_levels; ++k) {
    if (close) close_record(wb->last_zoom_buffer[k], &z.sums[k], &z.sums_squared[k]);
    if (!table->idx[k]) {
      table->idx[k] = static_cast<rtree_index*>(std::calloc(1, sizeof(rtree_index)));
      if (!table->idx[k]) status = 1;
      else table->idx[k]->block_size = INDEX_BLOCK_SIZE;
    }
  }
  std::free(z.sums);
  std::free(z.sums_squared);
  z.sums = z.sums_squared = NULL;
  return status ? 1 : 0;
}

}  // namespace bw

namespace bw {

uint32_t chosen_levels(const bigwig_file* fp, uint32_t requested, uint64_t entries,
                       uint64_t widths, uint32_t* levels) {
  uint64_t average = entries
      ? static_cast<uint64_t>(static_cast<double>(widths) / static_cast<double>(entries))
      : 0;
  uint64_t longest = fp->cl ? bw::longest_chromosome(fp->cl) : 0;
  uint64_t z = 16 * average;
  if (z < bw::MIN_REDUCTION) z = bw::MIN_REDUCTION;
  if (z > longest) z = longest;
  // No intervals, or reductions too wide (or empty) to be worth a level.
  if (4 * average > bw::MAX_REDUCTION || entries == 0 || z == 0 || requested == 0) return 0;
  uint32_t n = 0;
  levels[n++] = static_cast<uint32_t>(z);
  while (n < requested && n < bw::MAX_LEVELS && z <= bw::MAX_REDUCTION) {
    z *= 4;
    if (z > longest) break;
    levels[n++] = static_cast<uint32_t>(z);
  }
  return n;
}

int make_zoom_levels(bigwig_file* fp, uint64_t entries, uint64_t widths) {
  bigwig_header* hdr = fp->hdr;
  write_state* wb = fp->writer;
  uint32_t levels[bw::MAX_LEVELS];
  const uint32_t n = chosen_levels(fp, hdr->n_levels, entries, widths, levels);
  hdr->n_levels = static_cast<uint16_t>(n);
  if (n == 0) return 0;

  zoom_header_table* table =
      static_cast<zoom_header_table*>(std::calloc(1, sizeof(zoom_header_table)));
  if (!table) return 1;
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

void drop_zoom_tables(bigwig_file* fp) {
  write_state* wb = fp->writer;
  bw::release_zoom_buffers(wb);
  if (zoom_header_table* table = fp->hdr->zoom_hdrs) {
    if (table->idx) {
      for (uint32_t k = 0; k < wb->n_zoom_tables; ++k) bwDestroyIndex(table->idx[k]);
    }
    std::free(table->level);
    std::free(table->data_offset);
    std::free(table->index_offset);
    std::free(table->idx);
    std::free(table);
    fp->hdr->zoom_hdrs = NULL;
  }
  wb->n_zoom_tables = 0;
}

}  // namespace bw

namespace {

// The items a file gets from `runs`: one per run of positive value (of any
// value with runs.zeros).
void predict_items(const bigwig_file* fp, const zoom_runs& runs, uint64_t& entries,
                   uint64_t& widths) {
  entries = widths = 0;
  for (int64_t chrom = 0; chrom < fp->cl->n_keys; ++chrom) {
    const int32_t* values = runs.values ? runs.values[chrom] : NULL;
    const float* real_values = runs.real_values ? runs.real_values[chrom] : NULL;
    const int32_t* lengths = runs.lengths[chrom];
    for (int32_t j = 0; j < runs.counts[chrom]; ++j) {
      const float value = values ? static_cast<float>(double(values[j]) * runs.scale)
                                 : real_values[j];
      if (value > 0 || (runs.zeros && lengths[j] > 0)) {
        entries += 1;
        widths += static_cast<uint32_t>(lengths[j]);
      }
    }
  }
}

}  // namespace

int makeZoomLevels(bigwig_file* fp) {
  return bw::make_zoom_levels(fp, fp->writer->n_entries, fp->writer->width_sum);
}

namespace bw {

void early_zoom_deleter::operator()(early_zoom* e) const {
  if (!e) return;
  std::free(e->z.sums);
  std::free(e->z.sums_squared);
  delete e;
}

bool settle_early_zoom(bigwig_file* fp) {
  if (!fp->early) return false;
  early_zoom& e = *fp->early;
  if (e.guessed) return settle_guessed_zoom(fp);
  const write_state* wb = fp->writer;
  const bool as_predicted = fp->pipeline && fp->pipeline->side_status() == 0 &&
                            wb->n_entries == e.entries && wb->width_sum == e.widths &&
                            fp->runs.given();
  e.ready = finish_zoom_construction(e.z, as_predicted ? 0 : 1, false) == 0;
  if (!e.ready) {
    drop_zoom_tables(fp);
    fp->hdr->n_levels = static_cast<uint16_t>(e.requested);
    fp->early.reset();
    return false;
  }
  return true;
}

compressed_level* early_blocks(bigwig_file* fp, uint32_t k) {
  if (!fp->early || !fp->early->ready || k >= fp->early->compressed.size()) return nullptr;
  compressed_level& level = fp->early->compressed[k];
  return level.done || !level.lengths.empty() ? &level : nullptr;
}

namespace {

// Group g of the team's work: its levels made from the runs, their last
// records closed (as finishing the construction would), and their blocks
// compressed, with the bytes writeZoomLevels would make.
int fill_early_levels(bigwig_file* fp, early_zoom& e, uint32_t g, thread_deflater& deflater) {
  if (build_levels_from_runs(e.z, g, e.groups)) return 1;
  write_state* wb = fp->writer;
  const size_t bound = compressed_capacity(fp->hdr->buf_size);
  try {
    for (uint32_t k = g; k < e.z.n_levels; k += e.groups) {
      close_record(wb->last_zoom_buffer[k], &e.z.sums[k], &e.z.sums_squared[k]);
      compressed_level& level = e.compressed[k];
      for (zoom_buffer* b = wb->first_zoom_buffer[k]; b; b = b->next) {
        if (!b->l) continue;
        const size_t at = level.bytes.size();
        level.bytes.resize(at + bound);
        unsigned long length = bound;
        if (!deflate_block(deflater, fp->settings.level, level.bytes.data() + at, &length,
                           static_cast<const uint8_t*>(b->p), b->l))
          return 1;
        level.bytes.resize(at + length);
        level.lengths.push_back(static_cast<uint32_t>(length));
      }
      level.done = true;
    }
  } catch (const std::bad_alloc&) {
    return 1;
  }
  return 0;
}

}  // namespace

}  // namespace bw

int bwsBeginZoomLevels(bigwig_file* fp, const zoom_runs& runs) {
  if (!fp || !fp->is_write || !fp->writer || !fp->hdr || !fp->cl || fp->early) return 0;
  const writer_settings& settings = fp->settings;
  if (!runs.given() || !settings.parallel || settings.threads < 2 || fp->hdr->n_levels == 0 ||
      fp->writer->n_entries != 0 || fp->hdr->zoom_hdrs)
    return 0;
  std::unique_ptr<bw::early_zoom, bw::early_zoom_deleter> e(new (std::nothrow) bw::early_zoom());
  if (!e) return 1;
  e->requested = fp->hdr->n_levels;
  predict_items(fp, runs, e->entries, e->widths);
  if (bw::make_zoom_levels(fp, e->entries, e->widths) || fp->hdr->n_levels == 0) {
    // Nothing to fill now (or no memory for it): bwFinalize chooses again.
    bw::drop_zoom_tables(fp);
    fp->hdr->n_levels = static_cast<uint16_t>(e->requested);
    return 0;
  }
  block_compressor* pipeline = bw::pipeline_of(fp);
  if (!pipeline || !bw::begin_zoom_construction(fp, e->z)) {
    bw::drop_zoom_tables(fp);
    fp->hdr->n_levels = static_cast<uint16_t>(e->requested);
    return 1;
  }
  e->z.runs = runs;
  // The levels go first to every thread of the team, level 0 (the one with
  // the most records) first; meanwhile the driving thread compresses the
  // sections itself, and the threads join it as their levels are done. The
  // levels, which finish() would otherwise wait for, are then ready soonest.
  const uint32_t team = static_cast<uint32_t>(pipeline->workers());
  e->groups = std::max(1u, std::min<uint32_t>(e->z.n_levels, team));
  try {
    e->compressed.resize(e->z.n_levels);
  } catch (const std::bad_alloc&) {
    std::free(e->z.sums);
    std::free(e->z.sums_squared);
    e->z.sums = e->z.sums_squared = NULL;
    bw::drop_zoom_tables(fp);
    fp->hdr->n_levels = static_cast<uint16_t>(e->requested);
    return 1;
  }
  bw::early_zoom* levels = e.get();
  fp->early = std::move(e);
  if (!pipeline->add_side_work(
          [fp, levels](uint32_t g, bw::thread_deflater& deflater) {
            return bw::fill_early_levels(fp, *levels, g, deflater);
          },
          levels->groups)) {
    bw::settle_early_zoom(fp);  // drops them
    return 1;
  }
  return 0;
}

int constructZoomLevels(bigwig_file* fp) {
  bw::zoom_construction z;
  if (!bw::begin_zoom_construction(fp, z)) return 1;
  if (!fp->runs.given()) {
    bw::finish_zoom_construction(z, 1);
    return 1;
  }
  int status = bw::add_runs_to_every_level(z);
  if (status == bw::STOPPED) {
    bw::finish_zoom_construction(z, status);
    return bw::STOPPED;
  }
  return bw::finish_zoom_construction(z, status);
}

