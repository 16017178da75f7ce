// A stretch of a BGZF file in virtual offsets, the unit of a BAM index: the
// compressed offset of a block shifted left by 16 bits, plus an offset into
// that block's inflated bytes. A range holds the records that start at or
// after `begin` and before `end`; a BAM index's chunks end where their last
// record ends, so such a range holds whole records only.
#pragma once
#include <cstdint>

struct virtual_range {
  uint64_t begin = 0;
  uint64_t end = 0;

  uint64_t begin_block() const { return begin >> 16; }
  uint32_t begin_within() const { return uint32_t(begin & 0xffff); }
  uint64_t end_block() const { return end >> 16; }
  uint32_t end_within() const { return uint32_t(end & 0xffff); }
};
