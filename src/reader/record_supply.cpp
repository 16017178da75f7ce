// Filling a batch of records and handing them out: the complete records of
// the decompressed data are split by bytes into one range per thread, and
// each thread pulls its records one by one with supplyRead.
#include <algorithm>

#include "reader/bam_reader.h"
#include "reader/console.h"
#include "reader/little_endian.h"

namespace {
constexpr uint64_t block_size_field = 4;
// Both record walks step from one record to the next by its block_size, so
// each step waits for the load before it, and a pass is far larger than
// the caches. Fetching the lines a few kilobytes ahead of the walk turns
// that chain of memory latencies into a stream.
constexpr uint64_t prefetch_distance = 4096;
constexpr uint64_t cache_line = 64;

// Prefetches dec_buf from `from` up to `to`; returns where it stopped.
uint64_t prefetch_lines(const char* dec_buf, uint64_t from, uint64_t to) {
  for (; from < to; from += cache_line) __builtin_prefetch(dec_buf + from);
  return from;
}
}  // namespace

// Bytes the record at `at` occupies, block_size field included, or 0 when
// not even its block_size is there yet.
static uint64_t record_extent(const char* dec_buf, uint64_t at, uint64_t end) {
  if (end - at < block_size_field) return 0;
  return uint64_t(load_u32(dec_buf + at)) + block_size_field;
}

int pbam_in::fillReads() {
  if (!header_magic || n_ref == 0) {
    console_write(!header_magic
                      ? "Header is not yet read\n"
                      : "No chromosome names stored. Is pbam_in::readHeader() been run yet?\n");
    status = -1;
    return -1;
  }
  for (size_t t = 0; t < read_ptr_ends.size(); ++t) {
    if (read_cursor[t] < read_ptr_ends[t]) {
      console_write("Thread " + std::to_string(t) +
                    " has reads remaining. Please debug your code and make sure all threads "
                    "clear their reads before filling any more reads\n");
      status = -1;
      return -1;
    }
  }
  read_cursor.clear();
  read_ptr_ends.clear();

  // Decompress until the first record is complete. A record larger than a
  // single pass needs several; one larger than a whole fill can never be
  // completed, which only a damaged file has.
  for (;;) {
    uint64_t produced = decompress(max_decompress);
    uint64_t avail = dec_end - dec_pos;
    uint64_t extent = record_extent(dec_buf, dec_pos, dec_end);
    if (produced == 0 && compressed_offset() != file_size) {
      console_write(extent > max_decompress
                        ? "BAM record of " + std::to_string(extent) +
                              " bytes is larger than a whole fill\n"
                        : std::string("Error occurred during decompression\n"));
      status = -1;
      return -1;
    }
    if (extent && avail >= extent) break;
    if (produced == 0) {
      if (avail)
        console_write("Ignored " + std::to_string(avail) +
                      " trailing bytes of an incomplete record at the end of the BAM file\n");
      dec_pos = dec_end;
      return 1;
    }
  }
  split_records();
  return 0;
}

void pbam_in::split_records() {
  const uint64_t avail = dec_end - dec_pos;
  const uint64_t share = avail / threads + 1;
  uint64_t boundary = std::min(dec_end, dec_pos + share);
  read_cursor.push_back(dec_pos);
  uint64_t prefetched = dec_pos;
  for (;;) {
    uint64_t extent = record_extent(dec_buf, dec_pos, dec_end);
    if (extent == 0 || dec_end - dec_pos < extent) break;
    dec_pos += extent;
    prefetched =
        prefetch_lines(dec_buf, prefetched, std::min(dec_end, dec_pos + prefetch_distance));
    if (dec_pos >= boundary) {
      read_ptr_ends.push_back(dec_pos);
      read_cursor.push_back(dec_pos);
      boundary = std::min(dec_end, boundary + share);
    }
  }
  while (read_ptr_ends.size() + 1 < threads) {
    read_ptr_ends.push_back(dec_pos);
    read_cursor.push_back(dec_pos);
  }
  read_ptr_ends.push_back(dec_pos);
  slot_messages.assign(read_ptr_ends.size(), std::string());
}

pbam1_t pbam_in::supplyRead(unsigned thread) {
  if (thread >= read_ptr_ends.size()) {
#pragma omp critical(nivostra_reader_messages)
    stray_messages += "Invalid thread number parsed to supplyRead()\n";
    return pbam1_t();
  }
  uint64_t cursor = read_cursor[thread];
  if (cursor >= read_ptr_ends[thread]) return pbam1_t();

  // The range holds whole records only, so the block_size bytes are there;
  // the declared lengths are checked against them before any view is made.
  char* record = dec_buf + cursor;
  uint32_t block_size = load_u32(record);
  int64_t minimum = -1;
  if (block_size >= sizeof(bam_core))
    minimum = record_minimum_length(*reinterpret_cast<const bam_core*>(record + 4));
  if (minimum < 0 || uint64_t(minimum) > block_size) {
    slot_messages[thread] += "Invalid read found before end of thread buffer " +
                             std::to_string(thread) + ". read_cursor = " + std::to_string(cursor) +
                             ", read_ptr_ends = " + std::to_string(read_ptr_ends[thread]) + "\n";
    return pbam1_t();
  }
  read_cursor[thread] = cursor + uint64_t(block_size) + block_size_field;
  const uint64_t range_end = read_ptr_ends[thread];
  prefetch_lines(dec_buf, std::min(range_end, cursor + prefetch_distance),
                 std::min(range_end, read_cursor[thread] + prefetch_distance));
  return pbam1_t(record, uint32_t(minimum), &slot_messages[thread]);
}

void pbam_in::flush_slot_messages() {
  if (!stray_messages.empty()) console_write(stray_messages);
  stray_messages.clear();
  for (std::string& m : slot_messages) {
    if (!m.empty()) console_write(m);
    m.clear();
  }
}
