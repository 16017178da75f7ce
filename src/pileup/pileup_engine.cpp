// The pileup over the batch loop. Each slot counts its records into blocks
// of its own; after each batch the blocks are added together and every
// block that no later record can reach is turned into rows.
//
// Overlapping mates (counted once) need both mates' bases. The leftmost
// mate of a pair whose mate starts inside it counts its bases before the
// mate's start at once and keeps the rest (a "pending" mate); the other
// mate, when it comes, takes the better of the two bases wherever both
// align one. Because records reach the slots in file order, the leftmost
// mate is always seen first; the one exception, two mates at the same
// position in the "wrong" order, waits the same way for its partner.
#include "pileup/pileup_engine.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <new>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>

#include "regions/region_selection.h"
#include "pileup/pileup_counts.h"
#include "pileup/read_bases.h"
#include "reader/records/sam_flags.h"

namespace {
using steady = std::chrono::steady_clock;
double seconds_since(steady::time_point t0) {
  return std::chrono::duration<double>(steady::now() - t0).count();
}

constexpr const char* unsorted_message =
    "The file is not sorted by coordinate; bam_pileup() needs a coordinate-sorted file, or "
    "`regions`";
constexpr const char* fill_failed_message = "BAM decompression failed while computing the pileup";

// A mate whose bases wait for its partner.
struct pending_mate {
  int32_t ref = 0;
  int64_t pos = 0;          // its own start
  int64_t mate_pos = 0;     // its partner's start
  int64_t first_kept = 0;   // the first position of `bases`
  bool read1 = false;
  bool reverse = false;
  std::vector<base_event> bases;  // aligned bases not counted yet, in position order
  std::atomic<bool> claimed{false};
};
using pending_map = std::unordered_map<std::string, std::unique_ptr<pending_mate>>;

// A record of one batch copied for the second pass: records do not outlive
// their batch.
struct deferred_record {
  size_t offset;  // into the slot's byte buffer
};

// A sort position: the reference in the high half.
int64_t order_key(int32_t ref, int64_t pos) { return (int64_t(ref) << 32) | (pos & 0xFFFFFFFF); }

struct slot_state {
  explicit slot_state(const count_layout& layout) : counts(layout) {}
  count_blocks counts;
  std::vector<std::pair<std::string, std::unique_ptr<pending_mate>>> new_pending;
  // new_pending's entries by the hash of their names: a slot deals with a
  // run of consecutive records, so most mates find their partner in it.
  std::unordered_map<uint64_t, size_t> own_pending;
  std::vector<char> deferred_bytes;
  std::vector<size_t> deferred;
  // Order check: the first and last (reference, position) of its records.
  int64_t first = -1, last = -1;
  bool unsorted = false;
  bool out_of_memory = false;
};

// The depth cap, as Rsamtools applies it: a read that starts where the
// read before it started is dropped when more than max_depth kept reads
// cover that position; the first read at each position is always kept.
class depth_cap {
 public:
  bool keeps(const bam_core& core, int64_t span, double max_depth) {
    if (core.refID != ref_) {
      ref_ = core.refID;
      last_pos_ = -1;
      ends_ = {};
    }
    while (!ends_.empty() && ends_.top() <= core.pos) ends_.pop();
    const bool same_start = core.pos == last_pos_;
    last_pos_ = core.pos;
    if (same_start && double(ends_.size()) > max_depth) return false;
    ends_.push(core.pos + span);
    return true;
  }

 private:
  int32_t ref_ = -1;
  int64_t last_pos_ = -1;
  std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> ends_;
};

// The records whose overlap with their mate is counted once: primary
// records of proper pairs with the mate on the same reference.
bool paired_candidate(const bam_core& core) {
  return (core.flag & flag_paired) && (core.flag & flag_proper_pair) &&
         !(core.flag & flag_mate_unmapped) &&
         !(core.flag & (flag_secondary | flag_supplementary)) && core.next_refID == core.refID;
}
bool is_read1(const bam_core& core) { return core.flag & flag_first; }
// The mate that comes first in a sorted file: the leftmost one, read 1 on a
// tie.
bool leftmost_mate(const bam_core& core) {
  return core.pos < core.next_pos || (core.pos == core.next_pos && is_read1(core));
}

// Mates of a file in no particular order, each waiting for its partner
// under its name: its bytes when the two may overlap, else a mark that its
// partner counts alone. Shared by the threads, in shards of their own lock.
class mate_shelf {
 public:
  struct mate {
    int32_t ref = 0;
    int64_t pos = 0, mate_pos = 0;
    std::vector<char> record;  // empty: a mark
  };
  // Takes out the partner of `name` (the mate at `mate_pos` whose own mate
  // is at `pos`) into `partner`, or else leaves `waiting` on the shelf;
  // returns whether the partner was there. Another mate of that name,
  // not this one's partner, is left alone and `waiting` is not stored:
  // false with `stored` false.
  bool swap(const std::string& name, mate& waiting, mate& partner, bool& stored) {
    shard& at = shards_[std::hash<std::string>()(name) % n_shards];
    std::lock_guard<std::mutex> lock(at.guard);
    auto found = at.mates.find(name);
    stored = false;
    if (found == at.mates.end()) {
      at.mates.emplace(name, std::move(waiting));
      stored = true;
      return false;
    }
    const mate& other = found->second;
    if (other.ref != waiting.ref || other.pos != waiting.mate_pos ||
        other.mate_pos != waiting.pos)
      return false;
    partner = std::move(found->second);
    at.mates.erase(found);
    return true;
  }
  // Calls f(mate) for every mate still waiting, then empties the shelf.
  template <class F>
  void drain(F&& f) {
    for (shard& at : shards_) {
      for (auto& entry : at.mates) f(entry.second);
      at.mates.clear();
    }
  }

 private:
  static constexpr size_t n_shards = 64;
  struct shard {
    std::mutex guard;
    std::unordered_map<std::string, mate> mates;
  };
  std::array<shard, n_shards> shards_;
};

// A stored record as a view of its bytes.
bam_record stored_view(std::vector<char>& bytes) {
  char* start = bytes.data();
  return bam_record(start, uint32_t(record_minimum_length(*reinterpret_cast<bam_core*>(start + 4))),
                    nullptr);
}

class pileup_run {
 public:
  pileup_run(const pileup_options& options, const count_layout& layout)
      : options_(options), layout_(layout), total_(layout) {}

  template <class Counts>
  void count(const base_event& e, int32_t ref, bool reverse, Counts& counts) const {
    if (e.counts) counts.add(ref, e.pos, layout_.index(e.slot, reverse, e.bin));
  }

  // The pair resolved: where both align a base, the one of higher quality
  // (read 1's on a tie) counts. `left` is consumed.
  template <class Counts>
  void count_pair(pending_mate& left, bam_record& view, Counts& counts) const {
    const bam_core& core = *view.core;
    const bool reverse = core.flag & flag_reverse;
    size_t i = 0;
    std::vector<base_event>& kept = left.bases;
    read_bases(view, options_, [&](const base_event& e) {
      if (!e.aligned) {
        count(e, core.refID, reverse, counts);
        return;
      }
      while (i < kept.size() && kept[i].pos < e.pos) count(kept[i++], left.ref, left.reverse, counts);
      if (i < kept.size() && kept[i].pos == e.pos) {
        const base_event& l = kept[i++];
        bool first_wins;
        const base_event winner = one_of_two(l, e, first_wins);
        if (first_wins) {
          count(winner, left.ref, left.reverse, counts);
        } else {
          count(winner, core.refID, reverse, counts);
        }
        return;
      }
      count(e, core.refID, reverse, counts);
    });
    while (i < kept.size()) count(kept[i++], left.ref, left.reverse, counts);
    kept.clear();
  }

  // The one base that counts where both mates align one, as samtools'
  // overlap detection decides: the same base counts once, from the first
  // mate, with the two qualities added up (at most 200); different bases
  // count the one of higher quality (the first mate's on a tie), its
  // quality cut to 4/5 for the doubt the other casts. The quality filter
  // then applies to that quality.
  base_event one_of_two(const base_event& first, const base_event& second,
                        bool& first_wins) const {
    base_event winner;
    if (first.slot == second.slot) {
      first_wins = true;
      winner = first;
      winner.quality = uint8_t(std::min(int(first.quality) + int(second.quality), 200));
    } else {
      first_wins = first.quality >= second.quality;
      winner = first_wins ? first : second;
      winner.quality = uint8_t(0.8 * winner.quality);
    }
    winner.counts = winner.quality >= options_.min_base_quality && winner.bin >= 0 &&
                    !(options_.ignore_query_ns && winner.slot == n_slot);
    return winner;
  }

  // A pending mate whose partner will not come.
  void count_alone(pending_mate& mate) { count_alone(mate, total_); }
  template <class Counts>
  void count_alone(pending_mate& mate, Counts& counts) const {
    for (const base_event& e : mate.bases) count(e, mate.ref, mate.reverse, counts);
    mate.bases.clear();
  }

  // A mate that waits for its partner: its aligned bases from `first_kept`
  // on are kept, everything else it shows is counted now.
  template <class Counts>
  std::unique_ptr<pending_mate> keep_mate(bam_record& view, int64_t first_kept,
                                          Counts& counts) const {
    const bam_core& core = *view.core;
    auto mate = std::make_unique<pending_mate>();
    mate->ref = core.refID;
    mate->pos = core.pos;
    mate->mate_pos = core.next_pos;
    mate->first_kept = first_kept;
    mate->read1 = is_read1(core);
    mate->reverse = core.flag & flag_reverse;
    read_bases(view, options_, [&](const base_event& e) {
      if (e.aligned && e.pos >= first_kept) {
        mate->bases.push_back(e);
      } else {
        count(e, core.refID, mate->reverse, counts);
      }
    });
    return mate;
  }

  // First pass, in the slot's thread.
  void take_record(bam_record& view, slot_state& slot) {
    const bam_core& core = *view.core;
    const bool reverse = core.flag & flag_reverse;
    if (options_.mates_once && paired_candidate(core)) {
      if (leftmost_mate(core)) {
        const int64_t end = core.pos + view.reference_bases();
        if (core.next_pos < end) {
          std::string name(view.read_name());
          slot.own_pending[std::hash<std::string>()(name)] = slot.new_pending.size();
          slot.new_pending.emplace_back(std::move(name),
                                        keep_mate(view, core.next_pos, slot.counts));
          return;
        }
      } else if (core.next_pos <= core.pos) {
        if (take_own_partner(view, slot)) return;
        // A partner that starts after the slot's first record would have
        // come in this slot, so this mate has none pending and counts
        // alone. (Mates at one position may come in either order: those wait.)
        if (core.next_pos < core.pos && order_key(core.refID, core.next_pos) > slot.first) {
          read_bases(view, options_,
                     [&](const base_event& e) { count(e, core.refID, reverse, slot.counts); });
          return;
        }
        // Perhaps the partner of a pending mate: its turn comes once every
        // pending mate of the batch is known.
        const size_t at = slot.deferred_bytes.size();
        const uint32_t bytes = view.block_size + 4;
        slot.deferred_bytes.insert(slot.deferred_bytes.end(), view.record, view.record + bytes);
        slot.deferred.push_back(at);
        return;
      }
    }
    read_bases(view, options_, [&](const base_event& e) { count(e, core.refID, reverse, slot.counts); });
  }

  // A mate whose partner is pending in the same slot is counted with it at
  // once, in the first pass (the partner marked as claimed); true if so.
  bool take_own_partner(bam_record& view, slot_state& slot) const {
    const bam_core& core = *view.core;
    const std::string_view name = view.read_name();
    auto found = slot.own_pending.find(std::hash<std::string_view>()(name));
    if (found == slot.own_pending.end()) return false;
    auto& [left_name, left] = slot.new_pending[found->second];
    if (left_name != name || left->claimed || left->ref != core.refID ||
        left->mate_pos != core.pos || left->pos != core.next_pos)
      return false;
    left->claimed = true;
    count_pair(*left, view, slot.counts);
    slot.own_pending.erase(found);
    return true;
  }

  // Second pass, in the slot's thread: the deferred records meet their
  // pending partners (read only; each claimed by one record).
  void take_deferred(slot_state& slot, std::vector<std::pair<std::string, std::unique_ptr<pending_mate>>>& waiting) {
    // What add_pending left: the mates claimed in the first pass.
    slot.new_pending.clear();
    slot.own_pending.clear();
    for (size_t at : slot.deferred) {
      char* start = slot.deferred_bytes.data() + at;
      bam_record view(start, uint32_t(record_minimum_length(*reinterpret_cast<bam_core*>(start + 4))),
                      nullptr);
      const bam_core& core = *view.core;
      auto found = pending_.find(std::string(view.read_name()));
      if (found != pending_.end()) {
        pending_mate& left = *found->second;
        bool expected = false;
        if (left.ref == core.refID && left.mate_pos == core.pos && left.pos == core.next_pos &&
            left.claimed.compare_exchange_strong(expected, true)) {
          count_pair(left, view, slot.counts);
          continue;
        }
      }
      if (core.pos == core.next_pos) {
        // Its partner is at the same position but still to come.
        waiting.emplace_back(std::string(view.read_name()),
                             keep_mate(view, core.pos, slot.counts));
        continue;
      }
      const bool reverse = core.flag & flag_reverse;
      read_bases(view, options_, [&](const base_event& e) { count(e, core.refID, reverse, slot.counts); });
    }
    slot.deferred.clear();
    slot.deferred_bytes.clear();
  }

  // After the first pass, on the calling thread: the batch's pending mates
  // join the map, in slot order. A mate that finds a waiting partner of the
  // same position is resolved here.
  // Claimed mates are left in `mates`, for their slot to release.
  void add_pending(std::vector<std::pair<std::string, std::unique_ptr<pending_mate>>>& mates) {
    for (auto& [name, mate] : mates) {
      if (mate->claimed) continue;
      auto found = pending_.find(name);
      if (found != pending_.end()) {
        pending_mate& other = *found->second;
        if (!other.claimed && other.ref == mate->ref && other.pos == mate->mate_pos &&
            other.mate_pos == mate->pos) {
          count_pending_pair(other, *mate);
          pending_.erase(found);
          continue;
        }
        count_alone(other);
        pending_.erase(found);
      }
      pending_.emplace(std::move(name), std::move(mate));
    }
  }

  // Two pending mates of one pair (both kept their aligned bases). Mates at
  // one position take read 1 as the first, as count_pair does when both
  // come in one batch, so that batch boundaries change nothing.
  void count_pending_pair(pending_mate& first, pending_mate& second) {
    const bool swap = first.pos == second.pos && !first.read1 && second.read1;
    pending_mate& a = swap ? second : first;
    pending_mate& b = swap ? first : second;
    size_t i = 0, j = 0;
    while (i < a.bases.size() || j < b.bases.size()) {
      if (j == b.bases.size() || (i < a.bases.size() && a.bases[i].pos < b.bases[j].pos)) {
        count(a.bases[i++], a.ref, a.reverse, total_);
      } else if (i == a.bases.size() || b.bases[j].pos < a.bases[i].pos) {
        count(b.bases[j++], b.ref, b.reverse, total_);
      } else {
        const base_event& x = a.bases[i++];
        const base_event& y = b.bases[j++];
        bool first_wins;
        const base_event winner = one_of_two(x, y, first_wins);
        if (first_wins) {
          count(winner, a.ref, a.reverse, total_);
        } else {
          count(winner, b.ref, b.reverse, total_);
        }
      }
    }
  }

  // After the second pass: resolved mates go; mates whose partner would
  // have come by now (it starts before `next`, where the file has got to)
  // move to `alone`, to be counted without it. Returns the first position a
  // pending mate still holds.
  int64_t settle_pending(int64_t next, bool at_end,
                         std::vector<std::unique_ptr<pending_mate>>& alone) {
    int64_t held = INT64_MAX;
    for (auto it = pending_.begin(); it != pending_.end();) {
      pending_mate& mate = *it->second;
      const bool partner_passed = order_key(mate.ref, mate.mate_pos) < next;
      if (mate.claimed || at_end || partner_passed) {
        if (!mate.claimed) alone.push_back(std::move(it->second));
        it = pending_.erase(it);
        continue;
      }
      held = std::min(held, order_key(mate.ref, mate.first_kept));
      ++it;
    }
    return held;
  }

  // A record of a file in no particular order: the two mates of a pair
  // meet on the shelf, whichever comes first, and are counted together.
  template <class Counts>
  void take_unsorted(bam_record& view, mate_shelf& shelf, Counts& counts) const {
    const bam_core& core = *view.core;
    if (options_.mates_once && paired_candidate(core)) {
      const bool left = leftmost_mate(core);
      // Only the leftmost mate knows whether its partner starts inside it.
      const bool may_overlap = !left || core.next_pos < core.pos + view.reference_bases();
      mate_shelf::mate waiting{core.refID, core.pos, core.next_pos, {}};
      if (may_overlap) waiting.record.assign(view.record, view.record + view.block_size + 4);
      mate_shelf::mate partner;
      bool stored = false;
      if (shelf.swap(std::string(view.read_name()), waiting, partner, stored)) {
        // A mark: the partner did not reach this mate and counted alone.
        if (partner.record.empty()) return count_alone(view, counts);
        bam_record other = stored_view(partner.record);
        return left ? count_mates(view, other, counts) : count_mates(other, view, counts);
      }
      if (stored && may_overlap) return;  // waits for its partner
    }
    count_alone(view, counts);
  }

  template <class Counts>
  void count_alone(bam_record& view, Counts& counts) const {
    const bam_core& core = *view.core;
    const bool reverse = core.flag & flag_reverse;
    read_bases(view, options_, [&](const base_event& e) { count(e, core.refID, reverse, counts); });
  }

  // Two mates at once, `left` the one a sorted file holds first.
  template <class Counts>
  void count_mates(bam_record& left, bam_record& right, Counts& counts) const {
    std::unique_ptr<pending_mate> kept = keep_mate(left, right.core->pos, counts);
    count_pair(*kept, right, counts);
  }

  count_blocks& total() { return total_; }

 private:
  const pileup_options& options_;
  const count_layout& layout_;
  count_blocks total_;
  pending_map pending_;
};

// The regions to report, in argument order, with their references.
bool report_regions(const region_request& request, const std::vector<std::string>& names,
                    std::vector<report_region>& out, std::vector<int32_t>& argument) {
  std::unordered_map<std::string, int32_t> refs;
  for (size_t r = 0; r < names.size(); ++r) refs.emplace(names[r], int32_t(r));
  for (size_t i = 0; i < request.seqnames.size(); ++i) {
    if (!request.missing.empty() && request.missing[i]) continue;
    const int64_t start = std::max(request.starts[i], 1);
    const int64_t end = request.ends[i];
    if (end < start) continue;
    auto found = refs.find(request.seqnames[i]);
    if (found == refs.end()) continue;
    out.push_back({{found->second, start - 1, end}, int32_t(argument.size())});
    argument.push_back(int32_t(i));
  }
  return true;
}

// The file a pileup reads: the scan with the fields it needs, the regions
// to report, and the test of the records it counts: mapped, within the
// header, past the filter's flags, inside the regions when given (the MAPQ
// minimum is checked apart, after the depth cap).
class pileup_input {
 public:
  pileup_input(const scan_request& request, call_status& status) : scan(request, status) {}
  bool open(const pileup_options& options, pileup_rows& out, call_status& status) {
    out = pileup_rows();
    if (!selection.build(options.regions, status)) return false;
    scan.set_fields(record_fields::name | record_fields::cigar | record_fields::sequence |
                    record_fields::qualities);
    if (!scan.open()) return false;
    if (!selection.attach(scan.ref_names(), status)) return false;
    report_regions(options.regions, scan.ref_names(), regions, out.region_argument);
    flags_only = record_filter(0, scan.filter().required_flags, scan.filter().excluded_flags);
    min_mapq = scan.filter().min_mapq;
    n_refs = int32_t(scan.ref_names().size());
    selective = selection.active();
    return true;
  }
  bool passes(const bam_core& core, bam_record& view) const {
    return !(core.flag & flag_unmapped) && flags_only.passes(core) &&
           (!selective || selection.keeps(view));
  }

  bam_scan scan;
  region_selection selection;
  std::vector<report_region> regions;
  record_filter flags_only{0, 0, 0};
  int min_mapq = 0;
  int32_t n_refs = 0;
  bool selective = false;
};

// The pileup of a file in no particular order, with regions: counted into
// a table of the regions' positions, reported once the file is read.
bool unsorted_pileup(const scan_request& request, const pileup_options& options,
                     call_status& status, pileup_rows& out) {
  if (options.max_depth >= 0) {
    status.fail(
        "The file is not sorted by coordinate; `max_depth` caps reads in coordinate order and "
        "needs a coordinate-sorted file");
    return false;
  }
  pileup_input input(request, status);
  if (!input.open(options, out, status)) return false;
  const unsigned slots = input.scan.reader().slot_count();
  const count_layout layout(int32_t(options.breaks.size() > 1 ? options.breaks.size() - 1 : 1));
  pileup_run run(options, layout);
  std::atomic<bool> out_of_memory{false};
  try {
    const region_table table(layout, input.regions, input.n_refs);
    std::vector<region_counter> counters(slots, region_counter(table));
    mate_shelf shelf;
    const bool finished = input.scan.run(
        fill_failed_message,
        [&](unsigned s, bam_record& view) {
          const bam_core& core = *view.core;
          if (core.refID < 0 || core.refID >= input.n_refs || !input.passes(core, view)) return;
          if (core.mapq < input.min_mapq || out_of_memory) return;
          try {
            run.take_unsorted(view, shelf, counters[s]);
          } catch (const std::bad_alloc&) {
            out_of_memory = true;
          }
        },
        [&]() -> bool {
          if (!out_of_memory) return true;
          status.fail("std::bad_alloc");
          return false;
        });
    if (!finished) return false;
    // Mates whose partner never came count alone.
    shelf.drain([&](mate_shelf::mate& mate) {
      if (mate.record.empty()) return;
      bam_record view = stored_view(mate.record);
      run.count_alone(view, counters[0]);
    });
    row_writer writer(layout, options, input.regions, input.scan.threads());
    writer.finish_table(table);
    out.ref_names = input.scan.ref_names();
    writer.take_rows(out);
  } catch (const std::bad_alloc&) {
    status.fail("std::bad_alloc");
    return false;
  }
  return true;
}

// The pileup of a coordinate-sorted file. A file found out of order stops
// the scan: with regions, `unsorted` is set and the status left as it is;
// without, the status fails.
bool sorted_pileup(const scan_request& request_in, const pileup_options& options,
                   call_status& status, pileup_rows& out, bool& unsorted) {
  const steady::time_point started = steady::now();
  double merge_seconds = 0, rows_seconds = 0;
  scan_request request = request_in;
  // The depth cap depends on the reads kept before each read, in file
  // order, which one slot sees in order; a capped call runs in one slot.
  const bool capped = options.max_depth >= 0;
  if (capped) request.n_threads = 1;
  pileup_input input(request, status);
  if (!input.open(options, out, status)) return false;
  const std::vector<report_region>& regions = input.regions;
  const unsigned slots = input.scan.reader().slot_count();
  const unsigned threads = input.scan.threads();

  const count_layout layout(int32_t(options.breaks.size() > 1 ? options.breaks.size() - 1 : 1));
  pileup_run run(options, layout);
  row_writer writer(layout, options, regions, threads);
  std::vector<slot_state> state;
  state.reserve(slots);
  for (unsigned s = 0; s < slots; ++s) state.emplace_back(layout);
  std::vector<count_blocks*> slot_counts;
  int64_t previous_last = -1;
  depth_cap cap;
  unsorted = false;

  const bool finished = input.scan.run(
      fill_failed_message,
      [&](unsigned s, bam_record& view) {
        slot_state& slot = state[s];
        const bam_core& core = *view.core;
        if (core.refID < 0 || core.refID >= input.n_refs) return;
        const int64_t key = order_key(core.refID, core.pos);
        if (key < slot.last) slot.unsorted = true;
        if (slot.first < 0) slot.first = key;
        slot.last = key;
        if (!input.passes(core, view)) return;
        // Reads below the MAPQ minimum still take their place under the cap.
        if (capped && !cap.keeps(core, view.reference_bases(), options.max_depth)) return;
        if (core.mapq < input.min_mapq || slot.out_of_memory) return;
        try {
          run.take_record(view, slot);
        } catch (const std::bad_alloc&) {
          slot.out_of_memory = true;
        }
      },
      [&]() -> bool {
        // Order across the slots and batches.
        int64_t last = previous_last;
        for (slot_state& slot : state) {
          if (slot.unsorted || (slot.first >= 0 && slot.first < last)) unsorted = true;
          if (slot.last >= 0) last = slot.last;
          slot.first = slot.last = -1;
          slot.unsorted = false;
        }
        previous_last = last;
        if (unsorted) {
          if (regions.empty()) status.fail(unsorted_message);
          return false;
        }
        try {
          for (slot_state& slot : state) run.add_pending(slot.new_pending);
          std::vector<std::vector<std::pair<std::string, std::unique_ptr<pending_mate>>>> waiting(slots);
          std::atomic<bool> failed{false};
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
          for (int64_t s = 0; s < int64_t(slots); ++s) {
            try {
              run.take_deferred(state[s], waiting[s]);
            } catch (const std::bad_alloc&) {
              failed = true;
            }
          }
          for (slot_state& slot : state) failed = failed || slot.out_of_memory;
          if (failed) throw std::bad_alloc();
          for (auto& w : waiting) {
            run.add_pending(w);
            w.clear();
          }
          // Records to come start at `last` or later. The mates that will
          // not meet their partner are counted by the threads, into the
          // slots' blocks, before these are merged.
          std::vector<std::unique_ptr<pending_mate>> alone;
          const int64_t held = run.settle_pending(last, false, alone);
          const int64_t n_alone = int64_t(alone.size());
#pragma omp parallel for num_threads(n_alone > 64 ? std::min(threads, slots) : 1) schedule(dynamic, 64)
          for (int64_t i = 0; i < n_alone; ++i) {
            try {
              run.count_alone(*alone[i], state[omp_get_thread_num()].counts);
            } catch (const std::bad_alloc&) {
              failed = true;
            }
          }
          if (failed) throw std::bad_alloc();
          slot_counts.clear();
          for (slot_state& slot : state) slot_counts.push_back(&slot.counts);
          steady::time_point t0 = steady::now();
          merge_blocks(slot_counts, run.total(), threads);
          merge_seconds += seconds_since(t0);
          const int64_t safe = std::min(last, held);
          t0 = steady::now();
          if (safe >= 0) writer.finish_before(run.total(), int32_t(safe >> 32), safe & 0xFFFFFFFF);
          rows_seconds += seconds_since(t0);
        } catch (const std::bad_alloc&) {
          status.fail("std::bad_alloc");
          return false;
        }
        return true;
      });
  if (!finished) return false;
  try {
    std::vector<std::unique_ptr<pending_mate>> alone;
    run.settle_pending(INT64_MAX, true, alone);
    for (auto& mate : alone) run.count_alone(*mate);
    writer.finish_all(run.total());
    out.ref_names = input.scan.ref_names();
    writer.take_rows(out);
  } catch (const std::bad_alloc&) {
    status.fail("std::bad_alloc");
    return false;
  }
  if (request.profile) {
    char line[128];
    std::snprintf(line, sizeof line, "[pileup] pass=%.2fs (merging %.2fs, rows %.2fs)",
                  seconds_since(started), merge_seconds, rows_seconds);
    status.log.add(log_level::profile, line);
  }
  return true;
}
}  // namespace

bool compute_pileup(const scan_request& request, const pileup_options& options,
                    call_status& status, pileup_rows& out) {
  bool unsorted = false;
  if (sorted_pileup(request, options, status, out, unsorted)) return true;
  if (!unsorted || !status.ok()) {
    out = pileup_rows();
    return false;
  }
  return unsorted_pileup(request, options, status, out);
}
