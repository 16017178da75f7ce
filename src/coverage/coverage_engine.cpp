// Per-base depth without a per-base array: every covered stretch of every
// record becomes one (start, end) pair in its slot's list for its reference;
// each reference's pairs are then sorted and swept once into maximal runs.
#include "coverage/coverage_engine.h"

#include <Rcpp.h>
#include <omp.h>

#include <algorithm>
#include <numeric>

#include "interface/bam_session.h"
#include "reader/little_endian.h"
#include "reader/record_filter.h"
#include "reader/record_scan.h"
#include "coverage/position_sort.h"

namespace {
using position_list = std::vector<uint32_t>;
// [slot][reference]
using segment_table = std::vector<std::vector<position_list>>;

// M, D, = and X cover bases; N only moves along the reference.
constexpr uint32_t covering_ops_mask = 0x185;
constexpr uint32_t cigar_ref_skip = 3;

// Appends the covered stretches of one record to its slot's lists. Ends are
// computed in 64 bits and clamped to [0, length]: a 32-bit pos + oplen
// overflows near 2^31 and would give a wrong or negative segment. Stretches
// of one record that touch (M next to D, or across an insertion) are stored
// as one segment; the depth is the same and the lists are shorter.
void add_record_segments(pbam1_t& view, int64_t length, position_list& starts,
                         position_list& ends) {
  const uint32_t n_ops = view.cigar_size();
  const uint32_t* ops = view.cigar();
  if (!ops) return;
  int64_t pos = view.core->pos;
  int64_t last_end = -1;  // end of this record's latest stored segment
  for (uint32_t i = 0; i < n_ops; ++i) {
    const uint32_t word = load_u32(ops + i);
    const uint32_t op = word & 0xF;
    const int64_t oplen = word >> 4;
    if ((covering_ops_mask >> op) & 1) {
      const int64_t end = pos + oplen;
      const int64_t from = std::clamp<int64_t>(pos, 0, length);
      const int64_t to = std::clamp<int64_t>(end, 0, length);
      if (from < to) {
        if (from == last_end) {
          ends.back() = uint32_t(to);
        } else {
          starts.push_back(uint32_t(from));
          ends.push_back(uint32_t(to));
        }
        last_end = to;
      }
      pos = end;
    } else if (op == cigar_ref_skip) {
      pos += oplen;
    }
  }
}

// Moves every slot's list for reference r into one list of exactly the total
// size, releasing the slot lists as it goes.
position_list gather_positions(segment_table& table, int32_t r, size_t total) {
  position_list all;
  all.reserve(total);
  for (std::vector<position_list>& slot : table) {
    all.insert(all.end(), slot[r].begin(), slot[r].end());
    position_list().swap(slot[r]);
  }
  return all;
}

void release_positions(segment_table& table, int32_t r) {
  for (std::vector<position_list>& slot : table) position_list().swap(slot[r]);
}

// Walks the sorted starts and ends of one reference of length `length` and
// hands each stretch of constant depth to emit(depth, bases), in order, from
// base 0 to the reference end.
template <class Emit>
void sweep_depths(const position_list& starts, const position_list& ends, int32_t length,
                  Emit&& emit) {
  size_t i = 0, j = 0;
  const size_t n = starts.size();
  int32_t at = 0;
  int32_t depth = 0;
  while (i < n || j < n) {
    int32_t next = j < n ? int32_t(ends[j]) : INT32_MAX;
    if (i < n && int32_t(starts[i]) < next) next = int32_t(starts[i]);
    if (at < next) {
      emit(depth, next - at);
      at = next;
    }
    while (i < n && int32_t(starts[i]) == at) ++depth, ++i;
    while (j < n && int32_t(ends[j]) == at) --depth, ++j;
  }
  if (at < length) emit(depth, length - at);
}

// Emitted stretches joined so that neighbouring runs never share a value.
struct run_builder {
  std::vector<int32_t>* values;
  std::vector<int32_t>* lengths;
  void operator()(int32_t value, int32_t bases) const {
    if (!values->empty() && values->back() == value)
      lengths->back() += bases;
    else
      values->push_back(value), lengths->push_back(bases);
  }
};

struct run_counter {
  size_t runs = 0;
  bool any = false;
  int32_t last = 0;
  void operator()(int32_t value, int32_t) {
    if (!any || value != last) ++runs;
    any = true;
    last = value;
  }
};

void build_reference_runs(segment_table& starts_table, segment_table& ends_table, int32_t r,
                          int32_t length, std::vector<int32_t>& values, std::vector<int32_t>& lengths) {
  size_t total = 0;
  for (const std::vector<position_list>& slot : starts_table) total += slot[r].size();
  if (length <= 0 || total == 0) {
    release_positions(starts_table, r);
    release_positions(ends_table, r);
    if (length > 0) values.assign(1, 0), lengths.assign(1, length);
    return;
  }
  position_list scratch;
  position_list starts = gather_positions(starts_table, r, total);
  sort_positions(starts, scratch);
  position_list ends = gather_positions(ends_table, r, total);
  sort_positions(ends, scratch);

  run_counter counter;
  sweep_depths(starts, ends, length, counter);
  values.reserve(counter.runs);
  lengths.reserve(counter.runs);
  sweep_depths(starts, ends, length, run_builder{&values, &lengths});
}

// Largest references first, so that a big one taken last does not leave the
// other threads idle at the end.
std::vector<int32_t> references_by_size(const segment_table& starts_table, int32_t n_refs) {
  std::vector<size_t> events(n_refs, 0);
  for (const std::vector<position_list>& slot : starts_table)
    for (int32_t r = 0; r < n_refs; ++r) events[r] += slot[r].size();
  std::vector<int32_t> order(n_refs);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return events[a] > events[b]; });
  return order;
}
}  // namespace

int32_t compute_coverage(const std::string& bam_path, unsigned threads, int min_mapq,
                         int required_flags, int excluded_flags,
                         std::vector<std::string>& header_names,
                         std::vector<uint32_t>& header_lengths,
                         std::vector<std::vector<int32_t>>& run_values,
                         std::vector<std::vector<int32_t>>& run_lengths) {
  if (threads < 1) threads = 1;
  const record_filter filter(min_mapq, required_flags, excluded_flags);

  pbam_in reader;
  header_names.clear();
  header_lengths.clear();
  open_bam_or_stop(reader, bam_path, threads, header_names, header_lengths);
  const int32_t n_refs = int32_t(header_names.size());

  segment_table starts_table(threads, std::vector<position_list>(n_refs));
  segment_table ends_table(threads, std::vector<position_list>(n_refs));

  scan_result result = scan_records(reader, [&](unsigned slot, pbam1_t& view) {
    const bam_core& core = *view.core;
    if (core.refID < 0 || core.refID >= n_refs) return;
    if ((core.flag & flag_unmapped) || !filter.passes(core)) return;
    // A length of 2^31 or more has no signed 32-bit value and gets no runs.
    const int32_t length = int32_t(header_lengths[core.refID]);
    if (length <= 0) return;
    add_record_segments(view, length, starts_table[slot][core.refID],
                        ends_table[slot][core.refID]);
  });
  reader.clear_buffers();
  if (result == scan_result::fill_failed)
    Rcpp::stop("BAM decompression failed while computing coverage");

  run_values.assign(n_refs, std::vector<int32_t>());
  run_lengths.assign(n_refs, std::vector<int32_t>());
  const std::vector<int32_t> order = references_by_size(starts_table, n_refs);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int32_t k = 0; k < n_refs; ++k) {
    const int32_t r = order[k];
    build_reference_runs(starts_table, ends_table, r, int32_t(header_lengths[r]), run_values[r],
                         run_lengths[r]);
  }
  return n_refs;
}
