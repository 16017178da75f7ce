// Pairing the mates of paired-end records, by the rules Bioconductor's
// readGAlignmentPairs() applies. Two records are mates when they have the
// same name, each one's mate reference and mate position are the other's
// reference and position, each one's mate strand bit (0x20) is the other's
// strand bit (0x10), one is the first segment (0x40) and the other the last
// (0x80), and they agree on the proper-pair (0x2) and secondary (0x100)
// bits. Records with the same fields form a class; a record is mated when
// its own class and the class of the mate it needs each hold one record,
// ambiguous when the needed class is not empty but the pairing is not one
// to one, and unmated when no record fits.
#pragma once
#include <cstdint>
#include <vector>

#include "alignments/alignment_payload.h"

struct mate_pairs {
  // 0-based record indices: pair k is (first[k], last[k]), ordered by the
  // reference and start of the first mate, then by the run of same-position
  // records holding the mate that comes later in the file, then by name.
  std::vector<int32_t> first, last;
  // 0-based indices of the ambiguous records, in file order.
  std::vector<int32_t> ambiguous;
};

// Needs the qname, flag, mrnm and mpos columns of `columns`; `threads` is
// the call's thread count.
mate_pairs pair_mates(const alignment_columns& columns, unsigned threads);
