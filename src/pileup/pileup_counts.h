// Counters of a pileup, kept in blocks of consecutive positions so that
// only the covered parts of the genome take memory, and turned into rows
// once no later record can reach a block; for a file in no particular
// order, in one table of the regions' positions instead.
//
// Contract: each count_blocks belongs to one slot while records are read;
// a region_table is shared by every slot, each adding through a
// region_counter of its own (atomic additions). merge_blocks and row_writer
// run on the calling thread between batches (or after the last) and open
// their own parallel regions of up to `threads` threads. Nothing here
// fails but by running out of memory (std::bad_alloc, which the engine
// turns into a failed status).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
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

// A region to report and the output rows its positions go to.
struct report_region : reference_interval {
  int32_t index;  // into the output's per-region rows
};

// Counters of the positions inside the regions only, for a file in no
// particular order, where no block could ever be finished before the end:
// one table over the union of the regions, which every thread adds to at
// once (atomically), its memory bounded by the regions' size. The table is
// mapped, so the pages of positions no read reaches are never touched.
class region_table {
 public:
  region_table(const count_layout& layout, const std::vector<report_region>& regions,
               int32_t n_refs);
  // The counters of (ref, pos), or nullptr outside every region. `hint`
  // (the caller's, one per thread) remembers the last span met.
  uint32_t* find(int32_t ref, int64_t pos, size_t& hint) const;
  const count_layout& layout() const { return layout_; }

 private:
  struct span {
    int64_t first, last;  // 0-based closed
    size_t offset;        // of its first position, in positions
  };
  const count_layout& layout_;
  std::vector<std::vector<span>> spans_;  // per reference, sorted and disjoint
  std::unique_ptr<row_memory> memory_;
};

// What a thread adds to a region_table with: count_blocks' add().
class region_counter {
 public:
  explicit region_counter(const region_table& table) : table_(table) {}
  void add(int32_t ref, int64_t pos, int32_t index) {
    uint32_t* counts = table_.find(ref, pos, hint_);
    if (counts) __atomic_fetch_add(counts + index, 1u, __ATOMIC_RELAXED);
  }

 private:
  const region_table& table_;
  size_t hint_ = 0;
};

// Adds every slot's blocks into `total` (in parallel over the blocks) and
// empties the slots.
void merge_blocks(const std::vector<count_blocks*>& slots, count_blocks& total, unsigned threads);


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
  // Every region's rows from a table counted to the end.
  void finish_table(const region_table& table);
  // The chunks, region after region.
  void take_rows(pileup_rows& out);

 private:
  // Rows of positions from..to of one reference, whose counters lie one
  // position after the other from `counts`, for one output.
  struct task {
    const uint32_t* counts;
    int32_t ref;
    int64_t from, to;
    size_t output;
  };
  void write_tasks(const std::vector<task>& tasks);
  void write_position(int64_t pos, const uint32_t* counts, row_builder& rows) const;
  const count_layout& layout_;
  const pileup_options& options_;
  std::vector<report_region> regions_;         // sorted by reference and start
  std::vector<std::vector<row_chunk>> rows_;   // per region, or one for all
  unsigned threads_;
  std::vector<row_arena> arenas_;  // one per thread
  uint64_t sequence_ = 0;          // of the next chunk made
};
