// Buffer offsets kept one per supply thread, each in a cache line of its
// own: every thread advances its own cursor on every record, and cursors
// sharing a line would make that line bounce between the cores.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

class thread_offsets {
 public:
  uint64_t& operator[](size_t t) { return slots_[t].value; }
  const uint64_t& operator[](size_t t) const { return slots_[t].value; }
  size_t size() const { return slots_.size(); }
  bool empty() const { return slots_.empty(); }
  void push_back(uint64_t value) { slots_.push_back(slot{value}); }
  void assign(size_t n, uint64_t value) { slots_.assign(n, slot{value}); }
  void clear() { slots_.clear(); }

 private:
  struct alignas(64) slot {
    uint64_t value;
  };
  std::vector<slot> slots_;
};
