// Histograms of mapping quality and of fragment size.
//
// Contract: each function reads the whole file (or the request's ranges) in
// one bam_scan on the calling thread; on failure the status says why (the
// fixed messages of bam_scan, the cause in status.log) and the histogram is
// empty.
#pragma once
#include <cstdint>
#include <vector>

#include "regions/which_regions.h"
#include "reader/bam_scan.h"

// Every MAPQ value that occurs among the mapped records passing the filter,
// ascending, with its count.
struct mapq_histogram {
  std::vector<int> mapq;
  std::vector<uint64_t> count;
};

// With regions, only the records overlapping one of them count.
mapq_histogram mapq_distribution(const scan_request& request, call_status& status,
                                 const region_request& regions = region_request());

struct fragment_size_options {
  int dense_max = 10000;          // sizes up to this are counted in a dense table
  bool require_both_mapped = true;
  region_request regions;  // when given, only records overlapping one count
};

// Every |TLEN| that occurs among the records passing the filter, ascending,
// with its count.
struct fragment_size_histogram {
  std::vector<int> size;
  std::vector<uint64_t> count;
};

fragment_size_histogram fragment_size_distribution(const scan_request& request,
                                                   const fragment_size_options& options,
                                                   call_status& status);
