// Writes the selected records of a BAM, CRAM or SAM file to a new BAM file:
// those that pass the filter, overlap the regions (when given) and carry one
// of the names (when given), each once, in file order, byte for byte as the
// input holds them (a decoder's BAM bytes for CRAM and SAM input). With
// `mates`, the primary mates of the selected paired records come too, found
// by a second pass over the whole file. The header is the input's, with one
// @PG line added.
//
// The file is BGZF, compressed in parallel at `level`; its index (BAI or
// CSI) is built from the records as they are written. Both files are
// written under temporary names and put in place only when complete
// (output_file), the BAM file first; on a failure before that neither
// target changes. Indexes of the old file that the call does not write are
// removed once the new BAM file is in place (bam_outputs_commit.h); without
// `overwrite`, such an index makes the call fail up front. Records must be sorted by coordinate for an index; otherwise the
// call fails and nothing is written.
//
// Calling thread only. The scan's threads select the records of a batch;
// after it the same threads pack and compress its blocks, and the writer's
// own thread writes them and adds their index entries while the next batch
// is read (bgzf_batch_writer.h). Failures fail the status, the output
// failures with the destination as their path.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "bam_output/bam_index_builder.h"
#include "regions/which_regions.h"
#include "reader/bam_scan.h"
#include "call/call_status.h"

enum class output_index { none, bai, csi };

struct write_options {
  std::string destination;
  bool overwrite = false;
  region_request regions;  // empty: every record
  // Records whose name is one of these (when by_names), else every one.
  bool by_names = false;
  std::vector<std::string> names;
  bool mates = false;
  // The second pass of `mates` reads the whole file with this request (no
  // index ranges, no decoder regions).
  scan_request whole_file;
  output_index index = output_index::bai;
  int level = 6;  // libdeflate's 0 (stored) to 12
  // The fields of the added @PG line.
  std::string program_version;
  std::string command_line;
};

struct write_result {
  uint64_t records = 0;
  std::string index_path;  // empty without an index
};

bool write_bam(const scan_request& request, const write_options& options, call_status& status,
               write_result& out);

// The header text with the @PG line of the call added: trailing NULs
// dropped, a final newline ensured, an ID not yet taken ("Nivostra",
// "Nivostra.1", ...), PP naming the last @PG line before it.
std::string text_with_program_line(const std::string& text, const std::string& version,
                                   const std::string& command_line);
