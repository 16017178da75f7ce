// Counts the records of a BAM file per reference in one parallel pass.
#include "counting/read_counts.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include "regions/region_sweep.h"
#include "regions/which_regions.h"
#include "reader/records/sam_flags.h"

namespace {


// Counters of one slot: one per reference, then the unmapped count. Rows are
// padded to whole cache lines so that threads never share one.
class slot_counters {
 public:
  slot_counters(unsigned slots, size_t n_refs)
      : unmapped_cell_(n_refs), stride_(padded_row(n_refs + 1)), cells_(slots * stride_, 0) {}

  uint64_t* row(unsigned slot) { return cells_.data() + slot * stride_; }

  // Adds every slot's row into the totals (in slot order) and zeroes it.
  void merge_into(std::vector<uint64_t>& totals, uint64_t& unmapped_total) {
    const size_t slots = cells_.size() / stride_;
    for (size_t s = 0; s < slots; ++s) {
      uint64_t* cells = cells_.data() + s * stride_;
      for (size_t r = 0; r < unmapped_cell_; ++r) totals[r] += cells[r];
      unmapped_total += cells[unmapped_cell_];
      std::fill(cells, cells + stride_, 0);
    }
  }

  size_t unmapped_cell() const { return unmapped_cell_; }

 private:
  static constexpr size_t cells_per_line = 64 / sizeof(uint64_t);
  static size_t padded_row(size_t cells) {
    return (cells + cells_per_line - 1) / cells_per_line * cells_per_line + cells_per_line;
  }
  size_t unmapped_cell_;
  size_t stride_;
  std::vector<uint64_t> cells_;
};

bool overlaps_regions(const which_sequence* regions, const bam_core& core, int64_t span) {
  if (!regions) return false;
  const int64_t record_start = int64_t(core.pos) + 1;
  return regions->first_overlap(record_start, record_start + span - 1) >= 0;
}

// Counters of one slot per region, kept for the whole call and added up once
// at its end: with many regions, a merge after every batch would cost more
// than the counting. Rows are padded like the reference counters.
class region_counters {
 public:
  region_counters(unsigned slots, size_t n_regions)
      : stride_((n_regions + 2 * cells_per_line - 1) / cells_per_line * cells_per_line),
        cells_(slots * stride_, 0) {}

  uint64_t* row(unsigned slot) { return cells_.data() + slot * stride_; }

  void sum_into(std::vector<uint64_t>& totals) const {
    const size_t slots = cells_.size() / stride_;
    for (size_t s = 0; s < slots; ++s) {
      const uint64_t* cells = cells_.data() + s * stride_;
      for (size_t r = 0; r < totals.size(); ++r) totals[r] += cells[r];
    }
  }

 private:
  static constexpr size_t cells_per_line = 64 / sizeof(uint64_t);
  size_t stride_;
  std::vector<uint64_t> cells_;
};

bool flagged(const std::vector<char>& flags, size_t i) { return i < flags.size() && flags[i]; }

// The regions of each header reference by start, for records of the forward
// and of the reverse strand (the same lists when strands are ignored), each
// with its argument position: built straight from the request, without the
// labels and lookups that selecting records by region needs.
struct per_region_lists {
  std::vector<sorted_regions> forward, reverse;
  bool by_strand = false;

  const sorted_regions& of(size_t ref, bool is_reverse) const {
    return is_reverse && by_strand ? reverse[ref] : forward[ref];
  }
};

per_region_lists per_region_lists_of(const region_request& request,
                                     const std::vector<std::string>& names) {
  std::unordered_map<std::string, size_t> ref_of;
  for (size_t r = 0; r < names.size(); ++r) ref_of.emplace(names[r], r);
  std::vector<std::vector<sweep_region>> forward(names.size()), reverse(names.size());
  per_region_lists out;
  out.by_strand = request.by_strand();
  // Entries in a row name the same sequence: one lookup per run of them.
  const std::string* last_name = nullptr;
  size_t ref = 0;
  bool known = false;
  for (size_t i = 0; i < request.seqnames.size(); ++i) {
    if (flagged(request.missing, i)) continue;
    if (!last_name || request.seqnames[i] != *last_name) {
      last_name = &request.seqnames[i];
      auto found = ref_of.find(*last_name);
      known = found != ref_of.end();
      if (known) ref = found->second;
    }
    if (!known) continue;
    const int64_t start = std::max(1, request.starts[i]);
    if (request.ends[i] < start) continue;
    const sweep_region region{start, request.ends[i], int32_t(i)};
    const char strand = out.by_strand && i < request.strands.size() ? request.strands[i] : '*';
    if (strand != '-') forward[ref].push_back(region);
    if (out.by_strand && strand != '+') reverse[ref].push_back(region);
  }
  for (size_t r = 0; r < names.size(); ++r) {
    out.forward.emplace_back(std::move(forward[r]));
    out.reverse.emplace_back(std::move(reverse[r]));
  }
  return out;
}

bool count_per_region(bam_scan& scan, const region_request& request, read_counts& out) {
  const record_filter& filter = scan.filter();
  const size_t n_refs = out.names.size();
  const per_region_lists lists = per_region_lists_of(request, out.names);
  region_counters counters(scan.threads(), request.seqnames.size());
  // One walk along the regions per slot and strand: a slot's records come
  // in position order in a sorted file.
  std::vector<region_sweep> forward_sweeps(scan.threads()), reverse_sweeps(scan.threads());
  const bool done = scan.run(
      "BAM decompression failed while counting alignments",
      [&](unsigned slot, bam_record& view) {
        const bam_core& core = *view.core;
        if (!filter.passes(core) || core.refID < 0 || (core.flag & flag_unmapped)) return;
        const size_t ref = size_t(core.refID);
        if (ref >= n_refs) return;
        const bool is_reverse = core.flag & flag_reverse;
        const sorted_regions& regions = lists.of(ref, is_reverse);
        if (regions.by_start.empty()) return;
        region_sweep& sweep = is_reverse ? reverse_sweeps[slot] : forward_sweeps[slot];
        const int64_t start = int64_t(core.pos) + 1;
        uint64_t* row = counters.row(slot);
        sweep.for_each_overlap(
            regions, start, start + view.reference_span() - 1,
            [&](int64_t from, int64_t to, auto&& visit) { regions.search(from, to, visit); },
            [&](int32_t argument_index) { ++row[argument_index]; });
      },
      [] {});
  if (!done) return false;
  out.region_counts.assign(request.seqnames.size(), 0);
  counters.sum_into(out.region_counts);
  return true;
}
}  // namespace

bool count_reads(const scan_request& request, const count_options& options,
                 call_status& status, read_counts& out) {
  out = read_counts();
  const bool use_regions = !options.regions.empty();
  strand_regions regions;
  if (options.per_region) {
    // Counted by region_sweep below, from the request itself.
    if (options.regions.starts.size() < options.regions.seqnames.size() ||
        options.regions.ends.size() < options.regions.seqnames.size()) {
      status.fail("which_starts and which_ends must be at least as long as which_seqnames");
      return false;
    }
  } else if (!regions.build(options.regions, status)) {
    return false;
  }

  bam_scan scan(request, status);
  scan.set_fields(record_fields::cigar);  // for the reference span
  if (!scan.open()) return false;
  out.names = scan.ref_names();
  out.lengths = scan.ref_lengths();
  if (use_regions && !check_which_seqlevels(options.regions, out.names, status)) return false;

  const record_filter& filter = scan.filter();
  const size_t n_refs = out.names.size();
  const strand_regions_by_reference by_ref(regions, out.names);
  if (options.per_region) {
    out.counts.assign(n_refs, 0);
    return count_per_region(scan, options.regions, out);
  }
  const uint64_t unmapped_step = options.include_unmapped ? 1 : 0;
  out.counts.assign(n_refs, 0);
  slot_counters counters(scan.threads(), n_refs);
  const size_t unmapped_cell = counters.unmapped_cell();

  return scan.run(
      "BAM decompression failed while counting alignments",
      [&](unsigned slot, bam_record& view) {
        const bam_core& core = *view.core;
        if (!filter.passes(core)) return;
        uint64_t* row = counters.row(slot);
        if (core.refID < 0 || (core.flag & flag_unmapped)) {
          if (!use_regions) row[unmapped_cell] += unmapped_step;
          return;
        }
        const size_t ref = size_t(core.refID);
        if (ref >= n_refs) return;
        if (use_regions && !overlaps_regions(by_ref.of_strand(core.flag & flag_reverse)[ref],
                                             core, view.reference_span()))
          return;
        ++row[ref];
      },
      [&] { counters.merge_into(out.counts, out.unmapped); });
}
