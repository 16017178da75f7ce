// Checks of a header's reference list that the BAM format requires but a
// file can break: lengths must fit in 31 bits and names must be unique.
// Such a header still reads; what breaks the rules is reported (as
// findings the caller warns of or refuses). Pure functions: any thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The largest reference length BAM allows (2^31 - 1).
constexpr uint32_t largest_reference_length = 0x7fffffffu;

// The first name that occurs a second time in `names`, or "" when all
// names are unique.
std::string first_duplicate_name(const std::vector<std::string>& names);

// A rule of the format the reference list breaks (lengths lie in 1 to
// 2^31 - 1, names are unique), with the line that says
// so (naming the first offender and the count).
struct header_finding {
  enum class rule { length_fits_31_bits, length_not_zero, names_unique };
  rule broken;
  std::string message;
};

// One finding per rule the list breaks.
std::vector<header_finding> reference_list_findings(const std::vector<std::string>& names,
                                                    const std::vector<uint32_t>& lengths);

// The warning for `n` records whose refID names none of the header's
// `n_refs` references.
std::string records_outside_header_warning(uint64_t n, size_t n_refs);

// The warning for `n` records that lie on a reference but start at or past
// the length the header gives it, or end past it.
std::string records_beyond_reference_warning(uint64_t n);
