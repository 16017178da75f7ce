// Reads (or read pairs) per gene, by featureCounts' assignment rules: a read
// counts once for the gene whose features its aligned blocks overlap, reads
// overlapping several genes are ambiguous, multi-mapped reads (NH above 1)
// are left out, and each read that is not counted is tallied by the reason.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "counting/feature_index.h"
#include "reader/bam_scan.h"
#include "regions/record_part.h"

// The reading of a second pass over the positions of `where` (reference
// names `names`), into `scan`; false with the status failed when it cannot
// be read.
using mate_reading = std::function<bool(const record_part& where,
                                        const std::vector<std::string>& names,
                                        scan_request& scan, call_status& status)>;

enum class strand_rule { none, forward, reverse };

struct feature_count_options {
  strand_rule strand = strand_rule::none;
  bool paired = false;          // count fragments: a pair once, from both mates
  bool both_mapped = false;     // paired: only pairs with both mates mapped
  bool count_chimeric = true;   // paired: count pairs whose mates lie on two references
  bool multi_overlap = false;   // a read overlapping several genes counts for each
  bool fraction = false;        // ... and for multi-mapped reads: 1/n each
  bool multi_mapping = false;   // count records with NH above 1
  bool primary_only = false;    // leave secondary records out
  bool ignore_dup = false;      // leave duplicates (0x400) out
  int min_overlap = 1;          // aligned bases a read must share with a gene
  int min_mapq = 0;
  // For a part of a split call (scan_request::part) counting fragments:
  // the part takes the pairs whose leftmost mate starts in it, and reads
  // their mates that start beyond it through this.
  mate_reading read_mates;
};

// The reasons of the summary, in featureCounts' order of its rows.
enum assignment : int {
  assigned,
  unassigned_unmapped,
  unassigned_read_type,
  unassigned_singleton,
  unassigned_mapping_quality,
  unassigned_chimera,
  unassigned_fragment_length,
  unassigned_duplicate,
  unassigned_multi_mapping,
  unassigned_secondary,
  unassigned_non_split,
  unassigned_no_features,
  unassigned_overlapping_length,
  unassigned_ambiguity,
  n_assignments
};

// The row names of the summary, in the order of `assignment`.
extern const char* const assignment_names[n_assignments];

struct feature_counts {
  std::vector<double> counts;  // one per group of the feature table
  std::array<uint64_t, n_assignments> summary{};
};

// The table is taken by value and let go once its lookup is built, so that
// a caller that moves it in holds no copy of it during the pass.
bool count_features(const scan_request& request, feature_table features,
                    const feature_count_options& options, call_status& status,
                    feature_counts& out);
