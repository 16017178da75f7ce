// A run-length list of 32-bit values: run values and run lengths kept as two
// parallel lists whose runs are always maximal (no two neighbouring runs hold
// the same value). Slots fill one each; the merge joins them in slot order,
// so a run that continues across a slot or batch boundary stays one run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class run_list {
 public:
  std::vector<int32_t> values;
  std::vector<int32_t> lengths;

  void append(int32_t value) {
    if (!values.empty() && values.back() == value) {
      ++lengths.back();
    } else {
      values.push_back(value);
      lengths.push_back(1);
    }
  }

  // Appends the runs of `tail` after these, joining the touching runs when
  // they hold the same value: the same result as appending tail's values
  // one by one.
  void join(const run_list& tail) {
    if (tail.values.empty()) return;
    size_t first = 0;
    if (!values.empty() && values.back() == tail.values.front()) {
      lengths.back() += tail.lengths.front();
      first = 1;
    }
    values.insert(values.end(), tail.values.begin() + first, tail.values.end());
    lengths.insert(lengths.end(), tail.lengths.begin() + first, tail.lengths.end());
  }

  // Empties the list and keeps its capacity for the next batch.
  void clear() {
    values.clear();
    lengths.clear();
  }

  size_t runs() const { return values.size(); }
  bool empty() const { return values.empty(); }
};
