// Zoom levels filled while the chromosomes are written one after another.
// The levels' reductions follow from the average width of all the file's
// items, known only at its end; the first chromosomes' items nearly always
// give the same whole-number average, so the levels are chosen from them and
// filled chromosome by chromosome as each is written. When the file ends,
// its items choose the levels again: the same reductions keep the records
// (the same as those made at the end, since each level sees the same runs
// in the same order), other ones drop them and the levels are made anew.
// A wrong guess costs time, never different bytes.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

#include "bigwig/bigwig.h"
#include "bigwig/zoom_internal.h"

namespace {

void drop_guess(bigwig_file* fp) {
  if (!fp->early) return;
  const uint32_t requested = fp->early->requested;
  bw::drop_zoom_tables(fp);
  fp->hdr->n_levels = static_cast<uint16_t>(requested);
  fp->early.reset();
}

// The buffers no record will go to any more (every one of a level but its
// last), compressed now by a team of the handle's threads and kept in
// order: writing the levels then only compresses each level's last ones.
int compress_full_buffers(bigwig_file* fp, bw::early_zoom& e) {
  std::vector<const uint8_t*> in;
  std::vector<uint32_t> in_lengths, level_of;
  for (uint32_t k = 0; k < e.z.n_levels; ++k) {
    zoom_buffer*& b = e.next_to_compress[k];
    for (; b && b->next; b = b->next) {
      if (!b->l) continue;
      in.push_back(static_cast<const uint8_t*>(b->p));
      in_lengths.push_back(b->l);
      level_of.push_back(k);
    }
  }
  if (in.empty()) return 0;
  const size_t capacity = bw::compressed_capacity(fp->hdr->buf_size);
  std::vector<uint8_t> storage(in.size() * capacity);
  std::vector<uint8_t*> out(in.size());
  std::vector<uint32_t> out_lengths(in.size());
  for (size_t i = 0; i < in.size(); ++i) out[i] = storage.data() + i * capacity;
  if (bwCompressBlocks(fp, out.data(), out_lengths.data(), static_cast<int>(capacity), in.data(),
                       in_lengths.data(), in.size()))
    return 1;
  for (size_t i = 0; i < in.size(); ++i) {
    bw::compressed_level& level = e.compressed[level_of[i]];
    level.bytes.insert(level.bytes.end(), out[i], out[i] + out_lengths[i]);
    level.lengths.push_back(out_lengths[i]);
  }
  return 0;
}

}  // namespace

namespace bw {

bool settle_guessed_zoom(bigwig_file* fp) {
  early_zoom& e = *fp->early;
  const write_state* wb = fp->writer;
  uint32_t levels[MAX_LEVELS];
  const uint32_t n = chosen_levels(fp, e.requested, wb->n_entries, wb->width_sum, levels);
  bool same = fp->runs.given() && e.next_chrom == fp->cl->n_keys && n == fp->hdr->n_levels;
  for (uint32_t k = 0; same && k < n; ++k) same = levels[k] == fp->hdr->zoom_hdrs->level[k];
  e.ready = same && finish_zoom_construction(e.z, 0) == 0;
  if (e.ready) return true;
  drop_guess(fp);
  return false;
}

}  // namespace bw

int bwsGuessZoomLevels(bigwig_file* fp) {
  if (!fp || !fp->is_write || !fp->writer || !fp->hdr || !fp->cl || fp->early) return 0;
  if (fp->hdr->n_levels == 0 || fp->writer->n_entries == 0 || fp->hdr->zoom_hdrs) return 0;
  std::unique_ptr<bw::early_zoom, bw::early_zoom_deleter> e(new (std::nothrow) bw::early_zoom());
  if (!e) return 1;
  e->requested = fp->hdr->n_levels;
  e->entries = fp->writer->n_entries;
  e->widths = fp->writer->width_sum;
  e->guessed = true;
  fp->early = std::move(e);
  if (bw::make_zoom_levels(fp, fp->early->entries, fp->early->widths) ||
      fp->hdr->n_levels == 0 || !bw::begin_zoom_construction(fp, fp->early->z)) {
    drop_guess(fp);
    return 1;
  }
  bw::early_zoom& guess = *fp->early;
  try {
    guess.compressed.resize(guess.z.n_levels);
    guess.next_to_compress.assign(fp->writer->first_zoom_buffer,
                                  fp->writer->first_zoom_buffer + guess.z.n_levels);
  } catch (const std::bad_alloc&) {
    drop_guess(fp);
    return 1;
  }
  return 0;
}

int bwsAddZoomRuns(bigwig_file* fp, const zoom_runs& runs, uint32_t chrom) {
  if (!fp || !fp->early || !fp->early->guessed || !fp->cl) return 1;
  bw::early_zoom& e = *fp->early;
  if (chrom != e.next_chrom || int64_t(chrom) >= fp->cl->n_keys || !runs.given()) {
    drop_guess(fp);
    return 1;
  }
  if (bw::stop_asked(fp)) return bw::STOPPED;
  bw::zoom_construction& z = e.z;
  z.runs = runs;
  z.chrom_begin = chrom;
  z.run_begin = 0;
  z.pos_begin = 0;
  z.chrom_end = int64_t(chrom) + 1;  // up to, not including, its run 0
  z.run_end = 0;
  // Thread g of the team fills levels g, g + team, g + 2 team, ...
  const int team = bw::level_team_size(fp, z.n_levels);
  std::atomic<int> failed{0};
#pragma omp parallel for schedule(static, 1) num_threads(team)
  for (int g = 0; g < team; ++g) {
    if (bw::build_levels_from_runs(z, static_cast<uint32_t>(g), static_cast<uint32_t>(team)))
      failed.store(1);
  }
  int status = failed.load();
  try {
    if (status == 0) status = compress_full_buffers(fp, e);
  } catch (const std::bad_alloc&) {
    status = 1;
  }
  if (status) {
    drop_guess(fp);
    return 1;
  }
  e.next_chrom = chrom + 1;
  return 0;
}
