// A stretch of a BGZF file in virtual offsets, the unit of a BAM index: the
// compressed offset of a block shifted left by 16 bits, plus an offset into
// that block's inflated bytes. A range holds the records that start at or
// after `begin` and before `end`; a BAM index's chunks end where their last
// record ends, so such a range holds whole records only.
//
// A range read for regions of a sorted file may also know the last of them
// in sort order: `last_reference` and `last_end` (0-based, exclusive). Once
// a record of the range starts on a later reference or at or past that end,
// neither it nor any record after it can overlap one of the regions, so the
// range ends there. A last_reference below 0 knows no such bound.
#pragma once
#include <cstdint>

struct virtual_range {
  uint64_t begin = 0;
  uint64_t end = 0;
  int32_t last_reference = -1;
  int64_t last_end = 0;

  bool has_last_region() const { return last_reference >= 0; }
  // Whether a record at (reference, position) lies past the last region; a
  // record without a reference (sorted to the end) does.
  bool past_last_region(int32_t reference, int64_t position) const {
    if (!has_last_region()) return false;
    if (reference < 0 || reference > last_reference) return true;
    return reference == last_reference && position >= last_end;
  }
  // Widens the bound to cover `other`'s regions too (a merge of the two).
  void take_last_region_of(const virtual_range& other) {
    if (!has_last_region() || !other.has_last_region()) {
      last_reference = -1;
      last_end = 0;
    } else if (other.last_reference > last_reference ||
               (other.last_reference == last_reference && other.last_end > last_end)) {
      last_reference = other.last_reference;
      last_end = other.last_end;
    }
  }

  uint64_t begin_block() const { return begin >> 16; }
  uint32_t begin_within() const { return uint32_t(begin & 0xffff); }
  uint64_t end_block() const { return end >> 16; }
  uint32_t end_within() const { return uint32_t(end & 0xffff); }
};
