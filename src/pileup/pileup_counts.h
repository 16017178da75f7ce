// Counters of a pileup, kept in blocks of consecutive positions so that
// only the covered parts of the genome take memory, and turned into rows
// once no later record can reach a block.
//
// Contract: each count_blocks belongs to one slot while records are read;
// merge_blocks and row_writer run on the calling thread between batches and
// open their own parallel regions of up to `threads` threads. Nothing here
// fails but by running out of memory (std::bad_alloc, which the engine
// turns into a failed status).
#pragma once
#include <cstdint>
#include <map>
#include <vector>

#include "pileup/pileup_engine.h"
#include "pileup/read_bases.h"
#include "regions/reference_interval.h"

// Where one count goes within a position: (base slot, strand, bin).
struct count_layout {
  int32_t n_bins = 1;
  int32_t per_position = 2 * n_pileup_bases;  // counters of one position
  int shift = 12;                             // a block holds 2^shift positions

  explicit count_layout(int32_t bins);
  int32_t index(uint8_t slot, bool reverse, int32_t bin) const {
    return (int32_t(slot) * 2 + reverse) * n_bins + bin;
  }
  int64_t positions() const { return int64_t(1) << shift; }
  // A block's key: the reference in the high half, so keys sort as the file does.
  int64_t key(int32_t ref, int64_t pos) const { return (int64_t(ref) << 32) | (pos >> shift); }
};

// Blocks by key. A map: rows come out in key order, and blocks are only
// looked up when a read crosses into the next one.
class count_blocks {
 public:
  using block = std::vector<uint32_t>;
  explicit count_blocks(const count_layout& layout) : layout_(layout) {}

  // Adds 1 at `pos` of reference `ref`.
  void add(int32_t ref, int64_t pos, int32_t index) {
    const int64_t k = layout_.key(ref, pos);
    if (k != last_key_ || !last_) {
      block& b = blocks_[k];
      if (b.empty()) b.assign(size_t(layout_.positions() * layout_.per_position), 0);
      last_ = b.data();
      last_key_ = k;
    }
    ++last_[(pos & (layout_.positions() - 1)) * layout_.per_position + index];
  }
  std::map<int64_t, block>& blocks() { return blocks_; }
  // Call after changing blocks() from outside.
  void forget_last() { last_ = nullptr; }

 private:
  const count_layout& layout_;
  std::map<int64_t, block> blocks_;
  int64_t last_key_ = -1;
  uint32_t* last_ = nullptr;
};

// Adds every slot's blocks into `total` (in parallel over the blocks) and
// empties the slots.
void merge_blocks(const std::vector<count_blocks*>& slots, count_blocks& total, unsigned threads);

// A region to report and the output rows its positions go to.
struct report_region : reference_interval {
  int32_t index;  // into the output's per-region rows
};

// Turns finished blocks into rows: every block of `total` that lies wholly
// before (ref, pos) is reported and released, the blocks shared out among
// `threads` threads, each writing chunks of its own. With regions, each
// position goes to the rows of every region holding it.
class row_writer {
 public:
  row_writer(const count_layout& layout, const pileup_options& options,
             std::vector<report_region> regions, unsigned threads);
  void finish_before(count_blocks& total, int32_t ref, int64_t pos);
  void finish_all(count_blocks& total) { finish_before(total, INT32_MAX, 0); }
  // The chunks, region after region.
  void take_rows(pileup_rows& out);

 private:
  void write_position(int64_t pos, const uint32_t* counts, row_chunk& rows) const;
  const count_layout& layout_;
  const pileup_options& options_;
  std::vector<report_region> regions_;         // sorted by reference and start
  std::vector<std::vector<row_chunk>> rows_;   // per region, or one for all
  unsigned threads_;
};
