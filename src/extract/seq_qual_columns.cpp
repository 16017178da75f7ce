/*
 * Copies a record's sequence and qualities into string pools, either as one byte per base or in
 * their stored form, and turns the stored form back into text. For several pools seen as one long
 * byte string, lay_out_string_set gives each entry its place and copy_pool_bytes copies any
 * stretch of it. Both number the bytes by adding up pool sizes in order, so they must be given the
 * same sequence of pools.
 */
#include "extract/seq_qual_columns.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr uint8_t dna_gap_code = 16;  // DNAString's code for "-", where "=" goes

const char* sequence_bytes(const bam_record& view) {
  // The sequence lies after the name and four bytes per stored CIGAR operation, so the offset uses
  // the core's own count.
  return view.record + 36 + view.core->l_read_name + 4 * uint64_t(view.core->n_cigar_op);
}
const char* quality_bytes(const bam_record& view) {
  return sequence_bytes(view) + (uint64_t(view.core->l_seq) + 1) / 2;
}
uint64_t sequence_length(const bam_record& view) {
  return view.core->l_seq > 0 ? uint64_t(view.core->l_seq) : 0;
}

uint8_t dna_code(uint8_t nibble) { return nibble == 0 ? dna_gap_code : nibble; }

// Both bases of a packed byte at once: the high nibble's code first.
std::array<std::array<uint8_t, 2>, 256> make_pair_table() {
  std::array<std::array<uint8_t, 2>, 256> table{};
  for (int b = 0; b < 256; ++b) table[b] = {dna_code(uint8_t(b >> 4)), dna_code(uint8_t(b & 0xF))};
  return table;
}
const std::array<std::array<uint8_t, 2>, 256> base_pairs = make_pair_table();

}  // namespace

void append_direct_seq(string_pool& pool, const bam_record& view) {
  const uint64_t n = sequence_length(view);
  char* out = pool.append_space(n);
  const uint8_t* packed = reinterpret_cast<const uint8_t*>(sequence_bytes(view));
  const uint64_t pairs = n / 2;
  for (uint64_t k = 0; k < pairs; ++k) std::memcpy(out + 2 * k, base_pairs[packed[k]].data(), 2);
  // The last base of an odd length is a high nibble: of 5 bases, two pairs fill 0 to 3 and
  // packed[2] gives the fifth.
  if (n & 1) out[n - 1] = char(base_pairs[packed[pairs]][0]);
}

void append_direct_qual(string_pool& pool, const bam_record& view) {
  const uint64_t n = sequence_length(view);
  char* out = pool.append_space(n);
  const uint8_t* quality = reinterpret_cast<const uint8_t*>(quality_bytes(view));
  for (uint64_t i = 0; i < n; ++i) out[i] = char(uint8_t(quality[i] + 33));
}

void append_compact_seq(string_pool& pool, const bam_record& view) {
  // Lengths 5 and 6 both copy 3 bytes, so decoding needs the width from elsewhere.
  pool.append(sequence_bytes(view), (sequence_length(view) + 1) / 2);
}

void append_compact_qual(string_pool& pool, const bam_record& view) {
  pool.append(quality_bytes(view), sequence_length(view));
}

uint64_t entry_count(const pool_sequence& pools) {
  uint64_t n = 0;
  for (const string_pool* pool : pools) n += pool->size();
  return n;
}

uint64_t byte_count(const pool_sequence& pools) {
  uint64_t n = 0;
  for (const string_pool* pool : pools) n += pool->byte_count();
  return n;
}

string_set_layout lay_out_string_set(const pool_sequence& pools, uint64_t limit) {
  string_set_layout layout;
  const uint64_t n = entry_count(pools);
  layout.starts.resize(n);
  layout.widths.resize(n);
  layout.group_base.push_back(0);
  const bool one_group = byte_count(pools) <= limit;
  if (!one_group) layout.groups.resize(n);
  uint64_t base = 0, sum = 0, i = 0, pool_base = 0;
  int32_t group = 1;
  for (const string_pool* pool : pools) {
    for (uint64_t k = 0; k < pool->size(); ++k, ++i) {
      const uint64_t offset = pool_base + pool->offset(k);
      const uint64_t length = pool->length(k);
      if (!one_group) {
        // With limit 100 and lengths 60, 30 and 20, the third would make 110, so it opens group 2
        // at base 90; the starts are 1, 61 and 1. While sum is 0 no group is opened, so a first
        // string longer than the limit stays in the current group.
        if (sum == 0) {
          sum = length;
        } else if (sum + length > limit) {
          ++group;
          base = offset;
          layout.group_base.push_back(base);
          sum = length;
        } else {
          sum += length;
        }
        layout.groups[i] = group;
      }
      layout.starts[i] = int32_t(offset - base + 1);
      layout.widths[i] = int32_t(length);
    }
    pool_base += pool->byte_count();
  }
  return layout;
}

string_set_layout lay_out_string_set(const string_pool& pool, uint64_t limit) {
  return lay_out_string_set(pool_sequence{&pool}, limit);
}

void copy_pool_bytes(const pool_sequence& pools, uint64_t from, uint64_t to, char* out,
                     unsigned threads) {
  // Pool k holds bytes bases[k] up to bases[k + 1] of the whole. With pools of 100 and 50 bytes,
  // copying 80 to 120 takes the first pool's last 20 bytes and the second's first 20. The pieces
  // do not overlap in out, so threads can write them together.
  std::vector<uint64_t> bases(pools.size() + 1, 0);
  for (size_t k = 0; k < pools.size(); ++k) bases[k + 1] = bases[k] + pools[k]->byte_count();
  const int64_t n = int64_t(pools.size());
#pragma omp parallel for schedule(dynamic, 1) num_threads(threads < 1 ? 1 : threads)
  for (int64_t k = 0; k < n; ++k) {
    const uint64_t begin = std::max(bases[k], from);
    const uint64_t end = std::min(bases[k + 1], to);
    if (begin < end)
      std::memcpy(out + (begin - from), pools[k]->data() + (begin - bases[k]), end - begin);
  }
}

bool decode_compact_seq(const uint8_t* bytes, uint64_t n_bytes, int32_t width, std::string& out) {
  out.clear();
  if (width <= 0) return true;
  const uint64_t w = uint64_t(width);
  if (n_bytes < (w + 1) / 2) return false;
  out.resize(w);
  for (uint64_t i = 0; i < w; ++i) {
    const uint8_t b = bytes[i / 2];
    out[i] = base_codes[(i & 1) ? (b & 0xF) : (b >> 4)];
  }
  return true;
}

void decode_compact_qual(const uint8_t* bytes, uint64_t n_bytes, std::string& out) {
  out.clear();
  if (n_bytes == 0) return;
  bool all_absent = true;
  for (uint64_t i = 0; i < n_bytes && all_absent; ++i) all_absent = bytes[i] == 255;
  if (all_absent) {
    out = "*";
    return;
  }
  out.resize(n_bytes);
  // A single 255 among real qualities becomes '!', the character for quality 0; other values are
  // shifted by 33, so 40 becomes 'I'.
  for (uint64_t i = 0; i < n_bytes; ++i)
    out[i] = bytes[i] == 255 ? '!' : char(uint8_t(bytes[i] + 33));
}
