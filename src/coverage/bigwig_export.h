// Coverage of a BAM file written straight to a bigWig file.
//
// Contract: export_coverage_bigwig runs on the calling thread (it opens its
// own parallel regions and writer threads) and reports through the status:
// failures by fixed message, the writers' lines as diagnostics and their
// timing lines as messages in status.log.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "coverage/coverage_engine.h"
#include "coverage/track_values.h"
#include "reader/bam_scan.h"

struct bigwig_export_options {
  std::string out_path;
  int zoom_levels = 10;
  int compress_level = 1;  // 1 to 9; anything else: 6, zlib's default
  bool parallel_compress = true;
  bool verbose = false;  // timing lines on the writer's message stream
  // False: a file at an output path is never replaced, not even one that
  // appears there while the export runs (the call fails and it stays).
  bool overwrite = true;
  // The tracks: one file per entry of coverage.tracks, the first at
  // out_path, the others at more_out_paths in order; all from one pass.
  coverage_options coverage;
  std::vector<std::string> more_out_paths;
  track_scaling scaling;
  // 1: one interval per run; more: the mean of each bin of this many bases.
  uint32_t bin_size = 1;
  // When set, called on the calling thread once every track is written and
  // before any is put in place, with the call's status: the caller raises
  // the call's warnings here, so that a warning turned into an error (R's
  // warn = 2) leaves every target as it was. It may throw; the finished
  // temporaries are then removed on the way out.
  std::function<void(call_status&)> before_commit;
  // True: runs of depth 0 are written too, so that the file covers every
  // reference from start to end, as rtracklayer writes coverage and as its
  // summaries then average it; false: they are gaps, a smaller file.
  bool zeros = false;
  // True: where the values are known before the pass ends (no bins, no
  // counts per million), the writers work beside the coverage pass; false:
  // the whole pass first, then the writers (the same bytes either way).
  bool beside_pass = true;
};

// What the values were scaled by: the factor (1 without normalisation, NaN
// when counts per million had nothing to count) and the count it came from.
struct bigwig_export_result {
  double factor = 1;
  uint64_t counted = 0;
};

// Computes the coverage of request.path and writes one bedGraph interval per
// run of positive depth (every run with options.zeros) to options.out_path, with every header reference in
// the chromosome list and zoom levels built from the runs; with several
// tracks, one file per track, written side by side by one writer each, the
// call's threads shared out between them (at least one each). Each file is
// written under a temporary name beside its path and renamed over it when
// complete (see output_file); on failure or interrupt the temporary is
// removed, an existing file at that path is left untouched, the status says
// why (the first failing track's failure, in track order), and the result is
// false (files of the other tracks that completed are in place). An output
// path that is the input file is refused before anything is read. The stop
// check of `request` is asked on the calling thread only. The writers'
// lines go to status.log (diagnostics), and so do their timing lines and,
// with options.verbose, the call's own (profile lines).
bool export_coverage_bigwig(const scan_request& request, const bigwig_export_options& options,
                            call_status& status, bigwig_export_result* result = nullptr);
