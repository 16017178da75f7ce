// Opening a BAM file for a driver that builds its R result itself, with the
// errors every driver stops with.
#pragma once
#include <Rcpp.h>

#include <string>
#include <vector>

#include "interface/engine_call.h"
#include "reader/bam_reader.h"
#include "reader/bam_scan.h"

// Opens the file with `threads` slots and copies its reference list; stops
// the call with "Failed to open BAM file" or "Failed to read BAM header"
// (an R error that carries the reader's lines saying why), and warns of what
// the header breaks of the format's rules.
// With `for_bigwig`, a header that cannot make a bigWig chromosome list (no
// references, or a name that repeats) stops the call before any output is
// opened.
inline void open_bam_or_stop(pbam_in& reader, const std::string& path, unsigned threads,
                             std::vector<std::string>& names, std::vector<uint32_t>& lengths,
                             bool for_bigwig = false) {
  call_status status;
  {
    console_capture capture(status.diagnostics);
    if (open_bam(reader, path, threads, names, lengths, status)) {
      if (for_bigwig) {
        refuse_as_bigwig_chromosomes(names, status);
        warn_of_header_findings(reader, status, {header_finding::rule::names_unique});
      } else {
        warn_of_header_findings(reader, status);
      }
    }
  }
  if (!status.ok()) reader.clear_buffers();
  finish_call(status, path);
}

// Warns once of the records whose refID names no reference of the header.
// Call after the scan and before clear_buffers.
inline void warn_of_records_outside_header(const pbam_in& reader) {
  call_status status;
  warn_records_outside_header(reader, status);
  finish_call(status, "");
}
