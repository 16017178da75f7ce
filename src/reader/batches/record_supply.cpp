// Filling a batch of records and handing them out: the complete records of
// the decompressed data are split by bytes into one range per thread, and
// each thread pulls its records one by one with next_record. Where the
// records start is known from the walks the inflating threads made
// (record_chain.h), so neither the split nor next_record has to find them
// in memory that has left the caches.
#include <algorithm>

#include "reader/batches/bam_reader.h"
#include "reader/records/little_endian.h"
#include "reader/records/record_check.h"

namespace {
constexpr uint64_t block_size_field = 4;
// How far ahead next_record fetches, in records, and how many bytes of that
// record: the fixed fields, the read name and the start of the CIGAR.
constexpr uint64_t records_ahead = 32;
constexpr uint64_t prefetch_span = 128;
constexpr uint64_t cache_line = 64;
}  // namespace

// Bytes the record at `at` occupies, block_size field included, or 0 when
// not even its block_size is there yet.
static uint64_t record_extent(const char* buffer, uint64_t at, uint64_t end) {
  if (end - at < block_size_field) return 0;
  return uint64_t(load_u32(buffer + at)) + block_size_field;
}

int bam_reader::next_batch() { return start_batch(false); }

int bam_reader::begin_batch() { return start_batch(true); }

int bam_reader::start_batch(bool pipelined) {
  pipeline.pending = false;
  // A pass laid out ahead is taken by the next pipelined pass only.
  if (!pipelined) ahead_waiting = false;
  next_slot.store(0, std::memory_order_relaxed);
  if (!header_magic) {
    say("Header is not yet read\n");
    status = -1;
    return -1;
  }
  for (size_t t = 0; t < damaged_slot.size(); ++t) {
    if (damaged_slot[t]) {
      // The damaged record's line says why; flush_slot_messages wrote it.
      if (!damage_reported) say(slot_damage[t]);
      damage_reported = true;
      status = -1;
      return -1;
    }
  }
  for (size_t t = 0; t < slot_end.size(); ++t) {
    if (slot_cursor[t] < slot_end[t]) {
      say("Thread " + std::to_string(t) +
                    " has reads remaining. Please debug your code and make sure all threads "
                    "clear their reads before filling any more reads\n");
      status = -1;
      return -1;
    }
  }
  slot_cursor.clear();
  slot_end.clear();

  // Decompress until the first record is complete. A record larger than a
  // single pass needs several, the fill growing to hold it; one larger than
  // max_decompress can never be completed, which only a damaged file has.
  const bool ranged = !ranges.empty();
  for (;;) {
    if (ranged) seek_range_record();
    uint64_t extent = record_extent(stream.dec_buf, stream.dec_pos, stream.dec_end);
    if (extent > max_decompress) {
      say("BAM record at compressed offset " + std::to_string(block_offset_of(stream.dec_pos)) +
                    ": its " + std::to_string(extent) + " bytes are larger than a whole fill\n");
      status = -1;
      return -1;
    }
    const uint64_t target = std::max(fill_bytes(), extent);
    // What opening decompressed for the header may already be a whole fill.
    if (stream.dec_end - stream.dec_pos >= target) break;
    uint64_t produced = 0;
    if (pipelined && !ranged && !source) {
      if (start_pipelined_pass(target, extent, produced)) return 0;
    } else {
      produced = decompress(target);
    }
    if (ranged) seek_range_record();
    uint64_t avail = stream.dec_end - stream.dec_pos;
    extent = record_extent(stream.dec_buf, stream.dec_pos, stream.dec_end);
    if (produced == 0 && (source ? source_failed : stream.blocks.position() != stream.blocks.total())) {
      // A decoder has written its cause; the generic line would only repeat it.
      if (!source) say("Error occurred during decompression\n");
      status = -1;
      return -1;
    }
    if (extent && avail >= extent) break;
    if (produced == 0) {
      if (avail == 0) return 1;
      // The file has its end-of-file block, so data that stops inside a
      // record is damage (a wrong block_size, a lost block), not a normal end.
      say("Ignored " + std::to_string(avail) +
                    " trailing bytes of an incomplete record at the end of the BAM file\n");
      say("BAM data stopped at compressed offset " + std::to_string(stream.data_end_offset) +
                    " inside a record that begins in the BGZF block at compressed offset " +
                    std::to_string(block_offset_of(stream.dec_pos)) + "\n");
      stream.dec_pos = stream.dec_end;
      status = -1;
      return -1;
    }
  }
  return split_records();
}

int bam_reader::split_records() {
  static const std::vector<record_chain> no_chains;
  const bool ranged = !ranges.empty();
  const uint64_t first_start = stream.dec_pos;
  uint64_t walk_end = 0;
  if (ranged) {
    if (walk_range_records(walk_end) != 0) return -1;
  } else {
    walk_end = stitch_record_starts(stream.dec_buf, stream.dec_pos, stream.dec_end, stream.chains_ready ? stream.chains : no_chains,
                                    record_starts, &checked_records, &checked_beyond);
  }
  records_beyond_reference += checked_beyond;
  stream.chains_ready = false;
  // Without ranges each record ends where the next begins; with them the
  // records have gaps between them, so each end is its start plus its size.
  const size_t n = record_starts.size();
  auto record_end_of = [&](size_t k) -> uint64_t {
    if (ranged)
      return record_starts[k] + block_size_field + uint64_t(load_u32(stream.dec_buf + record_starts[k]));
    return k + 1 < n ? record_starts[k + 1] : walk_end;
  };
  const uint64_t after_walk = stream.dec_pos;
  stream.dec_pos = n ? record_starts[0] : first_start;

  // A range closes after the first record that reaches its share of the
  // bytes. The ends grow with the records, so each range's last record is
  // found by a binary search: a few steps per slot, not one per record, on
  // the calling thread while the others wait.
  const uint64_t avail = stream.dec_end - stream.dec_pos;
  const uint64_t share = avail / threads + 1;
  uint64_t boundary = std::min(stream.dec_end, stream.dec_pos + share);
  slot_cursor.push_back(stream.dec_pos);
  read_index.assign(1, 0);
  // The records that lie whole in the buffer: all but a last one cut short.
  size_t complete = n;
  while (complete > 0 && record_end_of(complete - 1) > stream.dec_end) --complete;
  for (size_t from = 0; from < complete;) {
    size_t low = from, high = complete;
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      if (record_end_of(middle) >= boundary) high = middle;
      else low = middle + 1;
    }
    if (low == complete) break;
    const uint64_t end = record_end_of(low);
    slot_end.push_back(end);
    slot_cursor.push_back(low + 1 < n && ranged ? record_starts[low + 1] : end);
    read_index.push_back(low + 1);
    boundary = std::min(stream.dec_end, boundary + share);
    from = low + 1;
  }
  const size_t taken = complete;
  if (complete) stream.dec_pos = record_end_of(complete - 1);

  while (slot_end.size() + 1 < threads) {
    slot_end.push_back(stream.dec_pos);
    slot_cursor.push_back(stream.dec_pos);
    read_index.push_back(taken);
  }
  slot_end.push_back(stream.dec_pos);
  // The walk over the ranges left stream.dec_pos at the next record it wants.
  if (ranged) stream.dec_pos = after_walk;
  // Each slot's first stretch of checked records that does not end before it.
  checked_index.assign(slot_cursor.size(), 0);
  for (size_t t = 0; t < slot_cursor.size(); ++t) {
    auto after = std::upper_bound(
        checked_records.begin(), checked_records.end(), slot_cursor[t],
        [](uint64_t at, const checked_starts& c) { return at < c.end; });
    checked_index[t] = uint64_t(after - checked_records.begin());
  }
  slot_stop.assign(slot_cursor.size(), record_starts.size());
  checked_stop.assign(slot_cursor.size(), checked_records.size());
  prepare_slot_lines(slot_end.size());
  slots_ready.store(uint32_t(slot_end.size()), std::memory_order_relaxed);
  return 0;
}

void bam_reader::prepare_slot_lines(size_t slots) {
  slot_messages.assign(slots, std::string());
  slot_damage.assign(slots, std::string());
  damaged_slot.assign(slots, 0);
  beyond_reference.assign(slots, 0);
}

bam_record bam_reader::next_record(unsigned thread) {
  if (thread >= slot_end.size()) {
#pragma omp critical(nivostra_reader_messages)
    stray_messages += "Invalid thread number parsed to next_record()\n";
    return bam_record();
  }
  uint64_t cursor = slot_cursor[thread];
  if (cursor >= slot_end[thread]) return bam_record();

  // The range holds whole records only; each is checked in full before any
  // engine sees it (most of them were, by the walk after inflating, while
  // they were in the cache), and damage ends the slot and, at the next
  // fill, the call.
  char* record = stream.dec_buf + cursor;
  uint64_t& checked = checked_index[thread];
  while (checked < checked_stop[thread] && checked_records[checked].end <= cursor) ++checked;
  const bool checked_before =
      checked < checked_stop[thread] && checked_records[checked].first <= cursor;
  record_check check;
  if (!checked_before &&
      !record_is_sound(record, check, ref_lengths.data(), uint32_t(ref_lengths.size()))) {
    slot_damage[thread] = "BAM record at compressed offset " +
                          std::to_string(block_offset_of(cursor)) + ": " +
                          describe_record_damage(
                              check_record(record, uint32_t(ref_lengths.size()))) +
                          "\n";
    damaged_slot[thread] = 1;
    return bam_record();
  }
  const uint32_t block_size = load_u32(record);
  const bam_core& core = *reinterpret_cast<const bam_core*>(record + 4);
  const uint32_t minimum = uint32_t(record_minimum_length(core));
  const uint64_t index = read_index[thread];
  if (ranges.empty())
    slot_cursor[thread] = cursor + uint64_t(block_size) + block_size_field;
  else  // records of a range have gaps between them
    slot_cursor[thread] = index + 1 < slot_stop[thread] && record_starts[index + 1] < slot_end[thread]
                              ? record_starts[index + 1]
                              : slot_end[thread];
  // The record a few places on is fetched now, so that its turn finds it in
  // cache; its start is known from the fill's list of record starts.
  uint64_t ahead = read_index[thread]++ + records_ahead;
  if (ahead < slot_stop[thread] && record_starts[ahead] < slot_end[thread]) {
    const char* next = stream.dec_buf + record_starts[ahead];
    for (uint64_t line = 0; line < prefetch_span; line += cache_line)
      __builtin_prefetch(next + line);
  }
  // Checked records of the walk were counted there.
  if (!checked_before && check.beyond_reference) ++beyond_reference[thread];
  return bam_record(record, minimum, &slot_messages[thread]);
}

// Only the first damaged record (in file order) is reported: a single
// thread stops at it, so later ones would make the lines depend on the
// thread count.
void bam_reader::flush_slot_messages() {
  if (!stray_messages.empty()) say(stray_messages);
  stray_messages.clear();
  for (size_t s = 0; s < slot_messages.size(); ++s) {
    if (!slot_messages[s].empty()) say(slot_messages[s]);
    slot_messages[s].clear();
    if (s < slot_damage.size() && !slot_damage[s].empty()) {
      if (!damage_reported) say(slot_damage[s]);
      damage_reported = true;
      break;
    }
  }
  for (size_t s = 0; s < beyond_reference.size(); ++s) {
    records_beyond_reference += beyond_reference[s];
    beyond_reference[s] = 0;
  }
}
