// Per-base depth without a per-base array: every covered stretch of every
// record becomes one (start, end) pair in its slot's list for its reference;
// each reference's pairs are then sorted and swept once into maximal runs.
#include "coverage/coverage_engine.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "alignments/cigar_walk.h"
#include "reader/records/little_endian.h"
#include "reader/records/record_filter.h"
#include "reader/bam_scan.h"
#include "coverage/bigwig_chromosomes.h"
#include "coverage/position_sort.h"
#include "reader/batches/thread_offsets.h"
#include "regions/region_selection.h"

namespace {
using position_list = std::vector<uint32_t>;

// The segments one slot found on one reference: starts[k] and ends[k] bound
// the k-th.
struct reference_segments {
  position_list starts;
  position_list ends;
};
// [slot][reference]
using segment_table = std::vector<std::vector<reference_segments>>;

// Appends the covered stretches of one record to its slot's lists: M, D, =
// and X cover bases (see cigar::covers_reference), N only moves along the
// reference. Ends are computed in 64 bits and clamped to [0, length]: a
// 32-bit pos + oplen overflows near 2^31 and would give a wrong or negative
// segment. Stretches of one record that touch (M next to D, or across an
// insertion) are stored as one segment; the depth is the same and the lists
// are shorter.
void add_record_segments(bam_record& view, int64_t length, reference_segments& out) {
  position_list& starts = out.starts;
  position_list& ends = out.ends;
  const uint32_t n_ops = view.cigar_size();
  const uint32_t* ops = view.cigar();
  if (!ops) return;
  int64_t last_end = -1;  // end of this record's latest stored segment
  walk_cigar(ops, n_ops, view.core->pos, [&](const cigar_step& step) {
    if (!cigar::covers_reference(step.op)) return;
    const int64_t from = std::clamp<int64_t>(step.ref_pos, 0, length);
    const int64_t to = std::clamp<int64_t>(step.ref_pos + step.length, 0, length);
    if (from >= to) return;
    if (from == last_end) {
      ends.back() = uint32_t(to);
    } else {
      starts.push_back(uint32_t(from));
      ends.push_back(uint32_t(to));
    }
    last_end = to;
  });
}

// One covered interval, clamped to [0, length].
void add_interval(int64_t from, int64_t to, int64_t length, reference_segments& out) {
  from = std::clamp<int64_t>(from, 0, length);
  to = std::clamp<int64_t>(to, 0, length);
  if (from >= to) return;
  out.starts.push_back(uint32_t(from));
  out.ends.push_back(uint32_t(to));
}


// Read 2 of a pair: FLAG 0x1 and 0x80 without 0x40. Everything else
// (unpaired reads included) is taken as read 1.
bool second_read(uint16_t flag) {
  return (flag & flag_paired) && (flag & flag_second) && !(flag & flag_first);
}

// The strand a library gives a record whose own alignment is on `minus`.
bool library_minus(bool minus, bool second, library_strand library) {
  switch (library) {
    case library_strand::none: return minus;
    case library_strand::forward: return minus != second;
    case library_strand::reverse: return minus == second;
  }
  return minus;
}

// A properly paired record whose TLEN is positive stands for its fragment.
bool carries_fragment(const bam_core& core) {
  return (core.flag & flag_paired) && (core.flag & flag_proper_pair) && core.tlen > 0;
}
// Its mate (negative TLEN) is left out, so that each pair counts once.
bool mate_of_fragment(const bam_core& core) {
  return (core.flag & flag_paired) && (core.flag & flag_proper_pair) && core.tlen < 0;
}

// A fragment's strand is that of read 1 under "none" and "forward", the
// opposite under "reverse": read 1's strand is this record's own when it is
// read 1, its mate's (FLAG 0x20) when it is read 2.
bool fragment_minus(uint16_t flag, library_strand library) {
  const bool read1_minus = second_read(flag) ? (flag & flag_mate_reverse) : (flag & flag_reverse);
  return library == library_strand::reverse ? !read1_minus : read1_minus;
}

// Which of a call's tracks take a record on the given strand.
bool track_takes(strand_track track, bool minus) {
  return track == strand_track::both || (track == strand_track::minus) == minus;
}

// Moves every slot's starts (or ends) for reference r into one list of
// exactly the total size, releasing the slot lists as it goes.
position_list gather_positions(segment_table& table, int32_t r, size_t total,
                               position_list reference_segments::*side) {
  position_list all;
  all.reserve(total);
  for (std::vector<reference_segments>& slot : table) {
    position_list& part = slot[r].*side;
    all.insert(all.end(), part.begin(), part.end());
    position_list().swap(part);
  }
  return all;
}

size_t segment_count(const segment_table& table, int32_t r,
                     position_list reference_segments::*side = &reference_segments::starts) {
  size_t total = 0;
  for (const std::vector<reference_segments>& slot : table) total += (slot[r].*side).size();
  return total;
}

// Walks the sorted starts and ends of one reference of length `length` and
// hands each stretch of constant depth to emit(depth, bases), in order, from
// base 0 to the reference end.
template <class Emit>
void sweep_depths(const position_list& starts, const position_list& ends, int32_t length,
                  Emit&& emit) {
  constexpr int32_t none_left = INT32_MAX;
  const size_t n = starts.size();
  size_t i = 0, j = 0;
  int32_t at = 0;
  int32_t depth = 0;
  while (i < n || j < n) {
    const int32_t next_start = i < n ? int32_t(starts[i]) : none_left;
    const int32_t next_end = j < n ? int32_t(ends[j]) : none_left;
    const int32_t next = std::min(next_start, next_end);
    if (at < next) {
      emit(depth, next - at);
      at = next;
    }
    // The lists are sorted, so "<= at" takes exactly the positions equal to
    // `at`; it also keeps every step moving on should they ever not be.
    while (i < n && int32_t(starts[i]) <= at) ++depth, ++i;
    while (j < n && int32_t(ends[j]) <= at) --depth, ++j;
  }
  if (at < length) emit(depth, length - at);
}

// Emitted stretches joined so that neighbouring runs never share a value.
struct run_builder {
  std::vector<int32_t>& values;
  std::vector<int32_t>& lengths;
  void operator()(int32_t value, int32_t bases) {
    if (!values.empty() && values.back() == value) {
      lengths.back() += bases;
    } else {
      values.push_back(value);
      lengths.push_back(bases);
    }
  }
};

// Gathers and sorts one side (starts or ends) of reference r's segments.
void sort_reference_side(segment_table& table, int32_t r, int side, position_list& sorted) {
  position_list reference_segments::*member =
      side == 0 ? &reference_segments::starts : &reference_segments::ends;
  sorted = gather_positions(table, r, segment_count(table, r, member), member);
  position_list scratch;
  sort_positions(sorted, scratch);
}

// The runs are built in lists of this call and moved into place at the
// end: the list headers of neighbouring references share cache lines that
// other threads are writing. They are reserved for the most runs there can
// be, so they never move while they grow; the part never reached is never
// touched and, in the large lists where it matters, takes no memory.
void build_reference_runs(position_list& starts, position_list& ends, int32_t length,
                          std::vector<int32_t>& values_out, std::vector<int32_t>& lengths_out) {
  if (length <= 0) return;
  if (starts.empty()) {
    values_out.assign(1, 0);
    lengths_out.assign(1, length);
    return;
  }
  // n segments make at most 2n + 1 runs, and never more than the bases.
  const size_t most_runs = std::min<size_t>(2 * starts.size() + 1, size_t(length));
  std::vector<int32_t> values, lengths;
  values.reserve(most_runs);
  lengths.reserve(most_runs);
  sweep_depths(starts, ends, length, run_builder{values, lengths});
  position_list().swap(starts);
  position_list().swap(ends);
  values_out = std::move(values);
  lengths_out = std::move(lengths);
}

// The references that have segments, largest first, so that a big one taken
// last does not leave the other threads idle at the end. The others need no
// sorting or sweeping: a header of many references, few of them covered,
// would otherwise pay a scheduling step for each.
std::vector<int32_t> references_by_size(const segment_table& table, int32_t n_refs) {
  std::vector<size_t> events(n_refs);
  std::vector<int32_t> order;
  for (int32_t r = 0; r < n_refs; ++r) {
    events[r] = segment_count(table, r);
    if (events[r] > 0) order.push_back(r);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](int32_t a, int32_t b) { return events[a] > events[b]; });
  return order;
}
constexpr const char* out_of_memory_message = "std::bad_alloc";

// Whether the records so far came in reference order, and which references
// a later one has followed: each slot notes the first and last reference of
// its records in a batch (in a cache line of its own), and after the batch
// the slots are checked in order. Unmapped records (refID -1) come last in
// a sorted file, so they count as a reference after every other; refIDs
// outside the header are left out (they add nothing).
class reference_order {
 public:
  reference_order(unsigned slots, int32_t n_refs) : slots_(slots), n_refs_(n_refs) {}

  void see(unsigned slot, int32_t ref_id) {
    const int32_t key = ref_id == -1 ? n_refs_ : ref_id;
    if (key < 0 || key > n_refs_) return;
    slot_refs& s = slots_[slot];
    if (s.first < 0) s.first = key;
    s.backwards |= key < s.last;
    s.last = key;
  }

  // After a batch: false once the records have gone back to an earlier
  // reference. Every reference below done_below() can get no more records.
  bool check_batch() {
    for (slot_refs& s : slots_) {
      if (s.first >= 0) {
        in_order_ = in_order_ && !s.backwards && s.first >= latest_;
        latest_ = std::max(latest_, s.last);
      }
      s = slot_refs();
    }
    return in_order_;
  }
  int32_t done_below() const { return std::min(latest_, n_refs_); }

 private:
  struct alignas(64) slot_refs {
    int32_t first = -1;
    int32_t last = -1;
    bool backwards = false;
  };
  std::vector<slot_refs> slots_;
  int32_t n_refs_;
  int32_t latest_ = 0;
  bool in_order_ = true;
};

// Moves reference r's segments of every track out of the slots' lists.
std::vector<reference_segments_of_slots> take_reference(segment_table& table, int32_t r,
                                                        int32_t n_refs, size_t n_tracks) {
  std::vector<reference_segments_of_slots> per_track(n_tracks);
  for (size_t t = 0; t < n_tracks; ++t) {
    for (std::vector<reference_segments>& slot : table) {
      reference_segments& lists = slot[t * n_refs + r];
      per_track[t].starts.push_back(std::move(lists.starts));
      per_track[t].ends.push_back(std::move(lists.ends));
      lists = reference_segments();
    }
  }
  return per_track;
}
}  // namespace

void runs_of_segments(reference_segments_of_slots& segments, uint32_t length,
                      std::vector<int32_t>& values, std::vector<int32_t>& lengths,
                      unsigned threads) {
  // False when memory runs out: nothing may be thrown out of the team.
  auto gather_sorted = [](std::vector<position_list>& parts, position_list& all) {
    try {
      size_t total = 0;
      for (const position_list& part : parts) total += part.size();
      all.reserve(total);
      for (position_list& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
        position_list().swap(part);
      }
      position_list scratch;
      sort_positions(all, scratch);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  };
  size_t total = 0;
  for (const position_list& part : segments.starts) total += part.size();
  // Short lists are sorted sooner than a team is woken.
  constexpr size_t worth_two = size_t(1) << 16;
  const bool two = threads > 1 && total > worth_two;
  position_list starts, ends;
  bool sorted_starts = false, sorted_ends = false;
#pragma omp parallel sections num_threads(2) if (two)
  {
#pragma omp section
    sorted_starts = gather_sorted(segments.starts, starts);
#pragma omp section
    sorted_ends = gather_sorted(segments.ends, ends);
  }
  if (!sorted_starts || !sorted_ends) throw std::bad_alloc();
  values.clear();
  lengths.clear();
  build_reference_runs(starts, ends, int32_t(length), values, lengths);
}

namespace {
// Appends what one record covers to the lists of every track that takes it.
// `lists` are the slot's lists, n_refs per track.
void add_record(bam_record& view, const coverage_options& options, int32_t n_refs,
                int64_t length, std::vector<reference_segments>& lists) {
  const bam_core& core = *view.core;
  const size_t n_tracks = options.tracks.size();
  const bool reverse = core.flag & flag_reverse;
  if (!options.fragments) {
    const bool minus = library_minus(reverse, second_read(core.flag), options.library);
    for (size_t t = 0; t < n_tracks; ++t) {
      if (track_takes(options.tracks[t], minus))
        add_record_segments(view, length, lists[t * n_refs + core.refID]);
    }
    return;
  }
  int64_t from = core.pos, to;
  bool minus;
  if (carries_fragment(core)) {
    to = from + core.tlen;
    minus = fragment_minus(core.flag, options.library);
  } else {
    to = from + view.reference_bases();
    if (to == from) return;  // no CIGAR: nothing to place
    minus = library_minus(reverse, second_read(core.flag), options.library);
    // Extended from the 5' end along the alignment's own strand.
    if (options.fragment_length > 0) {
      if (reverse) {
        from = to - options.fragment_length;
      } else {
        to = from + options.fragment_length;
      }
    }
  }
  for (size_t t = 0; t < n_tracks; ++t) {
    if (track_takes(options.tracks[t], minus))
      add_interval(from, to, length, lists[t * n_refs + core.refID]);
  }
}

// Sets the depth of every base outside `spans` (sorted, disjoint, 0-based
// half-open) to 0, keeping the runs maximal.
void keep_only_spans(const std::vector<std::pair<int64_t, int64_t>>& spans,
                     std::vector<int32_t>& values, std::vector<int32_t>& lengths) {
  std::vector<int32_t> kept_values, kept_lengths;
  auto append = [&](int32_t value, int64_t length) {
    if (length <= 0) return;
    if (!kept_values.empty() && kept_values.back() == value) {
      kept_lengths.back() += int32_t(length);
    } else {
      kept_values.push_back(value);
      kept_lengths.push_back(int32_t(length));
    }
  };
  size_t next_span = 0;
  int64_t pos = 0;
  for (size_t j = 0; j < values.size(); ++j) {
    const int64_t end = pos + lengths[j];
    // The run is cut at every span edge inside it.
    for (int64_t at = pos; at < end;) {
      while (next_span < spans.size() && spans[next_span].second <= at) ++next_span;
      const bool inside = next_span < spans.size() && spans[next_span].first <= at;
      int64_t until = end;
      if (next_span < spans.size())
        until = std::min(end, inside ? spans[next_span].second : spans[next_span].first);
      append(inside ? values[j] : 0, until - at);
      at = until;
    }
    pos = end;
  }
  values.swap(kept_values);
  lengths.swap(kept_lengths);
}
}  // namespace

bool compute_coverage(const scan_request& request, call_status& status, coverage_runs& out,
                      bool for_bigwig) {
  std::vector<coverage_runs> tracks;
  out = coverage_runs();
  if (!compute_coverage_tracks(request, coverage_options(), status, tracks, for_bigwig))
    return false;
  out = std::move(tracks[0]);
  return true;
}

bool compute_coverage_tracks(const scan_request& request, const coverage_options& options,
                             call_status& status, std::vector<coverage_runs>& tracks,
                             bool for_bigwig) {
  tracks.clear();
  region_selection selection;
  if (!selection.build(options.regions, status)) return false;
  bam_scan scan(request, status);
  scan.set_fields(record_fields::cigar);
  if (for_bigwig) {
    if (!scan.open({header_finding::rule::names_unique, header_finding::rule::length_not_zero}) ||
        !refuse_as_bigwig_chromosomes(scan.ref_names(), scan.ref_lengths(), status))
      return false;
  } else if (!scan.open()) {
    return false;
  }
  if (!selection.attach(scan.ref_names(), status)) return false;
  const bool selective = selection.active();
  const std::vector<uint32_t>& header_lengths = scan.ref_lengths();
  const record_filter& filter = scan.filter();
  const int32_t n_refs = int32_t(scan.ref_names().size());
  const size_t n_tracks = options.tracks.size();
  // Every track's references form one list of n_tracks x n_refs, which the
  // sorting and sweeping below share out as if they were references.
  const int64_t n_lists = int64_t(n_tracks) * n_refs;
  const unsigned threads = scan.threads();

  // The reader may have taken fewer slots than asked for.
  const unsigned slots = scan.reader().slot_count();
  segment_table table(slots, std::vector<reference_segments>(size_t(n_lists)));
  thread_offsets counted;
  counted.assign(slots, 0);
  // An exception must not leave a parallel region (that ends the process),
  // so workers that run out of memory say so here and the calling thread
  // reports it once the region is over.
  std::vector<char> slot_out_of_memory(slots, 0);
  coverage_handoff* handoff = selective ? nullptr : options.handoff;
  reference_order ref_order(slots, n_refs);
  if (handoff && handoff->begin) handoff->begin(scan.ref_names(), header_lengths);
  // After a batch, the references no later record can reach go on.
  auto hand_on_finished = [&] {
    if (!handoff || handoff->out_of_order) return true;
    if (!ref_order.check_batch()) {
      handoff->out_of_order = true;
      return true;
    }
    try {
      for (; handoff->handed < ref_order.done_below(); ++handoff->handed) {
        std::vector<reference_segments_of_slots> per_track =
            take_reference(table, handoff->handed, n_refs, n_tracks);
        handoff->take(handoff->handed, per_track);
      }
    } catch (const std::bad_alloc&) {
      status.fail(out_of_memory_message);
      return false;
    }
    return true;
  };

  const bool finished = scan.run(
      "BAM decompression failed while computing coverage",
      [&](unsigned slot, bam_record& view) {
        const bam_core& core = *view.core;
        if (handoff) ref_order.see(slot, core.refID);
        if (core.refID < 0 || core.refID >= n_refs) return;
        if ((core.flag & flag_unmapped) || !filter.passes(core)) return;
        if (options.fragments && mate_of_fragment(core)) return;
        if (selective && !selection.keeps(view)) return;
        ++counted[slot];
        // A length of 2^31 or more has no signed 32-bit value and gets no runs.
        const int32_t length = int32_t(header_lengths[core.refID]);
        if (length <= 0 || slot_out_of_memory[slot]) return;
        try {
          add_record(view, options, n_refs, length, table[slot]);
        } catch (const std::bad_alloc&) {
          slot_out_of_memory[slot] = 1;
        }
      },
      hand_on_finished);
  if (!finished) return false;
  for (char failed : slot_out_of_memory) {
    if (failed) {
      status.fail(out_of_memory_message);
      return false;
    }
  }
  uint64_t total = 0;
  for (size_t s = 0; s < counted.size(); ++s) total += counted[s];
  std::vector<std::vector<int32_t>> run_values(n_lists), run_lengths(n_lists);
  auto list_length = [&](int64_t k) { return int32_t(header_lengths[k % n_refs]); };
  // Lists are taken one at a time, largest first, in rounds of at least a
  // million segments and two items per thread: between rounds the calling
  // thread checks whether the call should stop, so an interrupt is honoured
  // quickly however many records the file has, while every round still has
  // work for every thread. The starts and the ends of a list are sorted as
  // two items, so that one large reference does not hold up the end of a
  // round by itself; the sweeps follow once every list of the round is
  // sorted. Lists without segments are one run of 0 and need neither.
  const std::vector<int32_t> order = references_by_size(table, int32_t(n_lists));
  const int64_t n_busy = int64_t(order.size());
  for (int64_t k = 0; k < n_lists; ++k) {
    const bool handed_on = handoff && int32_t(k % n_refs) < handoff->handed;
    if (list_length(k) > 0 && segment_count(table, int32_t(k)) == 0 && !handed_on) {
      run_values[k].assign(1, 0);
      run_lengths[k].assign(1, list_length(k));
    }
  }
  std::vector<position_list> sorted_starts(n_lists), sorted_ends(n_lists);
  std::atomic<bool> out_of_memory{false};
  const size_t round_segments = size_t(threads) << 20;
  for (int64_t first = 0; first < n_busy && !out_of_memory;) {
    int64_t last = first;
    for (size_t segments = 0;
         last < n_busy && (segments < round_segments || 2 * size_t(last - first) < threads);)
      segments += segment_count(table, order[last++]);
    if (stop_requested(request, status)) return false;
#pragma omp parallel num_threads(threads)
    {
#pragma omp for schedule(dynamic, 1)
      for (int64_t k = 2 * first; k < 2 * last; ++k) {
        const int32_t r = order[k / 2];
        const int side = int(k % 2);
        if (out_of_memory.load(std::memory_order_relaxed)) continue;
        try {
          sort_reference_side(table, r, side, side == 0 ? sorted_starts[r] : sorted_ends[r]);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
        }
      }
#pragma omp for schedule(dynamic, 1)
      for (int64_t k = first; k < last; ++k) {
        const int32_t r = order[k];
        if (out_of_memory.load(std::memory_order_relaxed)) continue;
        try {
          build_reference_runs(sorted_starts[r], sorted_ends[r], list_length(r), run_values[r],
                               run_lengths[r]);
        } catch (const std::bad_alloc&) {
          out_of_memory = true;
        }
      }
    }
    first = last;
  }
  if (out_of_memory) {
    status.fail(out_of_memory_message);
    return false;
  }
  tracks.resize(n_tracks);
  for (size_t t = 0; t < n_tracks; ++t) {
    coverage_runs& track = tracks[t];
    track.names = scan.ref_names();
    track.lengths = header_lengths;
    track.counted = total;
    track.values.reserve(n_refs);
    track.run_lengths.reserve(n_refs);
    for (int32_t r = 0; r < n_refs; ++r) {
      track.values.push_back(std::move(run_values[t * n_refs + r]));
      track.run_lengths.push_back(std::move(run_lengths[t * n_refs + r]));
      if (selective)
        keep_only_spans(selection.covered(size_t(r), int64_t(header_lengths[r])),
                        track.values.back(), track.run_lengths.back());
    }
  }
  return true;
}
