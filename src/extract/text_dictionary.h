// Columns that repeat a few texts millions of times (CIGARs, region labels)
// as a code per entry into a dictionary of the distinct texts. Coding runs
// in parallel: each thread codes a contiguous range of entries with its own
// table, then the tables are merged in range order and the codes renumbered,
// so the dictionary holds each text once, in order of first appearance,
// whatever the thread count.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "extract/string_pool.h"

struct text_dictionary {
  std::vector<int32_t> codes;                // one per entry, 0-based
  std::vector<std::string_view> dictionary;  // views into the pools' bytes
};

// Codes the entries of `pools`, in order, with up to `threads` threads. The
// pools must outlive the views of the result.
text_dictionary code_texts(const std::vector<const string_pool*>& pools, unsigned threads);
