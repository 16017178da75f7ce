// Variable-step sections (start and value per item, one span for all) and
// fixed-step sections (values only, at start + k x step).
#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"

namespace {

// A step section is closed when the next item would not fit strictly inside
// the buffer.
bool section_full(const bigwig_file* fp, uint32_t item_size) {
  // With a 32768-byte buffer and the 24-byte header, 4092 span items bring fill to 32760, and
  // 32760 + 8 reaches the limit, so the next one starts a new section.
  return fp->writer->fill + item_size >= fp->hdr->buf_size;
}

// Runs before any caller dereferences the handle; callers pass its 1 or 2 on unchanged.
int check_handle(const bigwig_file* fp) {
  if (!fp || !fp->is_write) return 1;
  if (!fp->writer || !fp->hdr || !fp->writer->section_buffer) return 2;
  return 0;
}

// Does no bounds check: the caller must have ruled out section_full first. No end is stored, since
// every item shares the section's span.
void put_span_item(write_state* wb, uint32_t start, float value) {
  uint8_t* p = wb->section_buffer + wb->fill;
  bw::put_u32(p, start);
  bw::put_f32(p + 4, value);
  wb->fill += bw::SPAN_ITEM_SIZE;
}

void put_step_item(write_state* wb, float value) {
  bw::put_f32(wb->section_buffer + wb->fill, value);
  wb->fill += bw::STEP_ITEM_SIZE;
}

uint32_t fixed_step_end(const write_state* wb) {
  // The item count comes from the fill: start 100, step 10 and fill 36 give (36 - 24) / 4 = 3
  // items and an end of 130, one step past the last start whatever the span.
  return wb->step * ((wb->fill - bw::SECTION_HEADER_SIZE) / bw::STEP_ITEM_SIZE) + wb->start;
}

int add_span_items(bigwig_file* fp, const uint32_t* start, const float* values, uint32_t n) {
  write_state* wb = fp->writer;
  for (uint32_t i = 0; i < n; ++i) {
    if (section_full(fp, bw::SPAN_ITEM_SIZE)) {
      // When the very first item finds the section full, the end left by the previous call still
      // holds, and start[i - 1] would read before the array.
      if (i > 0) wb->end = start[i - 1] + wb->span;
      if (bw::flush_section(fp)) return 14;
      wb->start = start[i];
    }
    put_span_item(wb, start[i], values[i]);
    bw::update_summary_stats(fp, wb->span, values[i]);
  }
  // Needs n > 0, which both callers ensure, and takes the last item as the furthest one; the order
  // of the starts is not checked here.
  wb->end = start[n - 1] + wb->span;
  return 0;
}

int add_step_items(bigwig_file* fp, const float* values, uint32_t n) {
  write_state* wb = fp->writer;
  for (uint32_t i = 0; i < n; ++i) {
    if (section_full(fp, bw::STEP_ITEM_SIZE)) {
      wb->end = fixed_step_end(wb);
      if (bw::flush_section(fp)) return 14;
      wb->start = wb->end;  // the next section continues where this one ended
    }
    put_step_item(wb, values[i]);
    // Counts span, not step, as covered: three values with span 5 and step 10 add 15 bases.
    bw::update_summary_stats(fp, wb->span, values[i]);
  }
  wb->end = fixed_step_end(wb);
  return 0;
}

}  // namespace

int bwAddIntervalSpans(bigwig_file* fp, const char* chrom, const uint32_t* start,
                       uint32_t span, const float* values, uint32_t n) {
  if (n == 0) return 0;
  if (int status = check_handle(fp)) return status;
  write_state* wb = fp->writer;
  // Pending items must go out under their own chromosome, span and type before these fields are
  // overwritten below.
  if (bw::flush_section(fp)) return wb->type == 2 ? 4 : 3;
  uint32_t tid = bwGetTid(fp, chrom);
  if (tid == UINT32_MAX) return 5;
  wb->tid = tid;
  wb->start = start[0];
  wb->span = span;
  wb->step = 0;
  wb->type = 2;
  return add_span_items(fp, start, values, n);
}

int bwAppendIntervalSpans(bigwig_file* fp, const uint32_t* start, const float* values,
                          uint32_t n) {
  if (n == 0) return 0;
  if (int status = check_handle(fp)) return status;
  write_state* wb = fp->writer;
  if (wb->type != 2) return 3;
  // An empty section has no first item yet, so its start comes from this call; otherwise the
  // existing start stays.
  if (wb->fill == bw::SECTION_HEADER_SIZE) wb->start = start[0];
  return add_span_items(fp, start, values, n);
}

int bwAddIntervalSpanSteps(bigwig_file* fp, const char* chrom, uint32_t start,
                           uint32_t span, uint32_t step, const float* values, uint32_t n) {
  if (n == 0) return 0;
  if (int status = check_handle(fp)) return status;
  write_state* wb = fp->writer;
  if (bw::flush_section(fp)) return 3;
  uint32_t tid = bwGetTid(fp, chrom);
  if (tid == UINT32_MAX) return 4;
  wb->tid = tid;
  wb->start = start;
  wb->span = span;
  wb->step = step;
  wb->type = 3;
  return add_step_items(fp, values, n);
}

int bwAppendIntervalSpanSteps(bigwig_file* fp, const float* values, uint32_t n) {
  if (n == 0) return 0;
  if (int status = check_handle(fp)) return status;
  // Chromosome, start, span and step all carry over from the open section, so it must already be
  // fixed-step.
  if (fp->writer->type != 3) return 3;
  return add_step_items(fp, values, n);
}

