// Writing the runs of binned coverage to an open bigWig writer, each stretch
// of covered bins in the section type that holds it in fewer bytes.
#pragma once
#include <cstdint>
#include <vector>

#include "bigwig/bigwig_writer.h"

// Writes one reference's binned runs (lengths multiples of bin_size except
// for the reference's last, shorter bin), in position order; runs of value 0
// or less are gaps, unless `zeros` writes them as well. False when the
// writer fails.
bool write_binned_reference(bigwig_writer& out, const char* name, uint32_t bin_size,
                            const std::vector<float>& values,
                            const std::vector<int32_t>& lengths, bool zeros = false);
