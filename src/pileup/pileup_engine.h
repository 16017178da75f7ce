// Per-position base counts of a coordinate-sorted BAM file (a pileup):
// for every reference position, how many reads show each base (A, C, G, T,
// N, "="), a deletion ("-") or an insertion after it ("+"), per strand and
// per bin of the base's place in its read.
//
// Contract: compute_pileup runs on the calling thread, which opens the file,
// runs the batch loop (records dealt to the slots as every engine's are),
// merges the slots' counts in slot order and finishes a window of the genome
// as soon as no later record can reach it, so memory is bounded by the
// window and the result. The result does not depend on the thread count.
// Failures (an unsorted file, a failed fill, running out of memory, an
// interrupt) fail the status and leave `out` empty.
#pragma once
#include <cstdint>
#include <vector>

#include "pileup/row_chunk.h"
#include "regions/which_regions.h"
#include "reader/bam_scan.h"

// The base codes of the result, in the order of the R factor's levels.
enum class pileup_base : uint8_t { A = 1, C, G, T, N, equal, deletion, insertion };

struct pileup_options {
  int min_base_quality = 13;       // bases (and deletions, by the base after them) below it are left out
  double max_depth = -1;           // reads kept per start position; below 0: no cap
  uint64_t min_nucleotide_depth = 1;  // a base shown at a position needs at least this many reads
  uint64_t min_minor_allele_depth = 0;  // a position needs a second base with this many reads
  bool distinguish_strands = true;
  bool distinguish_nucleotides = true;
  bool ignore_query_ns = true;     // N bases of the reads are left out
  bool include_deletions = true;
  bool include_insertions = false;
  // Bins of the base's place in its read: break points b0 < b1 < ... (bin k
  // holds values in (b[k], b[k+1]]). left_bins count from the read's left
  // end (1 for the first stored base); query_bins along the read from its
  // 5' end. Negative break points count from the other end (-1 for the last
  // base). Empty: no bins.
  std::vector<double> breaks;
  bool query_bins = false;          // the breaks are query_bins, else left_bins
  // Where the two mates of a pair align the same reference base, count it
  // once, from the mate with the higher base quality (read 1 on a tie).
  bool mates_once = true;
  // Only the positions inside these regions are reported, each region's
  // rows after the previous region's; empty: every position.
  region_request regions;
};

// The rows of a pileup: chunks in report order (by region, when given,
// then by position).
struct pileup_rows {
  std::vector<row_chunk> chunks;
  std::vector<std::string> ref_names;
  // The regions that were kept, in argument order: their argument position.
  std::vector<int32_t> region_argument;
};

// Fills `out` (emptied first); false, with the status failed, on failure.
bool compute_pileup(const scan_request& request, const pileup_options& options,
                    call_status& status, pileup_rows& out);
