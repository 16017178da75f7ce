// Reading only the ranges an index names. The ranges (virtual offsets) are
// merged into disjoint ones, and each becomes the byte span of the whole
// blocks that hold its records: from the block its first record starts in
// to the block its last record ends in. Spans that share or touch a block
// are merged, so every block is read and inflated once; the block source
// lays them end to end, and the stream inflates them as one BGZF file.
//
// The records are then picked by virtual offset: the walk starts at the
// first range's begin and takes every record that starts before the
// range's end, then jumps to the next range's begin. A range that knows
// the last region it serves ends earlier, at the first record past that
// region (the file is sorted): an index chunk runs to its bin's last
// record, often far beyond a small region. A record that runs on
// past the data of its span (into the next span's bytes, which do not
// follow it in the file) is damage: the ranges do not hold whole records.
#include <algorithm>
#include <string>

#include "reader/batches/bam_reader.h"
#include "reader/bgzf/bgzf_block.h"
#include "reader/records/little_endian.h"

namespace {
constexpr uint64_t block_size_field = 4;
// Compressed bytes of a single thread's pass over ranges: one to three
// blocks.
constexpr uint64_t range_pass_quantum = uint64_t(64) << 10;
// A record's block_size, refID and pos come first; its fixed fields after
// block_size take 32 bytes.
constexpr uint64_t record_position_end = 12;
constexpr uint32_t record_fixed_size = 32;

uint64_t virtual_offset(uint64_t block, uint64_t within) { return (block << 16) | within; }

// Sorted by begin, empty ones dropped, overlapping or touching ones merged.
std::vector<virtual_range> merged_ranges(std::vector<virtual_range> wanted) {
  std::stable_sort(wanted.begin(), wanted.end(),
                   [](const virtual_range& a, const virtual_range& b) { return a.begin < b.begin; });
  std::vector<virtual_range> merged;
  for (const virtual_range& r : wanted) {
    if (r.end <= r.begin) continue;
    if (!merged.empty() && r.begin <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, r.end);
      merged.back().take_last_region_of(r);
    } else
      merged.push_back(r);
  }
  return merged;
}
}  // namespace

int bam_reader::start_ranges(const std::vector<virtual_range>& wanted) {
  ranges = merged_ranges(wanted);
  std::vector<byte_span> spans;
  for (const virtual_range& r : ranges) {
    byte_span s{r.begin_block(), r.end_block()};
    if (s.begin >= file_size) break;
    if (r.end_within() > 0 && r.end_block() < file_size) {
      // The last record ends inside the block at end_block: its length is
      // in its header.
      char head[block_fixed_header_size + 6];
      const uint64_t n = std::min<uint64_t>(sizeof head, file_size - r.end_block());
      uint64_t length = 0;
      uint32_t data_offset = 0;
      const char* fault = nullptr;
      if (n < sizeof head || !stream.blocks.read_at(r.end_block(), n, head))
        fault = "a header cut short by the end of the file";
      else
        fault = block_signature_fault(head);
      if (!fault) {
        const uint64_t xlen = load_u16(head + 10);
        std::string extra(head, n);
        if (xlen != 6) {  // an unusual extra field: read all of it
          extra.resize(block_fixed_header_size + xlen);
          if (r.end_block() + extra.size() > file_size ||
              !stream.blocks.read_at(r.end_block(), extra.size(), &extra[0]))
            fault = "a header cut short by the end of the file";
        }
        if (!fault) {
          const block_layout_result l =
              block_layout(extra.data(), extra.size(), length, data_offset);
          if (l == block_layout_result::no_bc_subfield)
            fault = "no BC subfield with its size in the extra field";
          else if (l != block_layout_result::whole)
            fault = "a size (BSIZE) too small for a block";
        }
      }
      if (fault) {
        say("BGZF blocks corrupt: the block at compressed offset " +
                      std::to_string(r.end_block()) + " has " + fault + "\n");
        return -1;
      }
      s.end = r.end_block() + length;
    }
    s.end = std::min(s.end, file_size);
    if (s.end <= s.begin) continue;
    if (!spans.empty() && s.begin <= spans.back().end)
      spans.back().end = std::max(spans.back().end, s.end);
    else
      spans.push_back(s);
  }
  // What opening inflated for the header is dropped: the stream starts over.
  // A single thread reads in short passes, so that the blocks past a
  // range's last region are passed over before they are inflated; a team
  // keeps its long passes, whose start and join would cost more than the
  // blocks they spare (skipping still happens between passes).
  if (threads == 1) {
    stream.configure(threads, file_path, std::min(pass_bytes(), range_pass_quantum),
                     fill_bytes(), max_decompress);
    stream.limit_pass_blocks(1);
  }
  stream.blocks.read_spans(spans);
  stream.blocks.read_on_call(threads == 1);
  stream.dec_pos = stream.dec_end = 0;
  stream.marks.clear();
  stream.data_end_offset = 0;
  stream.chains_ready = false;
  next_range = 0;
  range_started = false;
  if (ranges.empty()) ranges.push_back(virtual_range{0, 0});  // reads nothing
  return 0;
}

// Where virtual offset (block, within) lies in the buffer; false when the
// block is not inflated yet. A range that begins in a block without data,
// or one the stream has passed, begins at the next block with data.
bool bam_reader::locate_in_buffer(uint64_t block, uint32_t within, uint64_t& at) const {
  auto found = std::lower_bound(stream.marks.begin(), stream.marks.end(), block,
                                [](const bgzf_stream::block_mark& m, uint64_t b) { return m.file_offset < b; });
  if (found == stream.marks.end()) return false;
  if (found->file_offset != block) {
    at = found->out;
    return true;
  }
  const uint64_t block_end = found + 1 < stream.marks.end() ? (found + 1)->out : stream.dec_end;
  // Past the block's data would point into the next block's: the range
  // begins where the next block does.
  at = std::min(found->out + within, block_end);
  return true;
}

// Whether the record at stream.dec_pos, in a range of a sorted file, starts
// past the last region the range serves, so that the range ends before it.
// Until the record's position has been inflated the answer is no: the walk
// then waits for its bytes. A record too short to hold a position, or whose
// position lies in another span's bytes, is left to the walk, which reports
// the damage.
bool bam_reader::starts_past_last_region(const virtual_range& r, uint32_t span) const {
  if (!r.has_last_region()) return false;
  const uint64_t at = stream.dec_pos;
  if (at + record_position_end > stream.dec_end) return false;
  const char* record = stream.dec_buf + at;
  if (load_u32(record) < record_fixed_size) return false;
  if (!r.past_last_region(load_i32(record + 4), load_i32(record + 8))) return false;
  const bgzf_stream::block_mark* last = stream.mark_of(at + record_position_end - 1);
  return last && last->span == span;
}

// Moves stream.dec_pos to the next record start inside a range: where the next
// range begins, once its block is inflated, or on past the ranges' ends. At
// stream.dec_end when the bytes it needs are still to come, or no range is left.
void bam_reader::seek_range_record() {
  while (next_range < ranges.size()) {
    const virtual_range& r = ranges[next_range];
    if (r.end <= r.begin) {
      ++next_range;
      continue;
    }
    if (!range_started) {
      uint64_t at = 0;
      if (!locate_in_buffer(r.begin_block(), r.begin_within(), at)) {
        // The blocks between what is inflated and the range's first block
        // hold no record the ranges want: a single thread's short passes
        // pass over them unread. A team's long passes would seldom find
        // such blocks still ahead, and the skip would cost them the read
        // that runs beside the inflating.
        uint64_t begin = 0;
        if (threads == 1 && stream.blocks.stream_offset_of(r.begin_block(), begin))
          stream.blocks.skip_to(begin);
        stream.dec_pos = stream.dec_end;
        return;
      }
      // A range that begins inside the last record of the one before
      // begins at the next record: never back into a record.
      stream.dec_pos = std::max(at, stream.dec_pos);
      range_started = true;
    }
    if (stream.dec_pos >= stream.dec_end) return;
    const bgzf_stream::block_mark* m = stream.mark_of(stream.dec_pos);
    if (!m) return;
    if (virtual_offset(m->file_offset, stream.dec_pos - m->out) < r.end &&
        !starts_past_last_region(r, m->span))
      return;
    ++next_range;
    range_started = false;
  }
  stream.dec_pos = stream.dec_end;
}

// The complete records of the buffer that start in a range, into
// record_starts; walk_end is where the next one would start. -1 after the
// line about a record that runs past its span's data.
int bam_reader::walk_range_records(uint64_t& walk_end) {
  record_starts.clear();
  checked_records.clear();
  checked_beyond = 0;
  seek_range_record();
  for (;;) {
    const uint64_t at = stream.dec_pos;
    if (at + block_size_field > stream.dec_end) break;
    const uint64_t extent = block_size_field + uint64_t(load_u32(stream.dec_buf + at));
    const bgzf_stream::block_mark* first = stream.mark_of(at);
    const bgzf_stream::block_mark* last = stream.mark_of(std::min(at + extent, stream.dec_end) - 1);
    if (first && last && first->span != last->span) {
      say("BAM record at compressed offset " + std::to_string(first->file_offset) +
                    ": it runs past the end of the byte range read for it\n");
      status = -1;
      return -1;
    }
    if (at + extent > stream.dec_end) break;
    record_starts.push_back(at);
    stream.dec_pos = at + extent;
    seek_range_record();
  }
  walk_end = stream.dec_pos;
  return 0;
}
