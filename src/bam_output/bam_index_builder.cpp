// BAI and CSI indexes from the records as they are written.
#include "bam_output/bam_index_builder.h"

#include <algorithm>
#include <limits>

#include "reader/records/little_endian.h"

namespace {

// The largest value, so an empty window loses each std::min in bin_offset without a test of its
// own.
constexpr uint64_t no_offset = std::numeric_limits<uint64_t>::max();

void put_u32(std::vector<uint8_t>& out, uint32_t value) { append_le(out, value, 4); }
void put_u64(std::vector<uint8_t>& out, uint64_t value) { append_le(out, value, 8); }

// Bins of the levels above `level` (the first bin number of that level).
uint32_t first_bin_of_level(int level) { return ((1u << (3 * level)) - 1) / 7; }

}  // namespace

// Tries the smallest bins first and widens eightfold per level until the first and last base share
// a bin; bin 0 spans everything. With min_shift 14 and depth 5, [16000, 17000) straddles two
// windows (0 and 1) but shares bin 0 of the next level, giving 585 + 0. Needs end > begin, which
// add() ensures.
uint32_t bam_index_builder::bin_of(int64_t begin, int64_t end, int min_shift, int depth) {
  --end;
  int shift = min_shift;
  for (int level = depth; level > 0; --level, shift += 3) {
    if ((begin >> shift) == (end >> shift))
      return first_bin_of_level(level) + uint32_t(begin >> shift);
  }
  return 0;
}

bam_index_builder::bam_index_builder(index_kind kind,
                                     const std::vector<uint32_t>& reference_lengths)
    : kind_(kind), refs_(reference_lengths.size()) {
  if (kind == index_kind::csi) {
    // A longest reference of 2^29 bases keeps depth 5; one base more gives depth 6, which reaches
    // 2^32 and so covers any 32-bit length.
    const uint32_t longest =
        reference_lengths.empty()
            ? 0
            : *std::max_element(reference_lengths.begin(), reference_lengths.end());
    while ((int64_t(1) << (min_shift_ + 3 * depth_)) < int64_t(longest)) ++depth_;
  }
}

void bam_index_builder::close_run() {
  if (!in_run_) return;
  std::vector<chunk>& chunks = refs_[size_t(run_ref_)].bins[run_bin_];
  // Runs that meet in one BGZF block are read together anyway.
  if (!chunks.empty() && (chunks.back().end >> 16) == (run_begin_ >> 16)) {
    // The joined chunk also spans records of other bins written between the two runs.
    chunks.back().end = run_end_;
  } else {
    chunks.push_back({run_begin_, run_end_});
  }
  in_run_ = false;
}

void bam_index_builder::note_windows(reference_index& r, int64_t begin, int64_t end,
                                     uint64_t start) {
  const size_t first = size_t(begin >> min_shift_);
  const size_t last = size_t((end - 1) >> min_shift_);
  // Only grows: a long earlier record may already have reached further than this one.
  if (r.first_in_window.size() <= last) r.first_in_window.resize(last + 1, no_offset);
  for (size_t w = first; w <= last; ++w) {
    // The first record to reach a window keeps it; as records arrive in file order, that is the
    // lowest start.
    if (r.first_in_window[w] == no_offset) r.first_in_window[w] = start;
  }
}

bool bam_index_builder::add(int32_t ref, int64_t begin, int64_t end, bool unmapped,
                            uint64_t start, uint64_t stop) {
  if (!error_.empty()) return false;
  if (ref < 0) {
    close_run();
    unplaced_seen_ = true;
    ++unplaced_;
    return true;
  }
  if (size_t(ref) >= refs_.size()) {
    error_ = "a record's reference is not in the header";
    return false;
  }
  // Equal starts pass, and a higher reference restarts the comparison: reference 1 at 10 may
  // follow reference 0 at 500.
  if (unplaced_seen_ || ref < last_ref_ || (ref == last_ref_ && begin < last_begin_)) {
    error_ = "the records are not sorted by coordinate";
    return false;
  }
  const int64_t reach = int64_t(1) << (min_shift_ + 3 * depth_);
  if (begin < 0) begin = 0;
  // note_windows and bin_of both look at end - 1, so an empty span is widened to one base.
  if (end <= begin) end = begin + 1;
  if (end > reach) {
    error_ = "a record ends beyond position " + std::to_string(reach) +
             ", which a BAI index cannot hold (use index = \"csi\")";
    return false;
  }
  last_ref_ = ref;
  last_begin_ = begin;
  reference_index& r = refs_[size_t(ref)];
  if (!r.seen) {
    r.first = start;
    r.seen = true;
  }
  r.last = stop;
  // An unmapped record that has a reference still enters the windows and bins below.
  ++(unmapped ? r.unmapped : r.mapped);
  note_windows(r, begin, end, start);
  const uint32_t bin = bin_of(begin, end, min_shift_, depth_);
  // While reference and bin stay the same, only run_end_ moves; the chunk is stored when the run
  // closes.
  if (!in_run_ || run_ref_ != ref || run_bin_ != bin) {
    close_run();
    in_run_ = true;
    run_ref_ = ref;
    run_bin_ = bin;
    run_begin_ = start;
  }
  run_end_ = stop;
  return true;
}

// The first record overlapping the bin's span: no record that a query
// inside the span wants can start before it.
uint64_t bam_index_builder::bin_offset(const reference_index& r, uint32_t bin) const {
  // Finds the bin's level, then the windows it spans: at depth 5, bin 586 is the second bin of
  // level 4, so it covers windows 8 to 15.
  int level = 0;
  while (level < depth_ && first_bin_of_level(level + 1) <= bin) ++level;
  const uint64_t windows = uint64_t(1) << (3 * (depth_ - level));
  const uint64_t first = uint64_t(bin - first_bin_of_level(level)) * windows;
  uint64_t best = no_offset;
  // The list stops at the last window a record overlapped, which may lie inside the bin's span.
  const uint64_t end = std::min<uint64_t>(first + windows, r.first_in_window.size());
  for (uint64_t w = first; w < end; ++w) best = std::min(best, r.first_in_window[w]);
  return best;
}

void bam_index_builder::put_reference(std::vector<uint8_t>& out, reference_index& r,
                                      const std::function<uint64_t(uint64_t)>& to_virtual) const {
  const bool csi = kind_ == index_kind::csi;
  put_u32(out, uint32_t(r.bins.size() + (r.seen ? 1 : 0)));
  for (const auto& entry : r.bins) {
    put_u32(out, entry.first);
    if (csi) put_u64(out, to_virtual(bin_offset(r, entry.first)));
    put_u32(out, uint32_t(entry.second.size()));
    for (const chunk& c : entry.second) {
      put_u64(out, to_virtual(c.begin));
      put_u64(out, to_virtual(c.end));
    }
  }
  // At depth 5 the number is 37449 + 1 = 37450, beyond the last real bin, 37448, so it cannot
  // collide with a bin_of result.
  if (r.seen) {
    // The pseudo-bin: the reference's offsets, then its counts.
    put_u32(out, first_bin_of_level(depth_ + 1) + 1);
    if (csi) put_u64(out, 0);
    // Two chunks by form, but the second carries the counts, which must not pass through
    // to_virtual.
    put_u32(out, 2);
    put_u64(out, to_virtual(r.first));
    put_u64(out, to_virtual(r.last));
    put_u64(out, r.mapped);
    put_u64(out, r.unmapped);
  }
  if (csi) return;
  // An empty window takes the offset of the window before it, which no
  // record a query wants there can start before.
  put_u32(out, uint32_t(r.first_in_window.size()));
  // Windows before the first record get 0: offsets none, A, none are written as 0, A, A.
  uint64_t previous = 0;
  for (uint64_t offset : r.first_in_window) {
    if (offset != no_offset) previous = to_virtual(offset);
    put_u64(out, previous);
  }
}

std::vector<uint8_t> bam_index_builder::bytes(
    const std::function<uint64_t(uint64_t)>& to_virtual) {
  // The last run is still open unless an unplaced record closed it; without this its chunk would
  // be missing from the index.
  close_run();
  std::vector<uint8_t> out;
  if (kind_ == index_kind::csi) {
    out = {'C', 'S', 'I', 1};
    put_u32(out, uint32_t(min_shift_));
    put_u32(out, uint32_t(depth_));
    put_u32(out, 0);  // no auxiliary data
  } else {
    out = {'B', 'A', 'I', 1};
  }
  put_u32(out, uint32_t(refs_.size()));
  for (reference_index& r : refs_) put_reference(out, r, to_virtual);
  put_u64(out, unplaced_);
  return out;
}
