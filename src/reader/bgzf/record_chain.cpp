/*
 * Walks the length-prefixed records of a growing buffer and later joins the separate walks into
 * one list of starts. A record_chain keeps its place between advance calls: it finds or is given a
 * start, hops from size field to size field, then has the complete records checked. record_stitch
 * follows the sequence from a known first offset and copies a chain's remaining starts once its
 * own position equals one of them, stepping record by record elsewhere. Chains must be taken in
 * buffer order, after begin and before finish.
 */
#include "reader/bgzf/record_chain.h"

#include "reader/records/little_endian.h"
#include "reader/records/record_check.h"
#include "reader/records/record_view.h"

namespace {
constexpr uint64_t block_size_field = 4;
constexpr uint64_t record_head = block_size_field + sizeof(bam_core);
// A guessed start is trusted only after this many records in a row read
// like records; until then a misfit sends the search one byte further on.
constexpr uint32_t records_to_judge = 4;
constexpr uint64_t prefetch_distance = 4096;
constexpr uint64_t cache_line = 64;

// The size is widened before the addition, so 0xFFFFFFFF gives 4294967299 instead of wrapping to
// 3. The result is at least 4, so every walk moves forward.
uint64_t record_extent(const char* buffer, uint64_t at) {
  return block_size_field + uint64_t(load_u32(buffer + at));
}

// Whether the `available` bytes at p (at least record_head of them) look
// like the start of a record of a file with n_ref references.
bool reads_like_record(const char* p, uint64_t available, uint32_t n_ref) {
  bam_core core;
  std::memcpy(&core, p + block_size_field, sizeof core);
  // Signed 64-bit, so that a refID of -1 compares as negative; with n_ref 0 only -1 passes.
  const int64_t refs = n_ref;
  if (core.refID < -1 || core.refID >= refs || core.next_refID < -1 || core.next_refID >= refs)
    return false;
  if (core.pos < -1 || core.next_pos < -1 || core.l_read_name == 0) return false;
  int64_t minimum = record_minimum_length(core);
  if (minimum < 0 || uint64_t(minimum) > load_u32(p)) return false;
  // The read name ends with its NUL.
  uint64_t name_end = record_head + core.l_read_name;
  // A name reaching past the available bytes is accepted unseen, since its last byte cannot be
  // read yet.
  return name_end > available || p[name_end - 1] == '\0';
}
}  // namespace

void record_chain::begin_known(uint64_t start, uint64_t end) {
  starts.clear();
  next = start;
  region_end = end;
  found = true;
  // With nothing left to judge, advance never drops this start or goes back to searching.
  unchecked = 0;
  restart_checks();
}

void record_chain::begin_search(uint64_t from, uint64_t end) {
  starts.clear();
  next = search_from = from;
  region_end = end;
  found = false;
  unchecked = records_to_judge;
  restart_checks();
}

void record_chain::restart_checks() {
  checked = 0;
  checking = true;
  beyond.clear();
}

void record_chain::check_complete_records(const char* buffer, uint64_t written,
                                          const std::vector<uint32_t>* ref_lengths) {
  if (!ref_lengths) return;
  const uint32_t* lengths = ref_lengths->data();
  const uint32_t n_lengths = uint32_t(ref_lengths->size());
  record_check c;
  while (checking && checked < starts.size()) {
    const uint64_t at = starts[checked];
    // An incomplete record only pauses the checking: `checked` stays put and a later advance
    // resumes at the same record.
    if (at + record_extent(buffer, at) > written) return;
    if (!record_is_sound(buffer + at, c, lengths, n_lengths)) {
      checking = false;
      return;
    }
    if (c.beyond_reference) beyond.push_back(checked);
    ++checked;
  }
}

void record_chain::advance(const char* buffer, uint64_t written, uint32_t n_ref,
                           const std::vector<uint32_t>* ref_lengths) {
  if (written > region_end) written = region_end;
  for (;;) {
    if (!found) {
      while (search_from + record_head <= written &&
             !reads_like_record(buffer + search_from, written - search_from, n_ref))
        ++search_from;
      if (search_from + record_head > written) return;
      found = true;
      next = search_from;
      starts.clear();
      unchecked = records_to_judge;
      restart_checks();
    }
    // Only the size field has to be present, so the last start may belong to an unfinished record.
    // A record at 100 with block size 296 sets next to 400; if written is 350, the walk waits
    // there.
    while (next + block_size_field <= written) {
      if (unchecked > 0) {
        if (next + record_head > written) {  // judge it once its head is here
          check_complete_records(buffer, written, ref_lengths);
          return;
        }
        if (!reads_like_record(buffer + next, written - next, n_ref)) {
          found = false;
          // The search resumes one byte after the failed guess, not at the misfit, because the
          // true start may lie between them. The starts gathered from that guess are cleared when
          // the next candidate is found.
          ++search_from;
          break;
        }
        --unchecked;
      }
      starts.push_back(next);
      next += record_extent(buffer, next);
    }
    if (found) {
      check_complete_records(buffer, written, ref_lengths);
      return;
    }
  }
}

void record_stitch::begin(uint64_t first, uint64_t end, std::vector<uint64_t>& starts,
                          std::vector<checked_starts>* checked) {
  // Only the addresses are kept, so both vectors must outlive the calls up to finish.
  starts_ = &starts;
  checked_ = checked;
  starts.clear();
  if (checked) checked->clear();
  beyond = 0;
  at_ = prefetched_ = first;
  end_ = end;
}

// One record by the plain rule, for the stretches no chain covers.
void record_stitch::step(const char* buffer, uint64_t readable) {
  starts_->push_back(at_);
  at_ += record_extent(buffer, at_);
  uint64_t until = at_ + prefetch_distance < readable ? at_ + prefetch_distance : readable;
  for (prefetched_ = prefetched_ > at_ ? prefetched_ : at_; prefetched_ < until;
       prefetched_ += cache_line)
    __builtin_prefetch(buffer + prefetched_);
}

void record_stitch::take(const char* buffer, const record_chain& chain) {
  const uint64_t readable = chain.region_end < end_ ? chain.region_end : end_;
  size_t j = 0;
  while (at_ + block_size_field <= readable) {
    while (j < chain.starts.size() && chain.starts[j] < at_) ++j;
    if (j < chain.starts.size() && chain.starts[j] == at_) {
      if (checked_ && j < chain.checked) {
        // With starts 100, 200, 300 and next 400, two checked records end the stretch at 300,
        // three at 400.
        const uint64_t checked_end =
            chain.checked < chain.starts.size() ? chain.starts[chain.checked] : chain.next;
        checked_->push_back({at_, checked_end});
        beyond += chain.beyond_from(j);
      }
      starts_->insert(starts_->end(), chain.starts.begin() + std::ptrdiff_t(j), chain.starts.end());
      at_ = chain.next;
      j = chain.starts.size();
    } else {
      step(buffer, readable);
    }
  }
}

uint64_t record_stitch::finish(const char* buffer) {
  while (at_ + block_size_field <= end_) step(buffer, end_);
  return at_;
}

uint64_t stitch_record_starts(const char* buffer, uint64_t first, uint64_t end,
                              const std::vector<record_chain>& chains,
                              std::vector<uint64_t>& starts,
                              std::vector<checked_starts>* checked, uint64_t* beyond) {
  record_stitch stitch;
  stitch.begin(first, end, starts, checked);
  for (const record_chain& chain : chains) stitch.take(buffer, chain);
  // Covers what lies after the last chain, or everything when there are no chains.
  const uint64_t after = stitch.finish(buffer);
  if (beyond) *beyond = stitch.beyond;
  return after;
}
