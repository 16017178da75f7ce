// The record table: the chosen fields, tags, region labels, sequences and
// qualities of every selected record of a BAM file, in file order, read in
// one parallel pass. Each slot fills its own record_columns; after every
// batch the slots' columns are kept, in slot order, as chunks of the table.
// The chunks are not merged into one set of buffers: the R vectors are
// filled from them directly, which spares a copy of every byte and keeps
// the peak memory near the size of the result.
//
// Contract: read_records runs one bam_scan on the calling thread; the table
// is then read by the interface on the same thread. Failures fail the
// status (cause in status.log); nothing is thrown.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "extract/string_pool.h"
#include "extract/tag_columns.h"
#include "regions/which_regions.h"
#include "reader/bam_scan.h"

// Bits of the field mask, in the numbering every field selection uses.
enum record_field : int {
  field_qname = 1 << 0,
  field_flag = 1 << 1,
  field_rname = 1 << 2,
  field_strand = 1 << 3,
  field_pos = 1 << 4,
  field_qwidth = 1 << 5,
  field_mapq = 1 << 6,
  field_cigar = 1 << 7,
  field_mrnm = 1 << 8,
  field_mpos = 1 << 9,
  field_isize = 1 << 10,
  field_seq = 1 << 11,
  field_qual = 1 << 12,
  // Not a column: the values of the fields follow Rsamtools' scanBam()
  // instead of the stored ones (see column_choice::peer_values).
  field_peer_values = 1 << 13,
};

constexpr uint64_t max_table_rows = INT32_MAX;

struct record_read_options {
  int field_mask = 0;  // negative means none
  bool include_unmapped = false;
  bool include_seq = false;   // effective only with field_seq
  bool include_qual = false;  // effective only with field_qual
  bool compact_seq_qual = false;
  std::vector<std::string> tags;  // in order, duplicates kept
  region_request regions;         // no entries: no region filter
  bool include_which_label = false;
  // More selected records than this fail the call before the batch that
  // would cross it is merged; R's tables hold at most 2^31 - 1 rows.
  uint64_t max_records = max_table_rows;
};

// Which columns a call fills, settled once from the options.
struct column_choice {
  bool qname = false, flag = false, rname = false, strand = false, pos = false;
  bool qwidth = false, mapq = false, cigar = false, mrnm = false, mpos = false;
  bool isize = false, seq = false, qual = false, which_label = false;
  bool compact_seq = false, compact_qual = false;
  bool regions = false;  // region filtering on
  // scanBam()'s values: an unmapped record keeps its stored reference but
  // has no strand, query width, MAPQ or CIGAR (its CIGAR is left to the
  // caller, which knows the unmapped rows from the flags); the query width
  // is the CIGAR's; mate position and template length are missing when the
  // mate is unmapped, and the mate position also without a mate reference.
  bool peer_values = false;

  explicit column_choice(const record_read_options& options);
};

// One slot's columns of one batch. Only wanted columns are filled;
// all filled ones hold `count` entries. seq and qual hold the direct bytes
// or the compact payloads, as the fields say.
struct record_columns {
  string_pool qname, cigar, seq, qual, which_label;
  std::vector<int32_t> flag, rname, pos, strand, qwidth, mapq, mrnm, mpos, isize;
  std::vector<tag_column> tags;
  uint64_t count = 0;

  void reset();
};

struct record_table {
  std::vector<record_columns> chunks;  // in file order; none is empty
  uint64_t count = 0;                  // records in all chunks
  unsigned threads = 1;                // of the call, for building the result
  std::vector<std::string> ref_names;
  std::vector<uint32_t> ref_lengths;
  // Seconds spent in the batch loop (parallel pass and reading) and in
  // collecting the slots' chunks, for benchmarks.
  double scan_seconds = 0;
  double merge_seconds = 0;
};

// Fills `table`; false with the status failed on any failure.
bool read_records(const scan_request& request, const record_read_options& options,
                  const column_choice& fields, record_table& table, call_status& status);
