// Per-base coverage of a BAM file as maximal runs, one list of runs per reference.
//
// Contract: the compute functions run on the calling thread (the scan opens
// its own parallel regions); failures fail the status with the messages
// given below (running out of memory among them), the reader's lines are in
// status.log, and nothing is thrown.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "regions/which_regions.h"
#include "reader/bam_scan.h"

// Per header reference: run values (depths) and run lengths that together
// cover the reference exactly (empty for a reference of length 0 or of 2^31
// or more).
struct coverage_runs {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  std::vector<std::vector<int32_t>> values;
  std::vector<std::vector<int32_t>> run_lengths;
  // Mapped records that passed the filter (in fragment mode: fragments), on
  // both strands whatever the track takes; the base of counts per million.
  uint64_t counted = 0;
};

// Which records a track takes, by the strand the library rule gives them.
enum class strand_track { both, plus, minus };

// How a record's strand is read: "none" is the strand of the alignment;
// "forward" (read 1 or an unpaired read carries the transcript's strand) and
// "reverse" (read 2 does, as in dUTP libraries) flip one of the mates.
enum class library_strand { none, forward, reverse };

// The covered stretches the slots found on one reference: starts[s][k] and
// ends[s][k] bound the k-th segment of slot s.
struct reference_segments_of_slots {
  std::vector<std::vector<uint32_t>> starts;
  std::vector<std::vector<uint32_t>> ends;
};

// Sorts and sweeps one reference's segments into maximal runs covering its
// `length` bases (no runs for a length of 0 or of 2^31 or more), as the
// engine makes them; the segments are released. With `threads` above 1 the
// starts and the ends are sorted side by side (an OpenMP team of two).
// Throws std::bad_alloc when memory runs out (unlike the compute functions).
void runs_of_segments(reference_segments_of_slots& segments, uint32_t length,
                      std::vector<int32_t>& values, std::vector<int32_t>& lengths,
                      unsigned threads = 1);

// References handed on while the pass goes on (the bigWig export writes them
// beside it). On a file whose records come in reference order, a reference
// that a record of a later one follows can get no more records: after each
// batch the engine calls take(r, per_track) on the calling thread for each
// such reference, in reference order from 0, with its segments (one entry
// per track) moved out of the engine, which then leaves its runs empty.
// Nothing is handed on when regions are given.
struct coverage_handoff {
  // Called once the header is read, before any take(), with its references.
  std::function<void(const std::vector<std::string>& names, const std::vector<uint32_t>& lengths)>
      begin;
  std::function<void(int32_t ref, std::vector<reference_segments_of_slots>& per_track)> take;
  // Set by the engine: references 0 to handed - 1 went to take(); with
  // out_of_order a record came after that on one of them, so their runs
  // lack it (the caller computes them again without handoff).
  int32_t handed = 0;
  bool out_of_order = false;
};

struct coverage_options {
  // One result per entry, all filled in the same pass over the file.
  std::vector<strand_track> tracks{strand_track::both};
  library_strand library = library_strand::none;
  // Fragment mode: a properly paired record with positive TLEN covers
  // [POS, POS + TLEN) once for its pair, its mate (negative TLEN) nothing;
  // every other record covers its whole span, or `fragment_length` bases from
  // its 5' end along its strand when that is above 0.
  bool fragments = false;
  int64_t fragment_length = 0;
  // When given, only records overlapping one of the regions add coverage,
  // and every base outside them has depth 0 (a fragment counts when its
  // record overlaps a region).
  region_request regions;
  // When set, finished references are handed on during the pass.
  coverage_handoff* handoff = nullptr;
};

// Reads the whole file and fills `out`. False, with the status failed
// ("Failed to open BAM file", "Failed to read BAM header", "BAM decompression
// failed while computing coverage", "std::bad_alloc"), on failure. With
// `for_bigwig`, a header without references or with a repeated name fails
// the call as soon as the header is read (see bigwig_chromosomes.h).
bool compute_coverage(const scan_request& request, call_status& status, coverage_runs& out,
                      bool for_bigwig = false);

// The same for every track of `options`: out[t] holds track t.
bool compute_coverage_tracks(const scan_request& request, const coverage_options& options,
                             call_status& status, std::vector<coverage_runs>& out,
                             bool for_bigwig = false);
