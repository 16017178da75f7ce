// The request of one call: the one named list the R side builds for every
// routine that reads a BAM, CRAM or SAM file, converted once into the
// engines' plain structs. The list holds
//
//   path, reference ("" for none), index ("" for none), use_index (NA, TRUE
//   or FALSE), threads, filter (list of min_mapq, required_flags,
//   excluded_flags), regions (NULL, or a list of seqnames, starts, ends and
//   optionally labels and strands), verbose, profile
//
// and after them the routine's own options, read by the *_options functions
// below (each says which names it reads). An element that is absent takes
// its default; one of the wrong type stops the call with a message naming
// it. The registered routines with positional arguments build the same
// request with positional_request().
//
// Call order, on R's thread: request_from_r (or positional_request), then
// the routine's options, then run_call, which prepares the reading, runs the
// engine and turns a failed status into the R error.
#pragma once
#include <Rcpp.h>

#include <string>
#include <vector>

#include "alignments/alignment_payload.h"
#include "bam_output/bam_write.h"
#include "counting/feature_counts.h"
#include "counting/read_counts.h"
#include "coverage/bigwig_export.h"
#include "coverage/coverage_engine.h"
#include "coverage/track_values.h"
#include "extract/record_reader.h"
#include "regions/which_regions.h"
#include "regions/record_part.h"
#include "index/read_plan.h"
#include "pileup/pileup_engine.h"
#include "interface/engine_call.h"
#include "reader/bam_scan.h"
#include "summaries/summaries.h"

struct call_request {
  // Path, filter, the interrupt and progress hooks and the decoder for CRAM
  // and SAM files. scan.n_threads is the effective thread count; for an
  // index read of a few blocks prepare_reading caps the scan's threads
  // (scan.max_scan_threads, see use_read_plan), never this count.
  scan_request scan;
  unsigned threads = 1;    // the effective thread count, as unsigned
  std::string reference;   // the FASTA of a CRAM file; "" for none
  region_request regions;  // empty: every record
  index_settings index;    // use::never without regions
  bool verbose = false;    // the call's lines said as messages afterwards
  bool profile = false;    // timing lines in the log, said on R's error stream
  // The list itself (R_NilValue for a positional request), for the
  // routine's options. R keeps it alive for the length of the call.
  SEXP list = R_NilValue;
  // One part of a split call ("part": NULL, or a list of references
  // (0-based), starts and ends (0-based, half-open), seqnames (of the
  // windows), unplaced and n_references): only its records reach the
  // engine, read through the index (see interface/split_part.cpp).
  bool has_part = false;
  record_part part;
  region_request part_regions;  // the windows as regions, for the index
};

// The shared elements of `list`.
call_request request_from_r(SEXP list);

// Region vectors as the positional routines take them: sequence names,
// starts and ends, and labels (R_NilValue, or used only when as long as the
// names); no strands.
region_request region_request_from_r(SEXP seqnames, SEXP starts, SEXP ends,
                                     SEXP labels = R_NilValue);

// A request with every shared element but these at its default.
call_request positional_request(const std::string& path, int n_threads, record_filter filter);

// Whether the decoder of a CRAM or SAM file reads only the regions of the
// request or the whole file (the coverage engines cut the regions
// themselves and want every record).
enum class decoder_reads { regions, whole_file };

// Gives the request its decoder and, with regions, its plan of index
// ranges. A required index that cannot be used fails the call here (as
// the R error); a bad index otherwise leaves a warning in `status`.
void prepare_reading(call_request& request, call_status& status,
                  decoder_reads reads = decoder_reads::regions);

// The recipe of every routine: prepare the reading, run the engine (`run`
// takes the call_status), raise the call's warnings and, when it failed,
// its error. Returns the status of a call that succeeded, for its lines.
template <class Run>
call_status run_call(call_request& request, Run run,
                     decoder_reads reads = decoder_reads::regions) {
  call_status status;
  prepare_reading(request, status, reads);
  run(status);
  finish_call(status, request.scan.path);
  return status;
}

// The part of `list` ("part"), into the request; see split_part.cpp.
void part_from_r(SEXP list, call_request& request);

// Gives a request with a part its reading: the part's windows through the
// index (which must be usable), and with the unplaced records the file's
// tail after every indexed record. A CRAM, SAM or remote file reads the
// windows through its decoder (the whole file for the unplaced records).
void prepare_part_reading(call_request& request, call_status& status);
// The same, returning false with the status failed instead of raising it.
bool plan_part_reading(call_request& request, call_status& status);

// The reading of a second pass over the positions of `where` (the mates a
// part of a split fragment count fetches from beyond its windows), for a
// request with a part; `request` must outlive it.
mate_reading mate_reading_of(const call_request& request);

// The .Call routine of a request routine: converts `list` and returns
// body(request), wrapped as call_routine does.
template <class Body>
SEXP request_routine(SEXP list, Body body) {
  return call_routine([&] {
    call_request request = request_from_r(list);
    return body(request);
  });
}

// ---- The routines' own options ---------------------------------------

// The field mask of field names ("qname" ... "qual", the record_field bits),
// the one place names meet bits; unknown names stop the call.
int field_mask_of(const std::vector<std::string>& names);

// fields (names), stored, tags, include_unmapped, compact, region_label;
// the request's regions.
record_read_options record_read_options_of(const call_request& request);

// fields (names: qname for the names, the metadata columns, seq and qual),
// tags; the request's regions; pair (whether the mates are paired), given
// back through `pair_out`. The scan is left to the caller, which copies the
// request's once the reading is prepared.
alignment_request alignment_request_of(const call_request& request, bool& pair_out);

// include_unmapped, per_region; the request's regions.
count_options count_options_of(const call_request& request);

// dense_max, both_mapped; the request's regions.
fragment_size_options fragment_size_options_of(const call_request& request);

// The track settings of the coverage routines.
struct track_arguments {
  coverage_options coverage;
  track_scaling scaling;
  uint32_t bin_size = 1;
};
// strand (character), library_strand, fragments, fragment_length (0:
// none), normalize ("none", "cpm" or "factor"), factor, bin_size; the
// request's regions. Absent: read coverage of both strands, exact runs.
track_arguments track_arguments_of(const call_request& request);

// out (one path per track), zoom_levels, compress_level, zeros,
// parallel_compress, overwrite; the request's verbose; the track settings.
bigwig_export_options bigwig_options_of(const call_request& request,
                                        const track_arguments& track);

// features (a list of seqnames, starts, ends, strands, groups — 1-based —
// and n_groups), strand_specific ("none", "forward", "reverse"), paired,
// both_mapped, chimeric, multi_overlap, fraction, multi_mapping,
// primary_only, ignore_dup, min_overlap; the filter's MAPQ threshold.
struct feature_arguments {
  feature_table table;
  feature_count_options options;
};
feature_arguments feature_arguments_of(const call_request& request);

// destination, overwrite, names (NULL: no name filter, else a character
// vector), mates, output_index ("none", "bai" or "csi"), level, version,
// command_line; the request's regions. The mates' whole-file request is
// left to the caller (it needs the prepared reading).
write_options write_options_of(const call_request& request);

// min_base_quality, max_depth (below 0: no cap), min_nucleotide_depth,
// min_minor_allele_depth, distinguish_strands, distinguish_nucleotides,
// ignore_query_Ns, include_deletions, include_insertions, breaks (sorted
// break points, none without bins), query_bins, mates_once; the request's
// regions.
pileup_options pileup_options_of(const call_request& request);

// The factor as R reports it: NA when counts per million had nothing to count.
double factor_for_r(double factor);
