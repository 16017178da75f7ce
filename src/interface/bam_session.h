// Opening a BAM file for a driver, with the errors every driver stops with.
#pragma once
#include <Rcpp.h>

#include <string>
#include <vector>

#include "reader/bam_reader.h"

// Opens the file with `threads` slots and copies its reference list; stops
// the call with "Failed to open BAM file" or "Failed to read BAM header".
inline void open_bam_or_stop(pbam_in& reader, const std::string& path, unsigned threads,
                             std::vector<std::string>& names, std::vector<uint32_t>& lengths) {
  if (reader.openFile(path, threads) != 0) Rcpp::stop("Failed to open BAM file");
  if (reader.obtainChrs(names, lengths) <= 0) Rcpp::stop("Failed to read BAM header");
}
