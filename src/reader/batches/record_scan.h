// The batch loop that every BAM driver runs: fill, one parallel region over
// the slots, then the driver's merge, until the end of the data.
//
// Contract: called on the calling thread with an opened reader; the lines
// the region raises reach the reader's log after each batch, in slot order.
// A failed fill or a damaged record ends the loop with fill_failed (its
// cause in the log); the reader is left to the caller to close.
#pragma once
#include <omp.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include "reader/batches/bam_reader.h"

enum class scan_result { finished, fill_failed, stopped };

// Calls on_record(slot, view) for every record of the file, where slot is the
// record's range index (0 to reader.slot_count() - 1): each slot is handled by
// exactly one thread, dealt out in order as they are ready, so that a
// smaller team still does all the work. after_batch() runs on the calling thread after each batch;
// when it returns a bool, false ends the loop early (scan_result::stopped).
// before_region() runs on the calling thread after each successful fill,
// before the parallel region (to size the slots' buffers for the batch).
//
// Records whose refID lies outside the header's references (below -1, or at
// or beyond the reference count) still go to on_record; they are counted
// into reader.outside_header_records() so that the caller can say so once.
template <class BeforeRegion, class OnRecord, class AfterBatch>
scan_result scan_records(bam_reader& reader, BeforeRegion&& before_region, OnRecord&& on_record,
                         AfterBatch&& after_batch) {
  const unsigned slots = reader.slot_count();
  // One unsigned comparison tells both sides: -2 and below wrap past n_ref.
  const uint32_t refid_limit = uint32_t(reader.reference_names().size()) + 1;
  std::vector<uint64_t> outside(slots, 0);
  for (;;) {
    int rc = reader.begin_batch();
    if (rc == 1) return scan_result::finished;
    if (rc == -1 || reader.failed()) return scan_result::fill_failed;
    before_region();
    // The threads first inflate what is left of the batch, then take the
    // slots in order as their records are ready, then inflate the next pass.
    auto run_batch = [&] {
      reader.inflate_batch();
      for (unsigned s; (s = reader.take_slot()) < slots;) {
        uint64_t outside_here = 0;
        for (;;) {
          bam_record view = reader.next_record(s);
          // Every view handed out passed the record check, which covers
          // all that valid() tests: an empty view ends the slot.
          if (!view.record) break;
          outside_here += uint32_t(view.core->refID) + 1u >= refid_limit;
          on_record(s, view);
        }
        outside[s] = outside_here;
      }
      // The next pass inflates while the last slots are read.
      reader.inflate_ahead();
    };
    // A team of one still costs libgomp a team and a futex wake at its end,
    // for every batch: reading index ranges makes batches of a block or two.
    if (slots == 1) {
      run_batch();
    } else {
#pragma omp parallel num_threads(slots)
      run_batch();
    }
    if (reader.end_batch() != 0) return scan_result::fill_failed;
    for (uint64_t n : outside) reader.count_outside_header(n);
    reader.flush_slot_messages();
    if constexpr (std::is_same_v<decltype(after_batch()), bool>) {
      if (!after_batch()) return scan_result::stopped;
    } else {
      after_batch();
    }
  }
}

template <class OnRecord, class AfterBatch>
scan_result scan_records(bam_reader& reader, OnRecord&& on_record, AfterBatch&& after_batch) {
  return scan_records(reader, [] {}, on_record, after_batch);
}

template <class OnRecord>
scan_result scan_records(bam_reader& reader, OnRecord&& on_record) {
  return scan_records(reader, on_record, [] {});
}
