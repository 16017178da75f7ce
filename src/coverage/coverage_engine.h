// Per-base coverage of a BAM file as maximal runs, one list of runs per reference.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "reader/bam_scan.h"

// Per header reference: run values (depths) and run lengths that together
// cover the reference exactly (empty for a reference of length 0 or of 2^31
// or more).
struct coverage_runs {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  std::vector<std::vector<int32_t>> values;
  std::vector<std::vector<int32_t>> run_lengths;
};

// Reads the whole file and fills `out`. False, with the status failed
// ("Failed to open BAM file", "Failed to read BAM header", "BAM decompression
// failed while computing coverage", "std::bad_alloc"), on failure. With
// `for_bigwig`, a header without references or with a repeated name fails
// the call as soon as the header is read (see refuse_as_bigwig_chromosomes).
bool compute_coverage(const scan_request& request, call_status& status, coverage_runs& out,
                      bool for_bigwig = false);
