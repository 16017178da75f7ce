// Everything a genomic-alignments object needs, read from a BAM file in one
// parallel pass: per accepted record its start, CIGAR text, sequence and
// strand codes (run-length encoded), and the metadata columns asked for; the
// header's references; and how many records had a nonstandard CIGAR or lay
// outside their reference.
//
// Contract: read_alignment_payload runs one bam_scan on the calling thread
// (its parallel regions fill one slot's columns per thread, merged in slot
// order, so the payload does not depend on the thread count); on failure
// the status says why, its cause in status.log, and the payload is empty.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "alignments/run_list.h"
#include "extract/string_pool.h"
#include "extract/tag_columns.h"
#include "regions/which_regions.h"
#include "reader/bam_scan.h"

// The optional metadata columns, by the bits of the shared field numbering.
struct alignment_fields {
  bool qname = false, flag = false, qwidth = false, mapq = false;
  bool mrnm = false, mpos = false, isize = false;
  // Sequences and qualities (bits 11 and 12), in the direct form of the
  // record table; from_mask leaves them off.
  bool seq = false, qual = false;

  // Reads the qname, flag, qwidth, mapq, mrnm, mpos and isize bits of the
  // field mask (record_field in extract/record_reader.h); every other bit is
  // ignored, a negative mask is 0.
  static alignment_fields from_mask(int field_mask);
};

// The columns of a run of accepted records, in file order. Lists of columns
// that are switched off stay empty.
struct alignment_columns {
  std::vector<int32_t> start;
  string_pool cigar;  // a slot's CIGAR texts
  // The merged columns' CIGAR texts: the slots' pools, in record order,
  // moved rather than copied into one (they are coded into a dictionary
  // next, which reads them where they are). `cigar` stays empty there.
  std::vector<string_pool> cigar_pieces;
  run_list seqnames;  // refID + 1
  run_list strand;    // 1 forward, 2 reverse
  string_pool qname;
  std::vector<int32_t> flag, qwidth, mapq, mrnm, mpos, isize;
  // A slot's sequences and qualities; the merged columns keep the slots'
  // pools in record order, as the CIGAR pieces.
  string_pool seq, qual;
  std::vector<string_pool> seq_pieces, qual_pieces;
  std::vector<tag_column> tags;  // one per tag asked for, in order
  uint64_t records = 0;
  uint64_t nonstandard_cigars = 0;
  uint64_t out_of_bound = 0;
  // Which records are out of bound (0-based, in the order of the columns),
  // so that they can be reported without searching every record again.
  std::vector<uint64_t> out_of_bound_records;

  void clear();
};

// Seconds spent in each stage, for the profile lines.
struct alignment_timing {
  double fill = 0, parallel = 0, merge = 0;
  double loop_total = 0;  // open, read loop and merge
};

struct alignment_payload {
  alignment_columns columns;
  std::vector<std::string> ref_names;
  std::vector<uint32_t> ref_lengths;
  alignment_timing timing;
};

struct alignment_request {
  scan_request scan;
  alignment_fields fields;
  std::vector<std::string> tags;  // auxiliary tags to read, in order
  // Empty: every record. Otherwise only records overlapping one of the
  // regions are kept (each once, in file order), as bam_count() counts them.
  region_request regions;
  // Most records a result can hold (R's vector length limit).
  uint64_t record_limit = 2147483647;
};

constexpr const char* record_limit_message =
    "Result would exceed 2^31-1 records; use `filter` or `regions` to restrict the query";

alignment_payload read_alignment_payload(const alignment_request& request, call_status& status);
