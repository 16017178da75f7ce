// Per-base coverage of a BAM file as maximal runs, one list of runs per reference.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Reads the whole file with `threads` workers and fills, per header reference,
// run values (depths) and run lengths that together cover the reference exactly.
// Stops the call with an R error ("Failed to open BAM file", "Failed to read BAM header",
// "BAM decompression failed while computing coverage") on failure.
// Returns the number of references (0 for an unaligned file). With
// `for_bigwig`, a header without references or with a repeated name stops
// the call as soon as the header is read.
int32_t compute_coverage(const std::string& bam_path, unsigned threads, int min_mapq,
                         int required_flags, int excluded_flags,
                         std::vector<std::string>& header_names,
                         std::vector<uint32_t>& header_lengths,
                         std::vector<std::vector<int32_t>>& run_values,
                         std::vector<std::vector<int32_t>>& run_lengths,
                         bool for_bigwig = false);
