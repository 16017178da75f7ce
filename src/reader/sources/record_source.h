// A source of BAM records that does not read BGZF blocks itself (a CRAM or
// SAM decoder). The record batches take its records exactly as they take
// the records of a BAM file, so no engine knows where they came from.
//
// Contract:
// - A maker function opens the source (it reads the header) with the
//   call's log, to which the source appends every line it has to say for
//   as long as it lives; the caller owns the object and keeps the log alive
//   longer. Every member is called from the calling thread only,
//   never inside an engine's parallel region; the source may run threads of
//   its own (a decoding pool) between calls.
// - reference_names() and reference_lengths() give the header's references
//   in header order (empty for an unaligned file).
// - next_records() appends whole records to `out`, each as a BAM file holds
//   it (its 4-byte little-endian block_size, then the record), in file
//   order, until `out` holds at least `want` bytes or the records end. It
//   returns filled when it appended at least one record, finished when none
//   is left (nothing appended), and failed when the input is damaged or
//   unreadable, with the cause in the log given at open; after failed or
//   finished it is not called again.
// - header_text() gives the header's text, for writers that copy it.
// - bytes_done() and total_bytes() say how far the input has been read, for
//   progress (compressed bytes; bytes_done() never exceeds total_bytes()).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "call/call_status.h"

// The parts of a record an engine reads, so that a decoder that can skip
// parts (CRAM) decodes only those. The fixed fields (refID, pos, flag,
// MAPQ, mate fields, template length) are always there.
namespace record_fields {
constexpr unsigned name = 1u << 0;
constexpr unsigned cigar = 1u << 1;
constexpr unsigned sequence = 1u << 2;
constexpr unsigned qualities = 1u << 3;
constexpr unsigned tags = 1u << 4;
// Rebuilt MD and NM tags, which a CRAM file may not store.
constexpr unsigned md_nm = 1u << 5;
constexpr unsigned all = name | cigar | sequence | qualities | tags | md_nm;
}  // namespace record_fields

class record_source {
 public:
  enum class fill_result { filled, finished, failed };

  virtual ~record_source() = default;
  virtual const std::vector<std::string>& reference_names() const = 0;
  virtual const std::vector<uint32_t>& reference_lengths() const = 0;
  virtual fill_result next_records(std::vector<char>& out, uint64_t want) = 0;
  virtual uint64_t bytes_done() const = 0;
  virtual uint64_t total_bytes() const = 0;
  // The header's text as the file holds it ("" when it has none).
  virtual std::string header_text() const { return std::string(); }
};

// Opens a record source for `path` (a CRAM or SAM decoder): called on the
// calling thread by bam_scan::open (bam_scan.h) with the call's effective thread count
// and the request's `fields`. Returns the source, or null on failure with
// the cause in status.log (the call then fails with "Failed to open
// BAM file" unless the maker failed the status with a message of its own).
using source_maker = std::function<std::unique_ptr<record_source>(
    const std::string& path, unsigned threads, unsigned fields, call_status& status)>;
