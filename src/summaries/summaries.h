// Histograms of mapping quality and of fragment size.
#pragma once
#include <Rcpp.h>

#include <string>

Rcpp::DataFrame mapq_dist_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                              int required_flags, int excluded_flags);

Rcpp::DataFrame fragment_sizes_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                                   int required_flags, int excluded_flags, int dense_max,
                                   int require_both_mapped);
