// Counts the records of a BAM file per reference in one parallel pass.
#include "counting/read_counts.h"

#include <algorithm>
#include <vector>

#include "extract/which_regions.h"
#include "interface/bam_session.h"
#include "reader/thread_rule.h"
#include "reader/record_filter.h"
#include "reader/record_scan.h"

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

// The regions of each header reference (null when it has none), so workers
// index by refID instead of hashing the reference name per record.
std::vector<const which_sequence*> regions_by_reference(const which_region_map& map,
                                                        const std::vector<std::string>& names) {
  std::vector<const which_sequence*> by_ref(names.size(), nullptr);
  for (size_t r = 0; r < names.size(); ++r) {
    auto found = map.find(names[r]);
    if (found != map.end()) by_ref[r] = &found->second;
  }
  return by_ref;
}

bool overlaps_regions(const which_sequence* regions, const bam_core& core, int64_t span) {
  if (!regions) return false;
  const int64_t record_start = int64_t(core.pos) + 1;
  return regions->first_overlap(record_start, record_start + span - 1) >= 0;
}

Rcpp::DataFrame count_table(const std::vector<std::string>& names,
                            const std::vector<uint32_t>& lengths,
                            const std::vector<uint64_t>& totals, bool include_unmapped,
                            uint64_t unmapped_total) {
  const size_t rows = names.size() + (include_unmapped ? 1 : 0);
  Rcpp::CharacterVector seqname(rows);
  Rcpp::IntegerVector seqlength(rows);
  Rcpp::NumericVector count(rows);
  for (size_t r = 0; r < names.size(); ++r) {
    seqname[r] = names[r];
    seqlength[r] = int32_t(lengths[r]);
    count[r] = double(totals[r]);
  }
  if (include_unmapped) {
    seqname[rows - 1] = "*";
    seqlength[rows - 1] = NA_INTEGER;
    count[rows - 1] = double(unmapped_total);
  }
  return Rcpp::DataFrame::create(Rcpp::Named("seqname") = seqname,
                                 Rcpp::Named("seqlength") = seqlength,
                                 Rcpp::Named("count") = count,
                                 Rcpp::Named("stringsAsFactors") = false);
}

}  // namespace

Rcpp::DataFrame count_bam_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                              bool include_unmapped, int required_flags, int excluded_flags,
                              const Rcpp::CharacterVector& which_seqnames,
                              const Rcpp::IntegerVector& which_starts,
                              const Rcpp::IntegerVector& which_ends) {
  const unsigned threads = effective_threads(n_threads);
  const record_filter filter(min_mapq, required_flags, excluded_flags);
  const bool use_regions = which_seqnames.size() > 0;
  const Rcpp::CharacterVector no_labels(which_seqnames.size(), NA_STRING);
  const which_region_map regions =
      build_which_regions(which_seqnames, which_starts, which_ends, no_labels);

  pbam_in reader;
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  open_bam_or_stop(reader, bam_path, threads, names, lengths);
  if (use_regions) check_which_seqlevels(which_seqnames, names);

  const size_t n_refs = names.size();
  const std::vector<const which_sequence*> by_ref = regions_by_reference(regions, names);
  const uint64_t unmapped_step = include_unmapped ? 1 : 0;
  std::vector<uint64_t> totals(n_refs, 0);
  uint64_t unmapped_total = 0;
  slot_counters counters(threads, n_refs);
  const size_t unmapped_cell = counters.unmapped_cell();

  scan_result result = scan_records(
      reader,
      [&](unsigned slot, pbam1_t& view) {
        const bam_core& core = *view.core;
        if (!filter.passes(core)) return;
        uint64_t* row = counters.row(slot);
        if (core.refID < 0 || (core.flag & flag_unmapped)) {
          if (!use_regions) row[unmapped_cell] += unmapped_step;
          return;
        }
        const size_t ref = size_t(core.refID);
        if (ref >= n_refs) return;
        if (use_regions && !overlaps_regions(by_ref[ref], core, view.reference_span())) return;
        ++row[ref];
      },
      [&] { counters.merge_into(totals, unmapped_total); });
  warn_of_records_outside_header(reader);
  reader.clear_buffers();
  if (result == scan_result::fill_failed)
    Rcpp::stop("BAM decompression failed while counting alignments");

  return count_table(names, lengths, totals, include_unmapped, unmapped_total);
}
