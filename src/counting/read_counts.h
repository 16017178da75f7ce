// Alignment records per reference sequence, optionally within regions.
#pragma once
#include <Rcpp.h>

#include <string>

Rcpp::DataFrame count_bam_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                              bool include_unmapped, int required_flags, int excluded_flags,
                              const Rcpp::CharacterVector& which_seqnames,
                              const Rcpp::IntegerVector& which_starts,
                              const Rcpp::IntegerVector& which_ends);
