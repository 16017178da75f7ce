// What one record shows at each reference position it covers: its aligned
// bases, its deletions and its insertions, read through the shared CIGAR
// walk and judged by the pileup's filters (base quality, N bases, bins).
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "alignments/cigar_walk.h"
#include "pileup/pileup_engine.h"
#include "reader/records/record_view.h"
#include "reader/records/sam_flags.h"

// The bases of a position's counters, in the order rows are reported
// (character order): "+", "-", "=", A, C, G, N, T.
constexpr int n_pileup_bases = 8;
constexpr uint8_t insertion_slot = 0, deletion_slot = 1;
// From a SEQ nibble ("=ACMGRSVTWYHKDBN") to its slot; IUPAC codes other than
// N are counted as N.
constexpr uint8_t nibble_slot[16] = {2, 3, 4, 6, 5, 6, 6, 6, 7, 6, 6, 6, 6, 6, 6, 6};
constexpr uint8_t n_slot = 6;
// From a slot to the result's code (pileup_base).
constexpr uint8_t slot_base[n_pileup_bases] = {
    uint8_t(pileup_base::insertion), uint8_t(pileup_base::deletion), uint8_t(pileup_base::equal),
    uint8_t(pileup_base::A),         uint8_t(pileup_base::C),        uint8_t(pileup_base::G),
    uint8_t(pileup_base::N),         uint8_t(pileup_base::T)};

// One thing a record shows at one position.
struct base_event {
  int64_t pos;      // 0-based reference position
  int32_t bin;      // 0-based bin, or -1 outside every bin
  uint8_t slot;     // see n_pileup_bases
  uint8_t quality;  // of the base (aligned bases only)
  bool aligned;     // an aligned base (M, = or X), not a deletion or insertion
  bool counts;      // passes the filters
};

// The bin of the base at SEQ index `q` of a read of `length` bases.
inline int32_t bin_of(const pileup_options& options, int64_t q, int64_t length, bool reverse) {
  const std::vector<double>& breaks = options.breaks;
  if (breaks.empty()) return 0;
  const bool from_right = breaks.front() < 0 || (breaks.size() > 1 && breaks[1] < 0);
  const bool along_strand = options.query_bins && reverse;
  double value;
  if (!from_right) {
    value = double(along_strand ? length - q : q + 1);
  } else {
    value = double(along_strand ? -(q + 1) : q - length);
  }
  // Bin k holds (breaks[k], breaks[k + 1]].
  const auto at = std::lower_bound(breaks.begin(), breaks.end(), value);
  if (at == breaks.begin() || at == breaks.end()) return -1;
  return int32_t(at - breaks.begin()) - 1;
}

// Calls emit(event) for what the record shows, in reference order of its
// operations. A record without a stored sequence (SEQ "*") shows nothing.
// A deletion is judged by the quality and bin of the read's next base (when
// the read has none, it passes unless counts are binned); an insertion is shown at the reference
// position before it, with the bin of what the read shows there, whatever
// the quality of its bases, and not at all before the read's first
// reference operation.
template <class Emit>
inline void read_bases(bam_record& view, const pileup_options& options, Emit&& emit) {
  const bam_core& core = *view.core;
  const int64_t length = core.l_seq;
  const uint32_t* ops = view.cigar();
  if (length <= 0 || !ops) return;
  const uint8_t* seq =
      reinterpret_cast<const uint8_t*>(view.record + 36 + core.l_read_name) + 4 * core.n_cigar_op;
  const uint8_t* qual = seq + (length + 1) / 2;
  const bool reverse = core.flag & flag_reverse;
  const int min_quality = options.min_base_quality;
  bool placed = false;           // a reference operation came before
  bool last_aligned = false;     // the latest reference operation was M, = or X
  bool in_insertion = false;     // the previous query-taking operation was I
  walk_cigar(ops, view.cigar_size(), core.pos, [&](const cigar_step& step) {
    const uint32_t op = step.op;
    if (cigar::aligns_bases(op)) {
      for (int64_t k = 0; k < step.length; ++k) {
        const int64_t q = step.query_pos + k;
        if (q >= length) break;
        const uint8_t nibble = (seq[q >> 1] >> ((~q & 1) << 2)) & 0xF;
        const uint8_t quality = qual[q];
        const int32_t bin = bin_of(options, q, length, reverse);
        const bool counts =
            quality >= min_quality && bin >= 0 &&
            !(options.ignore_query_ns && nibble_slot[nibble] == n_slot);
        emit(base_event{step.ref_pos + k, bin, nibble_slot[nibble], quality, true, counts});
      }
      placed = true;
      last_aligned = true;
      in_insertion = false;
    } else if (op == cigar::deletion || op == cigar::skip) {
      if (op == cigar::deletion && options.include_deletions) {
        const int64_t q = step.query_pos;
        // A deletion that ends the read has no next base, so no place in
        // the read: it counts only when nothing is binned.
        const int32_t bin = q < length                ? bin_of(options, q, length, reverse)
                            : options.breaks.empty() ? 0
                                                     : -1;
        const bool counts = (q >= length || qual[q] >= min_quality) && bin >= 0;
        for (int64_t k = 0; k < step.length; ++k)
          emit(base_event{step.ref_pos + k, bin, deletion_slot, 0, false, counts});
      }
      placed = true;
      last_aligned = false;
      in_insertion = false;
    } else if (op == cigar::insertion) {
      // Insertions next to each other (or with padding between) count once.
      if (options.include_insertions && placed && !in_insertion) {
        // What the read shows at the position before: its last aligned base,
        // or after a deletion or skip the base that follows.
        const int64_t q = last_aligned ? step.query_pos - 1 : step.query_pos;
        const int32_t bin = bin_of(options, q, length, reverse);
        emit(base_event{step.ref_pos - 1, bin, insertion_slot, 0, false, bin >= 0});
      }
      in_insertion = true;
    } else if (op != cigar::padding) {
      in_insertion = false;
    }
  });
}
