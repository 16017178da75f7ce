// Read sequences and base qualities as table columns, in two forms. The
// direct form holds one byte per base in a string pool: the DNAString code
// of the base (the BAM 4-bit code, with "=" as 16) or the quality plus 33,
// ready to become a DNAStringSet or PhredQuality with one copy. The compact
// form keeps each record's bytes exactly as BAM stores them (two bases per
// byte; Phred values, 255 throughout when absent); decode_compact_seq and
// decode_compact_qual turn such payloads into text later.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "extract/string_pool.h"
#include "reader/records/record_view.h"

// Per record, for a view that has passed valid().
void append_direct_seq(string_pool& pool, const bam_record& view);
void append_direct_qual(string_pool& pool, const bam_record& view);
void append_compact_seq(string_pool& pool, const bam_record& view);
void append_compact_qual(string_pool& pool, const bam_record& view);

// The entries of several pools read as one list, in order: a column whose
// slots' pools were kept apart instead of merged. Offsets are counted across
// the whole sequence (pool k's bytes follow those of pool k - 1).
using pool_sequence = std::vector<const string_pool*>;
uint64_t entry_count(const pool_sequence& pools);
uint64_t byte_count(const pool_sequence& pools);

// The pieces one string-set object is built from: 1-based starts and widths
// of the entries inside their group's bytes, and the groups themselves,
// each under 2^31 bytes (R's limit for one raw vector). group_base[g] is the
// offset of group g's first byte; groups is 1-based per entry and left
// empty when everything fits in one group.
struct string_set_layout {
  std::vector<int32_t> starts;
  std::vector<int32_t> widths;
  std::vector<int32_t> groups;
  std::vector<uint64_t> group_base;
};
// `limit` is the largest byte count one group may hold (2^31 - 1 for R;
// smaller in tests).
string_set_layout lay_out_string_set(const pool_sequence& pools, uint64_t limit = INT32_MAX);
string_set_layout lay_out_string_set(const string_pool& pool, uint64_t limit = INT32_MAX);

// Copies bytes [from, to) of the sequence's concatenated bytes to `out`,
// the pools in parallel on up to `threads` threads.
void copy_pool_bytes(const pool_sequence& pools, uint64_t from, uint64_t to, char* out,
                     unsigned threads);

// Decoding of compact payloads; false when the payload is shorter than the
// width asks for. Extra bytes are ignored.
bool decode_compact_seq(const uint8_t* bytes, uint64_t n_bytes, int32_t width, std::string& out);
// An empty payload gives "", one of only 255 bytes "*"; byte 255 is "!".
void decode_compact_qual(const uint8_t* bytes, uint64_t n_bytes, std::string& out);
