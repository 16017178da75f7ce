// The bigWig export written beside the coverage pass: each track's writer
// runs on a thread of its own and takes every reference as soon as the pass
// is past it (a file in reference order: coverage_handoff), sorting its
// segments into runs, writing its intervals and compressing its blocks while
// the reader goes on. What the pass finishes at its end follows, then the
// zoom levels, which need every run. The files are byte for byte those of
// the export that writes after the pass.
//
// Contract: called on the calling thread, which runs the pass and asks the
// request's stop check; the writers' threads are joined before it returns.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "coverage/bigwig_export.h"
#include "coverage/bigwig_track_file.h"

enum class overlapped_result {
  written,  // the outcomes hold each track's file (or its failure)
  failed,   // the pass failed: the status says why, no file was kept
  redo,     // the records went back to a reference already written:
            // nothing was kept and the status is untouched but for the
            // pass's own lines; write the tracks after a pass instead
};

// One writer per path, each with its share of `threads` (at least one);
// values are the depths times `scale`, one interval per run. `counted` gets
// the records the pass counted, `pass_seconds` the time the pass took.
overlapped_result export_beside_pass(const scan_request& request,
                                     const bigwig_export_options& options,
                                     const std::vector<std::string>& out_paths, double scale,
                                     unsigned threads, call_status& status,
                                     std::vector<track_outcome>& outcomes, uint64_t& counted,
                                     double& pass_seconds);
