// Coverage of a BAM file written straight to a bigWig file.
#pragma once
#include <string>

#include "reader/bam_scan.h"

struct bigwig_export_options {
  std::string out_path;
  int zoom_levels = 10;
  int compress_level = 1;  // zlib level 1 to 9; anything else: zlib's default
  bool parallel_compress = true;
  bool verbose = false;  // timing lines on the writer's message stream
};

// Computes the coverage of request.path and writes one bedGraph interval per
// run of positive depth to options.out_path, with every header reference in
// the chromosome list and zoom levels built from the runs. The file is
// written under a temporary name beside out_path and renamed over it when
// complete (see output_file); on failure or interrupt the temporary is
// removed, an existing out_path is left untouched, the status says why, and
// the result is false. An out_path that is the input file is refused.
bool export_coverage_bigwig(const scan_request& request, const bigwig_export_options& options,
                            call_status& status);
