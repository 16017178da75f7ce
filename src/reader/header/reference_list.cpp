/*
 * Scans a header's parallel lists of reference names and lengths and words what it finds as text,
 * leaving it to the caller to warn or refuse. The three checks of the findings run one after
 * another and independently, so one header can yield several. The two record warnings only format
 * counts the caller has already taken.
 */
#include "reader/header/reference_list.h"

#include <unordered_set>

std::string first_duplicate_name(const std::vector<std::string>& names) {
  std::unordered_set<std::string> seen;
  seen.reserve(names.size());
  // The name returned is the one whose second occurrence comes first: chr1, chr2, chr2, chr1 gives
  // chr2.
  for (const std::string& name : names)
    if (!seen.insert(name).second) return name;
  return "";
}

// `names` needs an entry for each index of `lengths`, since an offender's name is looked up by the
// index of its length.
std::vector<header_finding> reference_list_findings(const std::vector<std::string>& names,
                                                    const std::vector<uint32_t>& lengths) {
  std::vector<header_finding> findings;
  size_t too_long = 0, first_long = 0;
  for (size_t r = 0; r < lengths.size(); ++r) {
    if (lengths[r] <= largest_reference_length) continue;
    // The post-increment makes the test true at the first offender alone, so first_long keeps the
    // lowest index while too_long counts on.
    if (too_long++ == 0) first_long = r;
  }
  if (too_long) {
    findings.push_back({header_finding::rule::length_fits_31_bits,
        "BAM header: " + std::to_string(too_long) +
        (too_long == 1 ? " reference has" : " references have") +
        " a length of 2^31 or more, which BAM does not allow (the first is '" +
        names[first_long] + "', of length " + std::to_string(lengths[first_long]) +
        ")"});
  }
  size_t empty = 0, first_empty = 0;
  for (size_t r = 0; r < lengths.size(); ++r) {
    if (lengths[r] != 0) continue;
    if (empty++ == 0) first_empty = r;
  }
  if (empty) {
    findings.push_back({header_finding::rule::length_not_zero,
        "BAM header: " + std::to_string(empty) +
        (empty == 1 ? " reference has" : " references have") +
        " a length of 0, which BAM does not allow (the first is '" + names[first_empty] +
        "')"});
  }
  std::unordered_set<std::string> seen;
  seen.reserve(names.size());
  size_t repeats = 0;
  std::string first_repeat;
  for (const std::string& name : names) {
    if (seen.insert(name).second) continue;
    // Counts occurrences after the first, not distinct names: a, b, a, a gives 2 repeats, with a
    // as the first.
    if (repeats++ == 0) first_repeat = name;
  }
  if (repeats) {
    findings.push_back({header_finding::rule::names_unique,
                        "BAM header: reference names must be unique, but " +
                       std::to_string(repeats) + (repeats == 1 ? " name repeats" : " names repeat") +
                       " an earlier one (the first is '" + first_repeat + "')"});
  }
  return findings;
}

// A count of 0 is not treated apart and reads "0 records have".
std::string records_outside_header_warning(uint64_t n, size_t n_refs) {
  return std::to_string(n) + (n == 1 ? " record has" : " records have") +
         " a reference index (refID) outside the header's " + std::to_string(n_refs) +
         (n_refs == 1 ? " reference" : " references") +
         "; results per reference leave such records out";
}

std::string records_beyond_reference_warning(uint64_t n) {
  return std::to_string(n) + (n == 1 ? " record lies" : " records lie") +
         " beyond the end of " + (n == 1 ? "its reference" : "their reference") +
         " as the BAM header gives its length";
}
