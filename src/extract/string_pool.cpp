/*
 * Keeps entries back to back in one byte buffer, with parallel offset and length vectors that gain
 * one element each per entry. Merging shifts the other pool's offsets past the bytes already held,
 * so entries stay contiguous. Pointers into the buffer last only until it reallocates. Two
 * stateless loops turn reference ids and strand codes into 1-based factor codes.
 */
#include "extract/string_pool.h"

#include <algorithm>
#include <cstring>

namespace {
// Raises a vector's capacity to max(2 * capacity, wanted) when it is short.
template <class T>
void grow_to(std::vector<T>& v, uint64_t wanted) {
  if (wanted == 0 || v.capacity() >= wanted) return;
  // Capacity 100 with 101 wanted grows to 200, so a run of small merges does not reallocate on
  // each one.
  v.reserve(std::max<uint64_t>(2 * uint64_t(v.capacity()), wanted));
}
}  // namespace

void string_pool::append(const char* source, uint64_t length) {
  // A null source adds an empty entry: recording a length without its
  // bytes would break offsets[i] + lengths[i] = offsets[i + 1].
  if (source == nullptr) length = 0;
  offsets_.push_back(bytes_.size());
  lengths_.push_back(length);
  if (length != 0) bytes_.insert(bytes_.end(), source, source + length);
}

char* string_pool::append_space(uint64_t length) {
  const uint64_t start = bytes_.size();
  offsets_.push_back(start);
  lengths_.push_back(length);
  // The resize may move the buffer, so the returned pointer is computed only afterwards; the new
  // bytes are zero until the caller writes them.
  bytes_.resize(start + length);
  return bytes_.data() + start;
}

void string_pool::reserve(uint64_t entries, uint64_t byte_count) {
  grow_to(offsets_, entries);
  grow_to(lengths_, entries);
  grow_to(bytes_, byte_count);
}

void string_pool::clear() {
  offsets_.clear();
  lengths_.clear();
  bytes_.clear();
}

void string_pool::release() {
  std::vector<uint64_t>().swap(offsets_);
  std::vector<uint64_t>().swap(lengths_);
  std::vector<char>().swap(bytes_);
}

void merge(string_pool& destination, const string_pool& source) {
  // Taken before any bytes are added: with 10 bytes held, source offsets 0 and 4 become 10 and 14.
  const uint64_t base = destination.bytes_.size();
  const uint64_t n = source.offsets_.size();
  grow_to(destination.offsets_, destination.offsets_.size() + n);
  grow_to(destination.lengths_, destination.lengths_.size() + n);
  for (uint64_t i = 0; i < n; ++i) destination.offsets_.push_back(base + source.offsets_[i]);
  destination.lengths_.insert(destination.lengths_.end(), source.lengths_.begin(),
                              source.lengths_.end());
  grow_to(destination.bytes_, base + source.bytes_.size());
  destination.bytes_.insert(destination.bytes_.end(), source.bytes_.begin(),
                            source.bytes_.end());
}

void reference_factor_codes(const int32_t* ids, uint64_t n, uint64_t n_names, int32_t* out) {
  for (uint64_t i = 0; i < n; ++i) {
    const int32_t id = ids[i];
    // With n_names 3, ids 0 and 2 give 1 and 3, while 3 and -1 give NA.
    out[i] = (id >= 0 && uint64_t(id) < n_names) ? id + 1 : na_integer;
  }
}

void strand_factor_codes(const int32_t* codes, uint64_t n, int32_t* out) {
  for (uint64_t i = 0; i < n; ++i) out[i] = codes[i] == 1 ? 2 : codes[i] == 2 ? 3 : 1;
}
