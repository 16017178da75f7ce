// The bigWig export's rule on the BAM header: its references become the
// chromosome list of a bigWig file, which the format restricts. Called on
// the calling thread once the header is read, before any record.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "call/call_status.h"
#include "reader/header/reference_list.h"

// Fails the status when the references cannot be the chromosome list of a
// bigWig file: there are none (nothing to write), a name repeats (the
// file's chromosome index needs unique names), or a length is 0 (a
// chromosome of no bases cannot hold a value).
inline bool refuse_as_bigwig_chromosomes(const std::vector<std::string>& names,
                                         const std::vector<uint32_t>& lengths,
                                         call_status& status) {
  if (names.empty()) {
    status.fail("The BAM header has no references, so there is no coverage to write to a bigWig "
                "file");
    return false;
  }
  for (size_t r = 0; r < lengths.size(); ++r) {
    if (lengths[r] != 0) continue;
    status.fail("Reference '" + names[r] +
                "' has a length of 0 in the BAM header; a bigWig file cannot hold a "
                "chromosome of length 0");
    return false;
  }
  const std::string repeated = first_duplicate_name(names);
  if (repeated.empty()) return true;
  status.fail("Reference names repeat in the BAM header (the first is '" + repeated +
              "'); a bigWig file needs unique chromosome names");
  return false;
}
