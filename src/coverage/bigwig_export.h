// Coverage of a BAM file written straight to a bigWig file.
#pragma once
#include <string>

// Computes the coverage of `bam_path` and writes one bedGraph interval per run
// of positive depth, with every header reference in the chromosome list and
// zoom levels built from the runs. Returns `out_path`; on failure no file is
// left at `out_path` and the call stops with an R error.
std::string bam_coverage_bigwig_cpp(const std::string& bam_path, const std::string& out_path,
                                    int n_threads, int min_mapq, int required_flags,
                                    int excluded_flags, int zoom_levels, int compress_level,
                                    int parallel_compress, int verbose);
