// The CIGAR text of a record as the alignment payload stores it, with the
// reference span it covers and whether any operation is nonstandard (length
// 0, or an operation code above 8).
#pragma once
#include <cstdint>
#include <string>

struct cigar_summary {
  int64_t reference_span = 0;
  bool nonstandard = false;
};

// Replaces `text` with the CIGAR of the `n_ops` little-endian words at
// `ops` (for example 10M2I5S). A zero-length operation is written "0"
// before its letter, an unknown code as "?"; neither adds to the span,
// which is the one CIGAR sum's (sum_cigar).
cigar_summary write_cigar_text(const uint32_t* ops, uint32_t n_ops, std::string& text);
