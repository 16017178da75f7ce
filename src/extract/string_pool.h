// string_pool: many short byte strings in one buffer, with an offset and a
// length per entry. A worker fills one pool per slot without an allocation
// per string; the calling thread merges the slots' pools in slot order by
// shifting their offsets and copying their bytes in one block.
//
// Also the codes of the two factors the record columns become: reference
// ids as 1-based level numbers (NA outside the header) and strand codes.
#pragma once
#include <cstdint>
#include <limits>
#include <vector>

// R's integer NA, written by plain C++ code that must not include R.
constexpr int32_t na_integer = std::numeric_limits<int32_t>::min();

class string_pool {
 public:
  // Adds one entry of `length` bytes copied from `source`; a null source or
  // a length of 0 adds an empty entry.
  void append(const char* source, uint64_t length);

  // Adds one entry of `length` bytes and returns where to write them (valid
  // until the pool next grows). Spares building the string elsewhere first.
  char* append_space(uint64_t length);

  // Makes room for that many entries and bytes in all; 0 leaves that part
  // alone. Each part grows to the larger of twice its capacity and the
  // request, so that repeated reserves stay amortised.
  void reserve(uint64_t entries, uint64_t byte_count);

  // Empties the pool, keeping its capacity (slots reuse theirs per batch).
  void clear();
  // Empties the pool and gives its memory back.
  void release();

  uint64_t size() const { return offsets_.size(); }
  uint64_t byte_count() const { return bytes_.size(); }
  uint64_t offset(uint64_t i) const { return offsets_[i]; }
  uint64_t length(uint64_t i) const { return lengths_[i]; }
  const char* data() const { return bytes_.data(); }
  const char* entry(uint64_t i) const { return bytes_.data() + offsets_[i]; }

  const std::vector<uint64_t>& offsets() const { return offsets_; }
  const std::vector<uint64_t>& lengths() const { return lengths_; }

 private:
  std::vector<uint64_t> offsets_;
  std::vector<uint64_t> lengths_;
  std::vector<char> bytes_;

  friend void merge(string_pool& destination, const string_pool& source);
};

// Appends every entry of `source` to `destination`, in order; `source` is
// left as it was.
void merge(string_pool& destination, const string_pool& source);

// Factor codes of reference ids: ids[i] + 1 when 0 <= ids[i] < n_names,
// na_integer otherwise. `out` may be `ids` itself.
void reference_factor_codes(const int32_t* ids, uint64_t n, uint64_t n_names, int32_t* out);

// Strand codes 0, 1, 2 stand for "+", "-", "*", the levels in this order:
// code 1 gives 2, code 2 gives 3, every other code 1. `out` may be `codes`.
void strand_factor_codes(const int32_t* codes, uint64_t n, int32_t* out);

// The levels of the strand factor, in order.
constexpr const char* strand_levels[] = {"+", "-", "*"};
