// The one walk over a record's CIGAR: each operation with the reference
// position and the query (SEQ) index where it starts. Coverage, feature
// counting and the pileup read their blocks and bases from it.
#pragma once
#include <cstdint>

#include "reader/records/little_endian.h"

// The operation codes of the BAM format (the low 4 bits of a CIGAR word).
namespace cigar {
constexpr uint32_t match = 0;       // M
constexpr uint32_t insertion = 1;   // I
constexpr uint32_t deletion = 2;    // D
constexpr uint32_t skip = 3;        // N
constexpr uint32_t soft_clip = 4;   // S
constexpr uint32_t hard_clip = 5;   // H
constexpr uint32_t padding = 6;     // P
constexpr uint32_t equal = 7;       // =
constexpr uint32_t mismatch = 8;    // X

// Operations that place query bases on the reference: M, = and X.
constexpr bool aligns_bases(uint32_t op) { return (0x181u >> op) & 1; }
// Operations that cover reference bases in coverage: M, D, = and X.
constexpr bool covers_reference(uint32_t op) { return (0x185u >> op) & 1; }
// Operations that move along the reference: M, D, N, = and X.
constexpr bool consumes_reference(uint32_t op) { return (0x18Du >> op) & 1; }
// Operations that move along the query: M, I, S, = and X.
constexpr bool consumes_query(uint32_t op) { return (0x193u >> op) & 1; }
}  // namespace cigar

// One operation of a walk.
struct cigar_step {
  uint32_t op;        // cigar::match ... cigar::mismatch (9 to 15 are passed on as stored)
  int64_t length;     // its length
  int64_t ref_pos;    // reference position of its first base (the walk's origin + bases so far)
  int64_t query_pos;  // SEQ index of its first base (hard clips and padding take none)
};

// Calls on_step(step) for each of the `n_ops` operations at `ops` (stored
// little-endian, length << 4 | code), in order, starting at reference
// position `ref_start`. Returns the reference position after the last
// operation. Inline, so that the callers' per-operation work is compiled
// into the loop.
template <class OnStep>
inline int64_t walk_cigar(const uint32_t* ops, uint32_t n_ops, int64_t ref_start,
                          OnStep&& on_step) {
  int64_t ref_pos = ref_start;
  int64_t query_pos = 0;
  for (uint32_t i = 0; i < n_ops; ++i) {
    const uint32_t word = load_u32(ops + i);
    const cigar_step step{word & 0xF, int64_t(word >> 4), ref_pos, query_pos};
    on_step(step);
    if (cigar::consumes_reference(step.op)) ref_pos += step.length;
    if (cigar::consumes_query(step.op)) query_pos += step.length;
  }
  return ref_pos;
}
