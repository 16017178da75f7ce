#include "extract/text_dictionary.h"

#include <omp.h>

#include <algorithm>
#include <unordered_map>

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

using text_table = std::unordered_map<std::string_view, int32_t>;

int32_t code_of(text_table& table, std::vector<std::string_view>& dictionary,
                std::string_view text) {
  // find() first: emplace() would build a node for every repeat.
  const auto hit = table.find(text);
  if (hit != table.end()) return hit->second;
  const int32_t code = int32_t(dictionary.size());
  table.emplace(text, code);
  dictionary.push_back(text);
  return code;
}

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
  std::vector<std::vector<std::string_view>> local(parts);

#pragma omp parallel for num_threads(parts) schedule(static, 1)
  for (unsigned part = 0; part < parts; ++part) {
    const uint64_t from = n * part / parts, to = n * (part + 1) / parts;
    if (from == to) continue;
    text_table table;
    pool_cursor cursor(pools, ends, from);
    for (uint64_t i = from; i < to; ++i)
      out.codes[i] = code_of(table, local[part], cursor.next());
  }

  // Each part's codes become codes of the merged dictionary.
  text_table merged;
  std::vector<std::vector<int32_t>> renumber(parts);
  for (unsigned part = 0; part < parts; ++part)
    for (std::string_view text : local[part])
      renumber[part].push_back(code_of(merged, out.dictionary, text));
  if (parts == 1) return out;  // the one part's codes are already final

#pragma omp parallel for num_threads(parts) schedule(static, 1)
  for (unsigned part = 0; part < parts; ++part) {
    const uint64_t from = n * part / parts, to = n * (part + 1) / parts;
    for (uint64_t i = from; i < to; ++i) out.codes[i] = renumber[part][size_t(out.codes[i])];
  }
  return out;
}
