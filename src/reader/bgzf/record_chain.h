// Record starts found while inflating. Splitting a fill into thread ranges
// needs every record start, and walking them means one dependent load per
// record through hundreds of megabytes that have just left the caches. So
// each inflating thread walks the records of its own output right after
// each block, while the block is still in its cache.
//
// Only the thread of the first run knows where a record starts (the front
// of the buffer). The others look for a place that reads like a record and
// walk on from there; that guess may be wrong. The walk itself is the plain
// rule (next start = start + 4 + block_size), so once the true sequence of
// starts meets a chain it follows that chain to its end: the true starts are
// rebuilt from the front of the buffer, taking a chain only from a start the
// true walk has reached (stitch_record_starts). A wrong guess costs time,
// never a different record.
//
// The walk also checks each record of the chain (record_check.h) once its
// last byte is written, while it is still in the cache; the records of the
// chain's first `checked` starts passed. A record that fails, or that ends
// beyond the chain's region, stops the checking, and the records from there
// on are checked when they are handed out. A wrong guess checks bytes that
// are no records and stops early; it never marks a true record as checked
// that was not.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

// Record starts [first, end) whose records have all been checked.
struct checked_starts {
  uint64_t first;
  uint64_t end;
};

class record_chain {
 public:
  std::vector<uint64_t> starts;  // increasing offsets in the buffer
  uint64_t next = 0;             // start after the last one in `starts`
  uint64_t region_end = 0;       // end of the output this chain walks
  size_t checked = 0;            // starts[0, checked) are records that passed
  // Indexes in starts of the checked records that lie beyond their
  // reference (few or none), in increasing order.
  std::vector<size_t> beyond;

  // A chain walking from `start`, known to be a record start.
  void begin_known(uint64_t start, uint64_t end);
  // A chain that first has to find a record in [from, end).
  void begin_search(uint64_t from, uint64_t end);
  // Walks on through the bytes written so far, up to `written` (at most
  // region_end). n_ref is the header's reference count. With ref_lengths
  // (the header's, once it is read) the complete records are checked and
  // those beyond their reference counted; without, none is checked.
  void advance(const char* buffer, uint64_t written, uint32_t n_ref,
               const std::vector<uint32_t>* ref_lengths = nullptr);
  // Checked records among starts[first, checked) that lie beyond their
  // reference.
  uint64_t beyond_from(size_t first) const {
    return uint64_t(beyond.end() - std::lower_bound(beyond.begin(), beyond.end(), first));
  }

 private:
  uint64_t search_from = 0;
  uint32_t unchecked = 0;  // records still to be judged before trusting the guess
  bool found = false;
  bool checking = true;    // false once a record failed its check

  void check_complete_records(const char* buffer, uint64_t written,
                              const std::vector<uint32_t>* ref_lengths);
  void restart_checks();
};

// The true record starts rebuilt one chain at a time, so that the records
// of the first regions can be handed on while later regions are still
// being written. begin, then take() for each chain in buffer order once
// the bytes up to its region_end are written, then finish() once every
// byte up to `end` is. Between the calls, the starts found so far are
// final, and next() is where the record after the last of them begins.
// No call reads a byte at or past the region_end of the last chain taken
// (until finish).
class record_stitch {
 public:
  void begin(uint64_t first, uint64_t end, std::vector<uint64_t>& starts,
             std::vector<checked_starts>* checked = nullptr);
  void take(const char* buffer, const record_chain& chain);
  uint64_t finish(const char* buffer);
  uint64_t next() const { return at_; }
  // Checked records listed so far that lie beyond their reference.
  uint64_t beyond = 0;

 private:
  uint64_t at_ = 0, prefetched_ = 0, end_ = 0;
  std::vector<uint64_t>* starts_ = nullptr;
  std::vector<checked_starts>* checked_ = nullptr;

  void step(const char* buffer, uint64_t readable);
};

// The true record starts from `first` on: every start s with s + 4 <= end,
// so the last one may belong to an incomplete record. `chains` are in buffer
// order and cover disjoint, increasing regions; they may be empty or wrong.
// Returns where the record after the last start begins.
// With `checked`, the stretches of the true starts whose records the chains
// checked are listed there, in increasing order, and `beyond` gets the
// number of those records that lie beyond their reference.
uint64_t stitch_record_starts(const char* buffer, uint64_t first, uint64_t end,
                              const std::vector<record_chain>& chains,
                              std::vector<uint64_t>& starts,
                              std::vector<checked_starts>* checked = nullptr,
                              uint64_t* beyond = nullptr);
