// Ascending sort of the segment positions of one reference.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

// LSD radix sort, three passes of 11 bits (positions are below 2^31); a pass
// whose digit is the same for every value is skipped. It matters: on the
// 5-million-record bench file, sorting and sweeping all references took
// 0.23 s with it against 0.42 s with std::sort when the file is sorted by
// coordinate, and 0.20 s against 0.89 s when it is not. Short lists go to
// std::sort, for which the bucket tables would cost more than they save.
// `scratch` is resized to the list's size and left as it is.
inline void sort_positions(std::vector<uint32_t>& values, std::vector<uint32_t>& scratch) {
  constexpr size_t short_list = 2048;
  constexpr int digit_bits = 11;
  constexpr int n_digits = 3;
  constexpr uint32_t n_buckets = 1u << digit_bits;
  constexpr uint32_t digit_mask = n_buckets - 1;

  const size_t n = values.size();
  if (n < short_list) {
    std::sort(values.begin(), values.end());
    return;
  }
  std::vector<std::array<size_t, n_buckets>> counts(n_digits);
  for (auto& c : counts) c.fill(0);
  for (uint32_t x : values)
    for (int d = 0; d < n_digits; ++d) ++counts[d][(x >> (d * digit_bits)) & digit_mask];

  scratch.resize(n);
  uint32_t* from = values.data();
  uint32_t* to = scratch.data();
  for (int d = 0; d < n_digits; ++d) {
    const int shift = d * digit_bits;
    std::array<size_t, n_buckets>& offset = counts[d];
    if (offset[(from[0] >> shift) & digit_mask] == n) continue;
    size_t sum = 0;
    for (size_t& c : offset) {
      const size_t here = c;
      c = sum;
      sum += here;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint32_t x = from[i];
      to[offset[(x >> shift) & digit_mask]++] = x;
    }
    std::swap(from, to);
  }
  if (from != values.data()) values.swap(scratch);
}
