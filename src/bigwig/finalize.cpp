// Completing a file after its last interval: the last section and queued
// blocks, the header fields left open, the summary, the data index, the zoom
// levels and the trailing magic.
#include <chrono>

#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"
#include "bigwig/zoom_internal.h"

namespace {

using steady = std::chrono::steady_clock;

double seconds_since(steady::time_point t) {
  return std::chrono::duration<double>(steady::now() - t).count();
}

// `made`: the levels were filled while the intervals were written.
int write_zoom_levels_timed(bigwig_file* fp, bool made) {
  steady::time_point t0 = steady::now();
  uint64_t end_of_index = bwTell(fp);
  if (!made && makeZoomLevels(fp)) return 5;
  if (!made && fp->hdr->n_levels) {
    const int status = constructZoomLevels(fp);
    if (status == bw::STOPPED) return status;
    if (status) return 6;
  }
  if (bw::stop_asked(fp)) return bw::STOPPED;
  const double construct_seconds = seconds_since(t0);
  steady::time_point t1 = steady::now();
  if (bwSetPos(fp, end_of_index)) return 7;
  if (fp->hdr->n_levels) {
    const int status = writeZoomLevels(fp);
    if (status == bw::STOPPED) return status;
    if (status) return 7;
  }
  if (fp->settings.verbose) {
    bw_message(fp, "[bwFinalize] makeZoom+constructZoomLevels(re-read)=%.1fs  "
               "writeZoomLevels(compress)=%.1fs",
               construct_seconds, seconds_since(t1));
  }
  return 0;
}

}  // namespace

int writeSummary(bigwig_file* fp) {
  const bigwig_header* hdr = fp->hdr;
  const uint64_t at = hdr->summary_offset;
  if (bw::write_at(fp, &hdr->n_bases_covered, 8, at)) return 1;
  if (bw::write_at(fp, &hdr->min_val, 8, at + 8)) return 2;
  if (bw::write_at(fp, &hdr->max_val, 8, at + 16)) return 3;
  if (bw::write_at(fp, &hdr->sum_data, 8, at + 24)) return 4;
  if (bw::write_at(fp, &hdr->sum_squared, 8, at + 32)) return 5;
  return 0;
}

int bwFinalize(bigwig_file* fp) {
  if (!fp || !fp->is_write) return 0;
  // A file is finished at most once: a second pass would append a second
  // index and zoom levels and rewrite the header over the first.
  fp->is_write = 0;
  if (!fp->stream || !fp->writer) return 1;
  if (!fp->hdr || !fp->writer->section_buffer) return 1;
  if (bw::flush_section(fp)) return 1;
  if (bw::stop_asked(fp)) return bw::STOPPED;

  bigwig_header* hdr = fp->hdr;
  write_state* wb = fp->writer;
  if (bw::drain_block_queue(fp)) return 1;
  const bool zoom_made = bw::settle_early_zoom(fp);

  if (bw::write_at(fp, &wb->n_blocks, 8, hdr->dataOffset)) return 2;
  if (hdr->buf_size && bw::write_at(fp, &hdr->buf_size, 4, bw::OFFSET_BUFFER_SIZE)) return 2;
  if (writeSummary(fp)) return 3;
  if (writeIndex(fp)) return 4;
  if (bw::stop_asked(fp)) return bw::STOPPED;
  // Zoom levels are built from the runs in hand only, never from the file.
  if (hdr->n_levels && wb->n_blocks && fp->runs.given()) {
    if (int status = write_zoom_levels_timed(fp, zoom_made)) return status;
  } else {
    hdr->n_levels = 0;
  }

  uint32_t magic = bw::BIGWIG_MAGIC;
  if (!bw::write_here(fp, &magic, 4)) return 9;
  return 0;
}

