#include "extract/text_dictionary.h"

#include <omp.h>

#include <algorithm>
#include <functional>
#include <utility>

namespace {

// Entry i of the pools seen as one sequence, walked forward from any entry.
class pool_cursor {
 public:
  pool_cursor(const std::vector<const string_pool*>& pools, const std::vector<uint64_t>& ends,
              uint64_t i)
      : pools_(pools), ends_(ends) {
    pool_ = size_t(std::upper_bound(ends.begin(), ends.end(), i) - ends.begin());
    local_ = i - (pool_ == 0 ? 0 : ends[pool_ - 1]);
  }
  std::string_view next() {
    while (local_ == pools_[pool_]->size()) {
      ++pool_;
      local_ = 0;
    }
    const string_pool& p = *pools_[pool_];
    const std::string_view text(p.entry(local_), size_t(p.length(local_)));
    ++local_;
    return text;
  }

 private:
  const std::vector<const string_pool*>& pools_;
  const std::vector<uint64_t>& ends_;
  size_t pool_;
  uint64_t local_;
};

// The texts' hashes, kept beside the dictionary entries so that the merge
// of the parts' tables never hashes a text twice.
uint64_t hash_of(std::string_view text) { return std::hash<std::string_view>{}(text); }

// One part's distinct texts, in order of first appearance, with their hashes.
struct part_dictionary {
  std::vector<std::string_view> texts;
  std::vector<uint64_t> hashes;
};

// A code per distinct text. std::unordered_map spent most of the coding
// time chasing its nodes and comparing texts; this open-addressed table
// keeps each code with its text's hash in one flat array, so a probe reads
// one cache line and compares texts only when the hashes are equal.
class text_table {
 public:
  text_table() : slots_(1024) {}

  // The code of `text` (whose hash is `hash`), added to `d` when it is new.
  int32_t code_of(std::string_view text, uint64_t hash, part_dictionary& d) {
    const size_t mask = slots_.size() - 1;
    for (size_t at = size_t(hash) & mask;; at = (at + 1) & mask) {
      slot& s = slots_[at];
      if (s.code < 0) {
        s = slot{hash, int32_t(d.texts.size())};
        d.texts.push_back(text);
        d.hashes.push_back(hash);
        if (2 * d.texts.size() > slots_.size()) grow(d.hashes);
        return int32_t(d.texts.size() - 1);
      }
      if (s.hash == hash && d.texts[size_t(s.code)] == text) return s.code;
    }
  }

 private:
  struct slot {
    uint64_t hash = 0;
    int32_t code = -1;  // -1: empty
  };

  // Doubles the table, placing every code again by its kept hash.
  void grow(const std::vector<uint64_t>& hashes) {
    std::vector<slot> larger(2 * slots_.size());
    const size_t mask = larger.size() - 1;
    for (size_t code = 0; code < hashes.size(); ++code) {
      size_t at = size_t(hashes[code]) & mask;
      while (larger[at].code >= 0) at = (at + 1) & mask;
      larger[at] = slot{hashes[code], int32_t(code)};
    }
    slots_.swap(larger);
  }

  std::vector<slot> slots_;
};

}  // namespace

text_dictionary code_texts(const std::vector<const string_pool*>& pools, unsigned threads) {
  std::vector<uint64_t> ends;
  uint64_t n = 0;
  for (const string_pool* pool : pools) ends.push_back(n += pool->size());
  text_dictionary out;
  out.codes.resize(n);
  // Small columns are not worth the threads.
  const uint64_t per_thread_minimum = 65536;
  const unsigned parts =
      unsigned(std::max<uint64_t>(1, std::min<uint64_t>(threads, n / per_thread_minimum)));
  std::vector<part_dictionary> local(parts);

#pragma omp parallel for num_threads(parts) schedule(static, 1)
  for (unsigned part = 0; part < parts; ++part) {
    const uint64_t from = n * part / parts, to = n * (part + 1) / parts;
    if (from == to) continue;
    text_table table;
    part_dictionary& d = local[part];
    pool_cursor cursor(pools, ends, from);
    for (uint64_t i = from; i < to; ++i) {
      const std::string_view text = cursor.next();
      out.codes[i] = table.code_of(text, hash_of(text), d);
    }
  }

  if (parts == 1) {  // the one part's codes and dictionary are already final
    out.dictionary = std::move(local[0].texts);
    return out;
  }

  // Each part's codes become codes of the merged dictionary.
  text_table table;
  part_dictionary merged;
  std::vector<std::vector<int32_t>> renumber(parts);
  for (unsigned part = 0; part < parts; ++part) {
    const part_dictionary& d = local[part];
    renumber[part].reserve(d.texts.size());
    for (size_t k = 0; k < d.texts.size(); ++k)
      renumber[part].push_back(table.code_of(d.texts[k], d.hashes[k], merged));
  }
  out.dictionary = std::move(merged.texts);

#pragma omp parallel for num_threads(parts) schedule(static, 1)
  for (unsigned part = 0; part < parts; ++part) {
    const uint64_t from = n * part / parts, to = n * (part + 1) / parts;
    for (uint64_t i = from; i < to; ++i) out.codes[i] = renumber[part][size_t(out.codes[i])];
  }
  return out;
}
