// The record pass of the depth summaries: per slot, the covered segments of
// each record (and, for overlapping mates, what pairing needs); after each
// batch, on a thread of its own beside the reading of the next batch and in
// slot order, the mates are paired and the segments of the window swept into
// runs, which a third thread sums while the next merge pairs and sorts.
#include "depth/depth_engine.h"

#include <algorithm>
#include <functional>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "alignments/cigar_walk.h"
#include "coverage/position_sort.h"
#include "regions/region_selection.h"
#include "reader/records/sam_flags.h"

namespace {

struct segment {
  int32_t ref;
  uint32_t start;
  uint32_t end;
};

// A record of a proper pair whose mate may cover some of its bases: its
// blocks are segments [first, last) of its slot's list.
struct mate_candidate {
  int32_t ref;
  int32_t pos;
  int32_t mate_pos;
  uint32_t name_at;
  // Hashed by the worker, so that the pairing thread only looks it up; 32
  // bits are plenty, as the names themselves are compared.
  uint32_t name_hash;
  uint32_t first;
  uint32_t last;
  uint16_t flag;
  uint8_t name_length;
};

// Where a record sits in coordinate order; unplaced records (refID -1) come
// after every reference.
struct file_place {
  int32_t ref = -1;
  int32_t pos = -1;
  bool operator<(const file_place& other) const {
    return ref != other.ref ? ref < other.ref : pos < other.pos;
  }
};

file_place place_of(const bam_core& core) {
  return {core.refID < 0 ? INT32_MAX : core.refID, core.refID < 0 ? 0 : core.pos};
}

// Each slot on cache lines of its own: the workers write their slots record
// by record, and slots sharing a line would make the cores fight over it.
struct alignas(64) slot_state {
  std::vector<segment> segments;
  std::vector<mate_candidate> mates;
  std::string names;
  std::vector<char> has_records;
  bool any = false;
  bool sorted = true;
  file_place first, last;
  bool out_of_memory = false;

  void new_batch() {
    segments.clear();
    mates.clear();
    names.clear();
    any = false;
  }
  void place(const bam_core& core) {
    const file_place here = place_of(core);
    if (!any) {
      first = here;
      any = true;
    } else if (here < last) {
      sorted = false;
    }
    last = here;
  }
};

// Appends the blocks of one record that carry depth, clamped to [0, length];
// blocks that touch are joined. M, = and X cover bases; D and N only move
// along the reference (mosdepth counts no depth on deletions).
void add_blocks(bam_record& view, int32_t ref, int64_t length, std::vector<segment>& out) {
  const uint32_t n_ops = view.cigar_size();
  const uint32_t* ops = view.cigar();
  if (!ops) return;
  int64_t last_end = -1;
  walk_cigar(ops, n_ops, view.core->pos, [&](const cigar_step& step) {
    if (!cigar::aligns_bases(step.op)) return;  // D and N move on without depth
    const int64_t from = std::clamp<int64_t>(step.ref_pos, 0, length);
    const int64_t to = std::clamp<int64_t>(step.ref_pos + step.length, 0, length);
    if (from >= to) return;
    if (from == last_end) {
      out.back().end = uint32_t(to);
    } else {
      out.push_back({ref, uint32_t(from), uint32_t(to)});
    }
    last_end = to;
  });
}

void add_interval(int32_t ref, int64_t from, int64_t to, int64_t length,
                  std::vector<segment>& out) {
  from = std::clamp<int64_t>(from, 0, length);
  to = std::clamp<int64_t>(to, 0, length);
  if (from < to) out.push_back({ref, uint32_t(from), uint32_t(to)});
}

bool proper_pair(const bam_core& core) {
  return (core.flag & flag_paired) && (core.flag & flag_proper_pair);
}

std::string_view read_group_of(bam_record& view) {
  if (view.tag_type("RG") != 'Z') return {};
  uint32_t length = view.tag_length("RG");
  const char* text = view.record + view.tag_offset("RG") + 3;
  if (length > 0 && text[length - 1] == '\0') --length;
  return std::string_view(text, length);
}

// The runs of a batch, on their way from the sweep to the summaries. The
// sweep's runs follow each other along a reference, so a run is only its
// length and depth; where they do not follow on, a new stretch says where
// the next run starts. That halves what a batch of runs holds in memory.
struct run_list {
  struct stretch {
    size_t first_run;
    int32_t ref;
    uint32_t start;
  };
  std::vector<std::pair<uint32_t, int32_t>> runs;  // bases, depth
  std::vector<stretch> stretches;

  void add(int32_t ref, uint32_t start, uint32_t bases, int32_t depth) {
    if (stretches.empty() || ref != ref_ || start != end_)
      stretches.push_back({runs.size(), ref, start});
    runs.emplace_back(bases, depth);
    ref_ = ref;
    end_ = start + bases;
  }
  void clear() {
    runs.clear();
    stretches.clear();
  }
  void swap(run_list& other) {
    runs.swap(other.runs);
    stretches.swap(other.stretches);
    std::swap(ref_, other.ref_);
    std::swap(end_, other.end_);
  }
  // Calls f(ref, start, bases, depth) for each run in order.
  template <class F>
  void for_each(F&& f) const {
    for (size_t k = 0; k < stretches.size(); ++k) {
      const size_t last = k + 1 < stretches.size() ? stretches[k + 1].first_run : runs.size();
      int64_t at = stretches[k].start;
      for (size_t i = stretches[k].first_run; i < last; ++i) {
        f(stretches[k].ref, at, int64_t(runs[i].first), runs[i].second);
        at += runs[i].first;
      }
    }
  }

 private:
  int32_t ref_ = -1;
  uint32_t end_ = 0;
};

// One mate whose pair's second record has not come yet.
struct waiting_mate {
  std::string name;
  int32_t ref;
  int32_t pos;
  int32_t mate_pos;
  uint16_t flag;
  std::vector<std::pair<uint32_t, uint32_t>> blocks;
};

// The depth of the current reference between the bases already swept and
// the frontier: +1 events at `ups`, -1 events at `downs`. Its runs go to
// `runs`, which the caller empties.
class window_sweep {
 public:
  explicit window_sweep(const std::vector<uint32_t>& lengths) : lengths_(lengths) {}

  run_list runs;
  // After give_away_runs(), called before the next run is added: the runs
  // belong to whoever was given them until then.
  std::function<void()> before_new_runs;
  void give_away_runs() { given_away_ = true; }

  int32_t current() const { return ref_; }

  // Moves on to reference `ref`, finishing the current one and giving every
  // reference in between its single run of 0.
  void move_to(int32_t ref) {
    if (ref == ref_) return;
    if (ref_ >= 0) finish_current();
    for (int32_t r = ref_ + 1; r < ref && r < int32_t(lengths_.size()); ++r)
      emit(r, 0, lengths_[r], 0);
    ref_ = ref;
    done_ = 0;
    depth_ = 0;
  }
  void up(uint32_t at) { ups_.push_back(at); }
  void down(uint32_t at) { downs_.push_back(at); }

  // Sums every base of the current reference before `limit`.
  void sweep_to(int64_t limit) {
    limit = std::min<int64_t>(limit, lengths_[ref_]);
    if (limit <= done_) return;
    sort_positions(ups_, scratch_);
    sort_positions(downs_, scratch_);
    size_t i = 0, j = 0;
    for (;;) {
      int64_t next = limit;
      if (i < ups_.size()) next = std::min<int64_t>(next, ups_[i]);
      if (j < downs_.size()) next = std::min<int64_t>(next, downs_[j]);
      if (next > done_) {
        emit(ref_, uint32_t(done_), uint32_t(next - done_), depth_);
        done_ = next;
      }
      if (done_ >= limit) break;
      while (i < ups_.size() && ups_[i] <= done_) ++depth_, ++i;
      while (j < downs_.size() && downs_[j] <= done_) --depth_, ++j;
    }
    ups_.erase(ups_.begin(), ups_.begin() + i);
    downs_.erase(downs_.begin(), downs_.begin() + j);
  }

 private:
  void finish_current() {
    if (ref_ < int32_t(lengths_.size())) sweep_to(lengths_[ref_]);
    ups_.clear();
    downs_.clear();
  }

  void emit(int32_t ref, uint32_t start, uint32_t bases, int32_t depth) {
    if (given_away_) {
      given_away_ = false;
      before_new_runs();
    }
    runs.add(ref, start, bases, depth);
  }

  const std::vector<uint32_t>& lengths_;
  bool given_away_ = false;
  int32_t ref_ = -1;
  int64_t done_ = 0;
  int32_t depth_ = 0;
  std::vector<uint32_t> ups_, downs_, scratch_;
};

constexpr const char* unsorted_message =
    "The BAM file is not sorted by coordinate; depth summaries need a coordinate-sorted "
    "file (samtools sort)";

// Turns the options' windows or regions into regions of header references.
bool resolve_regions(const depth_options& options, const std::vector<std::string>& names,
                     const std::vector<uint32_t>& lengths, call_status& status,
                     std::vector<reference_interval>& out) {
  out.clear();
  if (options.window > 0) {
    for (size_t r = 0; r < lengths.size(); ++r)
      for (int64_t at = 0; at < int64_t(lengths[r]); at += options.window)
        out.push_back({int32_t(r), at, std::min<int64_t>(at + options.window, lengths[r])});
    return true;
  }
  std::unordered_map<std::string, int32_t> index;
  for (size_t r = 0; r < names.size(); ++r) index.emplace(names[r], int32_t(r));
  for (size_t i = 0; i < options.region_names.size(); ++i) {
    const auto found = index.find(options.region_names[i]);
    if (found == index.end()) {
      status.fail("Region sequence '" + options.region_names[i] +
                  "' is not a reference of the BAM file");
      return false;
    }
    out.push_back({found->second, options.region_starts[i], options.region_ends[i]});
  }
  return true;
}

}  // namespace

namespace {

class depth_pass {
 public:
  depth_pass(const depth_options& options, const region_selection& selection,
             depth_result& out, depth_summarizer& sink, int32_t n_refs, unsigned slots)
      : options_(options),
        selection_(selection),
        out_(out),
        n_refs_(n_refs),
        pair_mates_(options.overlapping_mates == mate_overlap::once && !options.fast &&
                    !options.fragments),
        slots_(slots),
        merging_(slots),
        sink_(sink),
        sweep_(out.lengths) {
    for (slot_state& slot : slots_) slot.has_records.assign(size_t(n_refs), 0);
    for (slot_state& slot : merging_) slot.has_records.assign(size_t(n_refs), 0);
    sweep_.before_new_runs = [this] { wait_for_summer(); };
  }
  ~depth_pass() {
    if (merger_.joinable()) merger_.join();
    wait_for_summer();
  }

  void prepare() {
    for (slot_state& slot : slots_) slot.new_batch();
  }

  void on_record(unsigned s, bam_record& view, const record_filter& filter) {
    slot_state& slot = slots_[s];
    const bam_core& core = *view.core;
    slot.place(core);
    if (core.refID < 0 || core.refID >= n_refs_ || (core.flag & flag_unmapped)) return;
    // With regions, only the records that overlap them are looked at, so
    // that reading the index's ranges or the whole file is the same.
    if (selection_.active() && !selection_.keeps(view)) return;
    slot.has_records[core.refID] = 1;
    if (!filter.passes(core) || slot.out_of_memory) return;
    const int64_t tlen = core.tlen < 0 ? -int64_t(core.tlen) : core.tlen;
    if (tlen < options_.min_fragment_length) return;
    if (options_.max_fragment_length > 0 && tlen > options_.max_fragment_length) return;
    if (!options_.read_groups.empty()) {
      const std::string_view group = read_group_of(view);
      if (std::find(options_.read_groups.begin(), options_.read_groups.end(), group) ==
          options_.read_groups.end())
        return;
    }
    const int64_t length = out_.lengths[core.refID];
    try {
      add_record(slot, view, length);
    } catch (const std::bad_alloc&) {
      slot.out_of_memory = true;
    }
  }

  // After a batch, on the calling thread: the batch's slots go to a thread
  // of their own to be merged into runs while the workers read the next
  // batch (the merge is sequential by nature, and would otherwise leave them
  // idle). The merge hands its runs to a third thread to be summed, which
  // overlaps the pairing and sorting of the next merge. False, with the
  // status failed, when the merge of the batch before failed: the file is
  // not sorted, or memory ran out.
  bool after_batch(call_status& status) {
    if (!join_merge(status)) return false;
    slots_.swap(merging_);
    auto merge_batch = [this] {
      try {
        merge_error_ = merge(merging_);
      } catch (const std::bad_alloc&) {
        merge_error_ = "std::bad_alloc";
      }
    };
    try {
      merger_ = std::thread(merge_batch);
    } catch (const std::system_error&) {
      merge_batch();  // no thread to be had: merge here, as the reading waits
    }
    return true;
  }

  // The rest of the last batch's merge and sum, and the references after it.
  bool finish(call_status& status) {
    if (!join_merge(status)) return false;
    go_to(n_refs_);
    wait_for_summer();
    if (sum_error_.empty()) sum_error_ = sum_runs(sweep_.runs);
    if (!sum_error_.empty()) {
      status.fail(sum_error_);
      return false;
    }
    for (const std::vector<slot_state>* set : {&slots_, &merging_})
      for (const slot_state& slot : *set)
        for (int32_t r = 0; r < n_refs_; ++r) out_.has_records[r] |= slot.has_records[r];
    return true;
  }

 private:
  void wait_for_summer() {
    if (summer_.joinable()) summer_.join();
  }

  // Sums the runs and empties the list, on a thread of its own when one is
  // to be had.
  void hand_runs_to_summer() {
    sweep_.give_away_runs();
    auto sum = [this] {
      sum_error_ = sum_runs(sweep_.runs);
      sweep_.runs.clear();
    };
    try {
      summer_ = std::thread(sum);
    } catch (const std::system_error&) {
      sum();
    }
  }

  // The failure message, or "".
  std::string sum_runs(const run_list& runs) {
    try {
      runs.for_each([this](int32_t ref, int64_t start, int64_t bases, int32_t depth) {
        sink_.add(ref, start, bases, depth);
      });
    } catch (const std::bad_alloc&) {
      return "std::bad_alloc";
    }
    return std::string();
  }

  bool join_merge(call_status& status) {
    if (merger_.joinable()) merger_.join();
    if (merge_error_.empty()) return true;
    status.fail(merge_error_);
    return false;
  }

  // Merges one batch in slot order; the failure message, or "".
  std::string merge(std::vector<slot_state>& slots) {
    for (slot_state& slot : slots) {
      if (slot.out_of_memory) return "std::bad_alloc";
      if (!slot.any) continue;
      if (!slot.sorted || (seen_any_ && slot.first < frontier_)) return unsorted_message;
      frontier_ = slot.last;
      seen_any_ = true;
    }
    if (pair_mates_) pair_batch_mates(slots);
    next_overlap_ = 0;
    for (slot_state& slot : slots) {
      for (const segment& seg : slot.segments) {
        go_to(seg.ref);
        sweep_.up(seg.start);
        sweep_.down(seg.end);
      }
    }
    if (frontier_.ref >= n_refs_) {
      go_to(n_refs_);
    } else if (seen_any_) {
      go_to(frontier_.ref);
      add_overlaps();
      sweep_.sweep_to(frontier_.pos);
    }
    overlaps_.clear();
    drop_stale_mates();
    wait_for_summer();
    if (!sum_error_.empty()) return sum_error_;
    hand_runs_to_summer();
    return std::string();
  }

  void add_record(slot_state& slot, bam_record& view, int64_t length) {
    const bam_core& core = *view.core;
    const int32_t ref = core.refID;
    if (options_.fragments) {
      if (proper_pair(core) && core.tlen < 0) return;  // its mate carries the fragment
      const int64_t to = proper_pair(core) && core.tlen > 0
                             ? int64_t(core.pos) + core.tlen
                             : int64_t(core.pos) + view.reference_bases();
      add_interval(ref, core.pos, to, length, slot.segments);
      return;
    }
    if (options_.fast) {
      add_interval(ref, core.pos, int64_t(core.pos) + view.reference_bases(), length,
                   slot.segments);
      return;
    }
    const uint32_t first = uint32_t(slot.segments.size());
    add_blocks(view, ref, length, slot.segments);
    if (!pair_mates_ || !proper_pair(core) || core.next_refID != ref ||
        (core.flag & (flag_secondary | flag_supplementary)))
      return;
    const uint32_t last = uint32_t(slot.segments.size());
    if (first == last) return;
    const int64_t end = slot.segments.back().end;
    // A mate that starts later than this record ends cannot overlap it.
    if (core.next_pos >= end) return;
    const uint32_t name_at = uint32_t(slot.names.size());
    const uint8_t name_length = core.l_read_name > 0 ? uint8_t(core.l_read_name - 1u) : 0;
    slot.names.append(view.read_name(), name_length);
    const uint32_t name_hash = uint32_t(
        std::hash<std::string_view>()(std::string_view(view.read_name(), name_length)));
    slot.mates.push_back(
        {ref, core.pos, core.next_pos, name_at, name_hash, first, last, core.flag, name_length});
  }

  // Overlaps of the current reference go in before the sweep leaves it;
  // they come in file order, as the segments do.
  void add_overlaps() {
    for (; next_overlap_ < overlaps_.size() && overlaps_[next_overlap_].ref <= sweep_.current();
         ++next_overlap_) {
      const segment& overlap = overlaps_[next_overlap_];
      sweep_.down(overlap.start);
      sweep_.up(overlap.end);
    }
  }
  void go_to(int32_t ref) {
    if (ref == sweep_.current()) return;
    add_overlaps();
    sweep_.move_to(ref);
  }

  // Pairs the batch's candidates in file order: the first mate of a pair
  // waits with its blocks; its mate subtracts what both cover.
  void pair_batch_mates(std::vector<slot_state>& slots) {
    for (slot_state& slot : slots) {
      for (const mate_candidate& c : slot.mates) {
        const std::string_view name(slot.names.data() + c.name_at, c.name_length);
        auto found = find_waiting(c.name_hash, name);
        if (found != waiting_.end() && found->second.ref == c.ref &&
            found->second.pos == c.mate_pos && found->second.mate_pos == c.pos &&
            ((found->second.flag ^ c.flag) & (flag_first | flag_second))) {
          subtract_overlap(found->second, slot, c);
          spare_.push_back(waiting_.extract(found));
          continue;
        }
        if (c.mate_pos < c.pos) continue;  // its mate came first and did not wait
        if (found == waiting_.end()) found = add_waiting(c.name_hash);
        waiting_mate& entry = found->second;
        entry.name.assign(name);
        entry.ref = c.ref;
        entry.pos = c.pos;
        entry.mate_pos = c.mate_pos;
        entry.flag = c.flag;
        entry.blocks.clear();
        for (uint32_t k = c.first; k < c.last; ++k)
          entry.blocks.emplace_back(slot.segments[k].start, slot.segments[k].end);
      }
    }
  }

  void subtract_overlap(const waiting_mate& mate, const slot_state& slot,
                        const mate_candidate& c) {
    size_t i = 0;
    uint32_t k = c.first;
    while (i < mate.blocks.size() && k < c.last) {
      const uint32_t from = std::max(mate.blocks[i].first, slot.segments[k].start);
      const uint32_t to = std::min(mate.blocks[i].second, slot.segments[k].end);
      if (from < to) overlaps_.push_back({c.ref, from, to});
      if (mate.blocks[i].second < slot.segments[k].end) {
        ++i;
      } else {
        ++k;
      }
    }
  }

  using waiting_map = std::unordered_multimap<uint32_t, waiting_mate>;
  // Entries that leave the map keep their node, name and blocks for the
  // next one: tens of millions of mates would otherwise cost an allocation
  // and a free of each, on the one thread that pairs them.
  waiting_map::iterator add_waiting(uint32_t hash) {
    if (spare_.empty()) return waiting_.emplace(hash, waiting_mate());
    waiting_map::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = hash;
    return waiting_.insert(std::move(node));
  }

  waiting_map::iterator find_waiting(uint32_t hash, std::string_view name) {
    for (auto [it, end] = waiting_.equal_range(hash); it != end; ++it)
      if (it->second.name == name) return it;
    return waiting_.end();
  }

  // Mates whose partner would have started before the frontier will not
  // come (it was filtered out, or is not there).
  void drop_stale_mates() {
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      const file_place partner{it->second.ref, it->second.mate_pos};
      if (partner < frontier_) {
        spare_.push_back(waiting_.extract(it++));
      } else {
        ++it;
      }
    }
  }

  // Read by the workers for every record.
  const depth_options& options_;
  const region_selection& selection_;
  depth_result& out_;
  const int32_t n_refs_;
  const bool pair_mates_;
  // Filled by the workers, and merged by merger_; they change places after
  // each batch.
  std::vector<slot_state> slots_;
  std::vector<slot_state> merging_;
  std::thread merger_;
  // Written by the merge all the time: on cache lines apart from the fields
  // above, which the workers would otherwise have to fetch again and again.
  alignas(64) depth_summarizer& sink_;
  window_sweep sweep_;
  std::string merge_error_;
  // Sums sweep_'s runs into sink_ until sweep_ needs the list again.
  std::thread summer_;
  std::string sum_error_;
  file_place frontier_;
  bool seen_any_ = false;
  std::vector<segment> overlaps_;
  size_t next_overlap_ = 0;
  // Keyed by the hash of the read name; the name itself tells apart two
  // names of one hash.
  waiting_map waiting_;
  std::vector<waiting_map::node_type> spare_;
};

}  // namespace

bool compute_depth(const scan_request& request, const depth_options& options,
                   call_status& status, depth_result& out) {
  out = depth_result();
  try {
    region_selection selection;
    if (!selection.build(options.only_regions, status)) return false;
    bam_scan scan(request, status);
    unsigned fields = record_fields::cigar;
    if (!options.read_groups.empty()) fields |= record_fields::tags;
    if (options.overlapping_mates == mate_overlap::once) fields |= record_fields::name;
    scan.set_fields(fields);
    if (!scan.open() || !selection.attach(scan.ref_names(), status)) return false;
    out.names = scan.ref_names();
    out.lengths = scan.ref_lengths();
    const int32_t n_refs = int32_t(out.names.size());
    out.has_records.assign(size_t(n_refs), 0);
    if (!resolve_regions(options, out.names, out.lengths, status, out.regions)) return false;
    depth_settings settings;
    settings.regions = out.regions;
    settings.median = options.median;
    settings.thresholds = options.thresholds;
    settings.quantize = options.quantize;
    if (selection.active()) {
      for (int32_t r = 0; r < n_refs; ++r)
        settings.only_within.push_back(selection.covered(size_t(r), out.lengths[r]));
    }
    depth_summarizer sink(settings, out.lengths);
    depth_pass pass(options, selection, out, sink, n_refs, scan.reader().slot_count());
    const record_filter& filter = scan.filter();
    bool merged = true;
    const bool finished = scan.run(
        "BAM decompression failed while computing depth", [&] { pass.prepare(); },
        [&](unsigned slot, bam_record& view) { pass.on_record(slot, view, filter); },
        [&] { return merged = pass.after_batch(status); });
    if (!finished || !merged || !pass.finish(status)) return false;
    sink.finish();
    out.summaries = std::move(sink.result());
    return true;
  } catch (const std::bad_alloc&) {
    status.fail("std::bad_alloc");
    return false;
  }
}
