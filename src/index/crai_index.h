// A CRAM file's .crai index, checked against the file before htslib reads
// regions through it. A .crai is gzip-compressed text, one row per slice
// (per reference of a slice that holds several): reference id, first
// position, span, the container's byte offset, the slice's offset within
// the container's data and the slice's size. htslib trusts every row, so a
// row left out, shifted or taken from another file silently drops records
// from a region. Every row is therefore matched to a container of the file
// (its header found by walking the container chain, its CRC checked) and
// every container that holds records must have a row.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct crai_row {
  int64_t reference = -1;  // -1: unmapped records
  int64_t start = 0;       // 1-based first position
  int64_t span = 0;
  uint64_t container = 0;     // byte offset of the container in the CRAM file
  uint64_t slice_offset = 0;  // from the end of the container's header
  uint64_t slice_size = 0;
};

// Reads the rows of the .crai at `path` (gzip-compressed or plain text).
// False, with `why`, when it is not a .crai.
bool read_crai(const std::string& path, std::vector<crai_row>& rows, std::string& why);

// Checks `rows` against the CRAM file at `cram_path`, whose header has
// `n_refs` references: rows in file order, references of the header that
// match their container's, offsets where a container of the file begins,
// slices that are slices of it, and no container of records without a row.
// False, with `why`, for the first fault.
bool crai_fits_cram(const std::string& cram_path, const std::vector<crai_row>& rows,
                    size_t n_refs, std::string& why);

// Why the .crai at `crai_path` cannot be the index of `cram_path` (older
// than it, unreadable, or not fitting it), or "" when it can be used.
std::string crai_problem(const std::string& cram_path, const std::string& crai_path,
                         size_t n_refs);
