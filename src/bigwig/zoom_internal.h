// Zoom records and their buffers, shared by zoom construction and writing.
#pragma once
#include <cstdint>
#include <vector>

#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"

namespace bw {

constexpr uint64_t MAX_REDUCTION = 0x3FFFFFFFu;
constexpr uint32_t MIN_REDUCTION = 10;
// From at least 10 by factors of 4 within 32 bits: never more than 16 levels.
constexpr uint32_t MAX_LEVELS = 32;

inline zoom_record* records(zoom_buffer* b) { return static_cast<zoom_record*>(b->p); }

inline zoom_record* last_record(zoom_buffer* b) {
  return b->l ? records(b) + (b->l / ZOOM_RECORD_SIZE - 1) : NULL;
}

// Stores the running sums into the buffer's last record and restarts them.
inline void close_record(zoom_buffer* b, double* sum, double* sum_squared) {
  if (zoom_record* r = last_record(b)) {
    r->sum = static_cast<float>(*sum);
    r->sum_squared = static_cast<float>(*sum_squared);
  }
  *sum = 0;
  *sum_squared = 0;
}

zoom_buffer* new_zoom_buffer(uint32_t capacity);
void release_buffer_chain(zoom_buffer* b);

// One step of one interval into one level's buffer; returns the bases
// taken, 0 when the buffer is full. The per-level loops call these two
// directly so that they are inlined there.
inline uint32_t update_interval(zoom_buffer* buffer, double* sum, double* sum_squared,
                                uint32_t reduction, uint32_t tid, uint32_t start, uint32_t end,
                                float value) {
  if (buffer->l + ZOOM_RECORD_SIZE >= buffer->m) return 0;
  uint64_t r = reduction;
  if (static_cast<uint64_t>(start) + r > UINT32_MAX) r = UINT32_MAX - start;
  const double v = value;

  if (zoom_record* last = last_record(buffer)) {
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
    close_record(buffer, sum, sum_squared);
  }

  uint64_t window_end = static_cast<uint64_t>(start) + r;
  uint32_t new_end = static_cast<uint32_t>(end < window_end ? end : window_end);
  uint32_t taken = new_end - start;
  zoom_record* record = records(buffer) + buffer->l / ZOOM_RECORD_SIZE;
  *record = {tid, start, new_end, taken, value, value, 0.0f, 0.0f};
  *sum += static_cast<double>(static_cast<float>(taken) * value);
  *sum_squared += static_cast<double>(taken) * v * v;
  buffer->l += ZOOM_RECORD_SIZE;
  return taken;
}

inline int add_interval_value(uint64_t* n_buffers, double* sum, double* sum_squared,
                              zoom_buffer* buffer, uint32_t records_per_buffer,
                              uint32_t reduction, uint32_t tid, uint32_t start, uint32_t end,
                              float value) {
  while (start < end) {
    uint32_t taken = update_interval(buffer, sum, sum_squared, reduction, tid, start, end, value);
    if (taken == 0) {
      close_record(buffer, sum, sum_squared);
      zoom_buffer* fresh = new_zoom_buffer(records_per_buffer * ZOOM_RECORD_SIZE);
      if (!fresh) return 1;
      taken = update_interval(fresh, sum, sum_squared, reduction, tid, start, end, value);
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


// Filling the levels chosen by makeZoomLevels. Levels are independent of each
// other (own buffers, own running sums), so they may be filled at the same
// time, one thread per level, with the same records as one after the other.
struct zoom_construction {
  bigwig_file* fp;
  uint32_t n_levels;
  double* sums;
  double* sums_squared;
  zoom_runs runs;
  // The runs build_levels_from_runs goes through next: from run run_begin
  // of chromosome chrom_begin (which starts at base pos_begin) up to, not
  // including, run run_end of chromosome chrom_end.
  int64_t chrom_begin;
  int32_t run_begin;
  uint32_t pos_begin;
  int64_t chrom_end;
  int32_t run_end;
};

// false when the running sums cannot be allocated.
bool begin_zoom_construction(bigwig_file* fp, zoom_construction& z);
// Levels first, first + stride, ... from the handed-over runs of
// chromosomes chrom_begin to chrom_end; 0 or 1. Called for consecutive
// chromosome ranges, a level goes on where it stopped.
int build_levels_from_runs(zoom_construction& z, uint32_t first, uint32_t stride);
// Levels are built in rounds of runs, with a stop check between rounds; a
// round makes about ZOOM_ROUND_STEPS steps per thread over all levels.
// first_zoom_round sets the first round's range, next_zoom_round moves on
// to the next one and returns false when every run has been taken.
void first_zoom_round(zoom_construction& z);
bool next_zoom_round(zoom_construction& z);
constexpr uint64_t ZOOM_ROUND_STEPS = uint64_t(1) << 20;
// Zoom levels filled by the compression team while the intervals are
// written (bwsBeginZoomLevels): the construction, and what it was chosen for.
// The blocks of one level, compressed by the team once the level is made:
// one per non-empty buffer, in list order.
struct compressed_level {
  std::vector<uint8_t> bytes;  // the blocks one after another
  std::vector<uint32_t> lengths;
  bool done = false;
};
struct early_zoom {
  zoom_construction z{};
  uint32_t requested = 0;  // the zoom level count asked for
  uint64_t entries = 0;    // the items the runs predict, and their bases
  uint64_t widths = 0;
  uint32_t groups = 1;     // team items: group g fills levels g, g + groups, ...
  std::vector<compressed_level> compressed;  // per level
  bool ready = false;      // settled: these are the file's levels
  // Levels chosen from the items of the first chromosomes and filled one
  // chromosome at a time (bwsGuessZoomLevels); the next one to fill.
  bool guessed = false;
  uint32_t next_chrom = 0;
  // Per level, the first buffer not compressed yet (guessed levels only).
  std::vector<zoom_buffer*> next_to_compress;
};
// After the team's work is drained: true when the early levels are the ones
// bwFinalize would build (made as predicted, from the runs it was given);
// otherwise they are dropped and the level count is the requested one again.
bool settle_early_zoom(bigwig_file* fp);
// The same for guessed levels: true when the file's items choose the levels
// that were guessed and every chromosome was filled (zoom_guess.cpp).
bool settle_guessed_zoom(bigwig_file* fp);
// The reductions of the levels for `entries` items covering `widths` bases
// in all, at most `requested` of them, into `levels`; their count (0: none).
uint32_t chosen_levels(const bigwig_file* fp, uint32_t requested, uint64_t entries,
                       uint64_t widths, uint32_t* levels);
// Chooses the levels for those items and makes their tables and first
// buffers (hdr->n_levels is the requested count on entry, the chosen one
// after); 0, or non-zero when memory runs out.
int make_zoom_levels(bigwig_file* fp, uint64_t entries, uint64_t widths);
// Drops the zoom tables and buffers made so far.
void drop_zoom_tables(bigwig_file* fp);
// The threads that fill levels side by side: one per level, at most the
// handle's team.
int level_team_size(const bigwig_file* fp, uint32_t n_levels);
// Level k's blocks as the team compressed them (all of them when done, else
// the first ones), or NULL.
compressed_level* early_blocks(bigwig_file* fp, uint32_t k);

// Closes every level's last record and creates the levels' index objects;
// returns 1 if `status` or this fails, else 0. Releases the running sums.
// Without `close`, the levels' last records were closed already.
int finish_zoom_construction(zoom_construction& z, int status, bool close = true);

}  // namespace bw
