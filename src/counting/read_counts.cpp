// Counts the records of a BAM file per reference in one parallel pass.
#include "counting/read_counts.h"

#include <algorithm>
#include <vector>

#include "counting/region_sweep.h"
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

// What a worker needs of one reference's regions: the lookup and, compact,
// the argument position of each region (the regions themselves hold labels,
// which would cost a cache miss per overlap to step over).
struct reference_regions {
  const region_lookup* lookup = nullptr;
  std::vector<int32_t> argument_index;
  std::vector<sweep_region> regions;  // in the lookup's order, id = argument position
  sorted_regions sorted{{}};
};

std::vector<reference_regions> per_reference_regions(
    const std::vector<const which_sequence*>& by_ref) {
  std::vector<reference_regions> out(by_ref.size());
  for (size_t r = 0; r < by_ref.size(); ++r) {
    if (!by_ref[r]) continue;
    out[r].lookup = &by_ref[r]->lookup;
    for (const which_region& region : by_ref[r]->regions) {
      out[r].argument_index.push_back(region.argument_index);
      out[r].regions.push_back({region.start, region.end, region.argument_index});
    }
    out[r].sorted = sorted_regions(out[r].regions);
  }
  return out;
}

// Adds 1 for the record to every region of its reference that it overlaps,
// walking along the regions from where the slot's last record left them.
void count_in_regions(const reference_regions& regions, region_sweep& sweep, const bam_core& core,
                      int64_t span, uint64_t* row) {
  const int64_t record_start = int64_t(core.pos) + 1;
  auto search = [&](int64_t start, int64_t end, auto&& visit) {
    regions.lookup->for_each_overlap(start, end, [&](int index) { visit(regions.regions[index]); });
  };
  sweep.for_each_overlap(regions.sorted, record_start, record_start + span - 1, search,
                         [&](int32_t argument_index) { ++row[argument_index]; });
}

}  // namespace

namespace {
bool count_per_region(bam_scan& scan, size_t n_regions, const strand_regions_by_reference& by_ref,
                      read_counts& out) {
  const record_filter& filter = scan.filter();
  const size_t n_refs = by_ref.forward.size();
  const std::vector<reference_regions> forward = per_reference_regions(by_ref.forward);
  const std::vector<reference_regions> reverse = per_reference_regions(by_ref.reverse);
  region_counters counters(scan.threads(), n_regions);
  // One walk per slot and strand.
  std::vector<region_sweep> forward_sweeps(scan.threads()), reverse_sweeps(scan.threads());
  const bool done = scan.run(
      "BAM decompression failed while counting alignments",
      [&](unsigned slot, bam_record& view) {
        const bam_core& core = *view.core;
        if (!filter.passes(core) || core.refID < 0 || (core.flag & flag_unmapped)) return;
        const size_t ref = size_t(core.refID);
        const bool is_reverse = core.flag & flag_reverse;
        const std::vector<reference_regions>& regions = is_reverse ? reverse : forward;
        if (ref >= n_refs || !regions[ref].lookup) return;
        region_sweep& sweep = is_reverse ? reverse_sweeps[slot] : forward_sweeps[slot];
        count_in_regions(regions[ref], sweep, core, view.reference_span(), counters.row(slot));
      },
      [] {});
  if (!done) return false;
  out.region_counts.assign(n_regions, 0);
  counters.sum_into(out.region_counts);
  return true;
}
}  // namespace

bool count_reads(const scan_request& request, const count_options& options,
                 call_status& status, read_counts& out) {
  out = read_counts();
  const bool use_regions = !options.regions.empty();
  strand_regions regions;
  if (!regions.build(options.regions, status)) return false;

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
    return count_per_region(scan, options.regions.seqnames.size(), by_ref, out);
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
