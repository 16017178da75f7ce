// Per-base coverage of a BAM file handed to R as run values and run lengths.
#pragma once
#include <Rcpp.h>

#include <string>

// A list of "seqnames", "seqlengths", "runValue" and "runLength", one run
// vector pair per header reference, in header order.
Rcpp::List bam_coverage_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                            int required_flags, int excluded_flags);
