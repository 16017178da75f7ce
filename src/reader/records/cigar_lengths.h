// The query and reference lengths of a CIGAR, summed in one pass: the one
// such sum, for the record check and for whatever needs a record's span.
#pragma once
#include <cstdint>

#include "reader/records/little_endian.h"

struct cigar_lengths {
  uint64_t query = 0;      // bases of the read the operations cover (M, I, S, = and X)
  int64_t reference = 0;   // bases of the reference they cover (M, D, N, = and X)
};

namespace cigar_lengths_detail {
// For each operation code, all ones where it consumes the query or the
// reference, else 0: the lengths are summed with an AND, with no test.
struct take_table {
  uint32_t query[16] = {};
  uint32_t reference[16] = {};
  constexpr take_table() {
    constexpr uint32_t query_ops = 0x193;      // M, I, S, = and X
    constexpr uint32_t reference_ops = 0x18D;  // M, D, N, = and X
    for (uint32_t op = 0; op < 16; ++op) {
      query[op] = (query_ops >> op) & 1 ? ~0u : 0u;
      reference[op] = (reference_ops >> op) & 1 ? ~0u : 0u;
    }
  }
};
constexpr take_table takes;
}  // namespace cigar_lengths_detail

// The lengths of the `n_ops` operations at `ops` (little-endian words,
// length << 4 | code).
inline cigar_lengths sum_cigar(const char* ops, uint32_t n_ops) {
  using cigar_lengths_detail::takes;
  cigar_lengths sum;
  if (n_ops == 1) {  // most reads, without the loop's set-up
    const uint32_t word = load_u32(ops), op = word & 0xF, length = word >> 4;
    sum.query = length & takes.query[op];
    sum.reference = length & takes.reference[op];
    return sum;
  }
  const char* const last = ops + 4 * uint64_t(n_ops);
  for (const char* p = ops; p != last; p += 4) {
    const uint32_t word = load_u32(p);
    const uint32_t op = word & 0xF, length = word >> 4;
    sum.query += length & takes.query[op];
    sum.reference += length & takes.reference[op];
  }
  return sum;
}
