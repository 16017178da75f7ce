/*
 * Turns per-position base counters into chunks of output rows. Counters live either in keyed
 * blocks, filled per slot and joined by merge_blocks, or in one flat table that covers the
 * requested regions. The row writer cuts finished blocks or table regions into tasks, and its
 * threads filter the positions and build one chunk per task. Chunks are kept per output in task
 * order until take_rows hands them over. Both sources use the same count_layout, so the code that
 * writes a position does not depend on where its counters came from.
 */
#include "pileup/pileup_counts.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <new>

namespace {
// About this many counters per block (64 KiB, below the size from which
// malloc maps fresh pages for every block): large enough that a read
// rarely crosses into another block, small enough that sparse data does not
// fill memory with zeros.
constexpr int64_t block_counters = int64_t(1) << 14;
}  // namespace

// A bin count below 1 is taken as one bin, so per_position is never zero.
count_layout::count_layout(int32_t bins)
    : n_bins(std::max(bins, 1)), per_position(2 * n_pileup_bases * std::max(bins, 1)) {
  // A block spans 2^shift positions, doubled while the next size still fits in block_counters.
  // With 16 counters per position, shift stops at 10: 1024 * 16 = 16384. Shift never goes below 4,
  // so with many bins a block may exceed block_counters.
  shift = 4;
  while (shift < 16 && (int64_t(2) << shift) * per_position <= block_counters) ++shift;
}

// Moves or adds the blocks of all slots into `total` and leaves the slots empty. The map is
// changed by one thread first; the parallel part then touches counters alone, so it needs no
// locks.
void merge_blocks(const std::vector<count_blocks*>& slots, count_blocks& total, unsigned threads) {
  struct addition {
    std::vector<uint32_t>* into;
    std::vector<uint32_t>* from;
  };
  std::vector<addition> additions;
  auto& into = total.blocks();
  for (count_blocks* slot : slots) {
    for (auto& [key, counts] : slot->blocks()) {
      auto found = into.find(key);
      if (found == into.end()) {
        // The first slot with a key gives its vector away without copying. Later slots find that
        // entry and are added to it.
        into.emplace(key, std::move(counts));
      } else {
        // These pointers are used after further emplaces, so the map must keep its elements in
        // place as it grows. The `from` vectors stay alive until the slots are cleared at the end.
        additions.push_back({&found->second, &counts});
      }
    }
  }
  // Blocks met by several slots are added in slot order per block, so the
  // sums are the same whatever the team; each block is one thread's.
  std::stable_sort(additions.begin(), additions.end(),
                   [](const addition& a, const addition& b) { return a.into < b.into; });
  // Index at which each target's run of additions begins, closed by the total count. Targets A, A,
  // B give 0, 2, 3: two groups. No additions give a lone 0 and no groups.
  std::vector<size_t> starts;
  for (size_t i = 0; i < additions.size(); ++i)
    if (i == 0 || additions[i].into != additions[i - 1].into) starts.push_back(i);
  starts.push_back(additions.size());
  const int64_t n_groups = int64_t(starts.size()) - 1;
  if (n_groups < 4) threads = 1;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int64_t g = 0; g < n_groups; ++g) {
    for (size_t i = starts[g]; i < starts[g + 1]; ++i) {
      uint32_t* to = additions[i].into->data();
      const uint32_t* from = additions[i].from->data();
      const size_t n = additions[i].into->size();
      for (size_t j = 0; j < n; ++j) to[j] += from[j];
    }
  }
  for (count_blocks* slot : slots) {
    slot->blocks().clear();
    slot->forget_last();
  }
  total.forget_last();
}

// Spans hold an inclusive last position, while regions end one past theirs. Regions on references
// outside 0 to n_refs - 1 get no counters.
region_table::region_table(const count_layout& layout,
                           const std::vector<report_region>& regions, int32_t n_refs)
    : layout_(layout), spans_(size_t(std::max(n_refs, 0))) {
  for (const report_region& r : regions)
    if (r.ref >= 0 && r.ref < n_refs) spans_[r.ref].push_back({r.begin, r.end - 1, 0});
  size_t positions = 0;
  for (std::vector<span>& spans : spans_) {
    std::sort(spans.begin(), spans.end(),
              [](const span& a, const span& b) { return a.first < b.first; });
    // Overlapping or touching regions share one span.
    std::vector<span> merged;
    for (const span& s : spans) {
      // Regions 10-20 and 20-30 become spans 10..19 and 20..29; since 20 <= 19 + 1 they merge into
      // 10..29. The merged spans are sorted and disjoint, as find() requires.
      if (!merged.empty() && s.first <= merged.back().last + 1) {
        merged.back().last = std::max(merged.back().last, s.last);
      } else {
        merged.push_back(s);
      }
    }
    for (span& s : merged) {
      // Offsets count positions across all references: if the first span covers 20 positions, the
      // next one starts at offset 20.
      s.offset = positions;
      positions += size_t(s.last - s.first + 1);
    }
    spans = std::move(merged);
  }
  if (positions) memory_ = std::make_unique<row_memory>(positions * layout.per_position * 4);
}

// Returns the first counter of the position, or null when no span covers it. `hint` belongs to the
// caller and names the span found last, so runs of nearby positions skip the search; a stale hint,
// even from another reference, is checked before use.
uint32_t* region_table::find(int32_t ref, int64_t pos, size_t& hint) const {
  if (ref < 0 || size_t(ref) >= spans_.size()) return nullptr;
  const std::vector<span>& spans = spans_[ref];
  if (hint >= spans.size() || spans[hint].first > pos || spans[hint].last < pos) {
    // The span before the first one that starts beyond `pos` is the sole candidate, because spans
    // do not overlap.
    auto at = std::upper_bound(spans.begin(), spans.end(), pos,
                               [](int64_t p, const span& s) { return p < s.first; });
    if (at == spans.begin() || (at - 1)->last < pos) return nullptr;
    hint = size_t(at - spans.begin()) - 1;
  }
  const span& s = spans[hint];
  return reinterpret_cast<uint32_t*>(memory_->data()) +
         (s.offset + size_t(pos - s.first)) * size_t(layout_.per_position);
}

row_writer::row_writer(const count_layout& layout, const pileup_options& options,
                       std::vector<report_region> regions, unsigned threads)
    : layout_(layout), options_(options), regions_(std::move(regions)), threads_(threads),
      arenas_(threads) {
  // One output per region index, and at least one for runs without regions: a highest index of 4
  // gives 5 outputs.
  size_t n_outputs = 1;
  for (const report_region& r : regions_) n_outputs = std::max(n_outputs, size_t(r.index) + 1);
  rows_.resize(n_outputs);
  // finish_before() searches this order by reference and stops at the first region that begins
  // beyond a block.
  std::sort(regions_.begin(), regions_.end(), [](const report_region& a, const report_region& b) {
    return a.ref != b.ref ? a.ref < b.ref : a.begin < b.begin;
  });
}

// Writes out and removes every block that lies wholly before the one holding (ref, pos). Counting
// must be done with those blocks, since a later count there would start a new block and give the
// position a second set of rows.
void row_writer::finish_before(count_blocks& total, int32_t ref, int64_t pos) {
  auto& blocks = total.blocks();
  const int64_t limit = layout_.key(ref, pos);  // the block holding (ref, pos) stays
  // One task per finished block and region that meets it (per block
  // without regions), in report order within each region.
  std::vector<std::vector<uint32_t>> finished;
  std::vector<int64_t> keys;
  while (!blocks.empty() && blocks.begin()->first < limit) {
    keys.push_back(blocks.begin()->first);
    // Tasks point into these vectors' buffers, so `finished` must live until write_tasks()
    // returns. Moving a vector keeps its buffer where it is.
    finished.push_back(std::move(blocks.begin()->second));
    blocks.erase(blocks.begin());
  }
  total.forget_last();
  const int32_t per = layout_.per_position;
  std::vector<task> tasks;
  for (size_t i = 0; i < finished.size(); ++i) {
    // The key's high 32 bits are the reference and the low 32 the block number: with shift 10,
    // block 3 starts at position 3072.
    const int32_t block_ref = int32_t(keys[i] >> 32);
    const int64_t first = (keys[i] & 0xFFFFFFFF) << layout_.shift;
    const int64_t last = first + layout_.positions() - 1;
    if (regions_.empty()) {
      tasks.push_back({finished[i].data(), block_ref, first, last, 0});
      continue;
    }
    // The regions of the block's reference that start before its end.
    auto region = std::lower_bound(
        regions_.begin(), regions_.end(), block_ref,
        [](const report_region& r, int32_t ref) { return r.ref < ref; });
    for (; region != regions_.end() && region->ref == block_ref && region->begin <= last;
         ++region) {
      // Skipped rather than ending the loop: regions are sorted by begin, so a later one may still
      // reach into this block.
      if (region->end <= first) continue;
      const int64_t from = std::max(first, region->begin);
      // Overlapping regions each get their own task, so a shared position is reported once for
      // each of them.
      tasks.push_back({finished[i].data() + (from - first) * per, block_ref, from,
                       std::min(last, region->end - 1), size_t(region->index)});
    }
  }
  write_tasks(tasks);
}

void row_writer::finish_table(const region_table& table) {
  // Pieces of a block's length, so that the threads share long regions.
  const int64_t piece = layout_.positions();
  std::vector<task> tasks;
  size_t hint = 0;
  for (const report_region& region : regions_) {
    const int64_t last = region.end - 1;
    for (int64_t from = region.begin; from <= last; from += piece) {
      // A region lies within one merged span, so the counters of the whole piece follow this
      // pointer without a gap.
      const uint32_t* counts = table.find(region.ref, from, hint);
      if (!counts) continue;
      tasks.push_back({counts, region.ref, from, std::min(last, from + piece - 1),
                       size_t(region.index)});
    }
  }
  write_tasks(tasks);
}

// Rows of the tasks, each written by one thread into a chunk of its own,
// kept in task order within each output.
void row_writer::write_tasks(const std::vector<task>& tasks) {
  // Each task fills its own element, which needs no lock and keeps the order whichever thread runs
  // it.
  std::vector<row_chunk> chunks(tasks.size());
  const int64_t n_tasks = int64_t(tasks.size());
  const int32_t per = layout_.per_position;
  const bool binned = !options_.breaks.empty();
  std::atomic<bool> out_of_memory{false};
#pragma omp parallel num_threads(n_tasks > 1 ? threads_ : 1)
  {
    row_builder rows;
    row_arena& arena = arenas_[omp_get_thread_num()];
#pragma omp for schedule(dynamic, 1)
    for (int64_t t = 0; t < n_tasks; ++t) {
      const task& job = tasks[t];
      try {
        rows.clear();
        for (int64_t p = job.from; p <= job.to; ++p)
          write_position(p, job.counts + (p - job.from) * per, rows);
        if (!rows.pos.empty()) {
          chunks[t] = row_chunk(job.ref, int32_t(job.output), rows, binned, arena);
          // Numbers continue across calls: if sequence_ is 10, task 3 gets 13. Tasks without rows
          // leave gaps, but the order holds.
          chunks[t].sequence = sequence_ + uint64_t(t);
        }
      } catch (const std::bad_alloc&) {
        // An exception must not leave the parallel loop, so it is noted here and thrown again
        // after the team has joined, before sequence_ or rows_ change.
        out_of_memory = true;
      }
    }
  }
  if (out_of_memory) throw std::bad_alloc();
  sequence_ += uint64_t(n_tasks);
  for (size_t t = 0; t < tasks.size(); ++t)
    if (chunks[t].size()) rows_[tasks[t].output].push_back(std::move(chunks[t]));
}

void row_writer::write_position(int64_t pos, const uint32_t* counts, row_builder& rows) const {
  const int32_t bins = layout_.n_bins;
  uint64_t totals[n_pileup_bases];
  bool any = false;
  for (int b = 0; b < n_pileup_bases; ++b) {
    uint64_t sum = 0;
    // A base's counters are contiguous, both strands with all their bins, so this sums the base's
    // whole depth.
    for (int32_t i = 0; i < 2 * bins; ++i) sum += counts[b * 2 * bins + i];
    totals[b] = sum;
    any |= sum != 0;
  }
  if (!any) return;
  // The position needs a second base (the minor allele) seen by
  // min_minor_allele_depth reads; then bases seen by fewer reads than
  // min_nucleotide_depth are left out.
  if (options_.min_minor_allele_depth > 0) {
    // Totals 7, 3, 9 end as largest 9 and second 7. A tie counts as a second base: 5, 5 gives
    // second 5.
    uint64_t largest = 0, second = 0;
    for (int b = 0; b < n_pileup_bases; ++b) {
      if (totals[b] > largest) {
        second = largest;
        largest = totals[b];
      } else if (totals[b] > second) {
        second = totals[b];
      }
    }
    if (second < options_.min_minor_allele_depth) return;
  }
  bool shown[n_pileup_bases];
  bool any_shown = false;
  for (int b = 0; b < n_pileup_bases; ++b) {
    // The test against 0 keeps unseen bases out even when the minimum is 0.
    shown[b] = totals[b] > 0 && totals[b] >= options_.min_nucleotide_depth;
    any_shown |= shown[b];
  }
  if (!any_shown) return;

  auto add_row = [&](uint8_t strand, uint8_t base, int32_t bin, uint64_t count) {
    // Positions and bins count from 0 inside and from 1 in the rows.
    rows.pos.push_back(int32_t(pos + 1));
    rows.strand.push_back(strand);
    rows.base.push_back(base);
    if (!options_.breaks.empty()) rows.bin.push_back(bin + 1);
    rows.count.push_back(int32_t(count));
  };
  // With one strand, the loops below read strand 0 and add the other strand's counter themselves;
  // the row's strand is then 0 instead of 1 or 2.
  const int n_strands = options_.distinguish_strands ? 2 : 1;
  if (options_.distinguish_nucleotides) {
    for (int b = 0; b < n_pileup_bases; ++b) {
      if (!shown[b]) continue;
      for (int s = 0; s < n_strands; ++s) {
        for (int32_t bin = 0; bin < bins; ++bin) {
          uint64_t count = counts[layout_.index(uint8_t(b), s, bin)];
          if (n_strands == 1) count += counts[layout_.index(uint8_t(b), true, bin)];
          if (count) add_row(options_.distinguish_strands ? uint8_t(s + 1) : 0, slot_base[b], bin,
                             count);
        }
      }
    }
    return;
  }
  // Bases are pooled into one count per strand and bin, with base 0 in the row. Bases below the
  // depth minimum stay out of the sum.
  for (int s = 0; s < n_strands; ++s) {
    for (int32_t bin = 0; bin < bins; ++bin) {
      uint64_t count = 0;
      for (int b = 0; b < n_pileup_bases; ++b) {
        if (!shown[b]) continue;
        count += counts[layout_.index(uint8_t(b), s, bin)];
        if (n_strands == 1) count += counts[layout_.index(uint8_t(b), true, bin)];
      }
      if (count) add_row(options_.distinguish_strands ? uint8_t(s + 1) : 0, 0, bin, count);
    }
  }
}

void row_writer::take_rows(pileup_rows& out) {
  for (std::vector<row_chunk>& part : rows_) {
    for (row_chunk& chunk : part) out.chunks.push_back(std::move(chunk));
    // The swap releases the list's memory too, while rows_ keeps its number of outputs for further
    // writing.
    std::vector<row_chunk>().swap(part);
  }
}
