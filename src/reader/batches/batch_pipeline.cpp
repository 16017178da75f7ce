// A batch handed on while it inflates. The pass's runs are inflated by the
// threads of the driver's own parallel region; whichever thread finishes a
// run stitches the record starts of every finished run in file order
// (record_stitch) and closes the slots whose records are now all written,
// by the same rule as split_records. A thread that runs out of runs takes
// the next slot, waiting only while that slot's records are still being
// inflated. So the first slots are read while the last runs inflate, and no
// thread waits for the whole pass nor for a split on one thread.
//
// The records and the slots are the ones a plain next_batch gives: the
// slot boundaries depend only on the bytes of the pass, never on which run
// finished first.
#include <algorithm>

#include "reader/batches/bam_reader.h"
#include "reader/records/little_endian.h"

namespace {
// The smallest step of the plain walk (a block_size of 0), which bounds the
// record starts a pass can hold: their list is sized once before the
// region, so that it never moves while other threads read it.
constexpr uint64_t smallest_record_step = 4;
}  // namespace

// Sets up the pipelined pass: true when its runs are left to inflate_batch.
// False when no pass was started (produced 0, for the caller's checks) or
// when this pass cannot be handed on as it inflates (a pass of empty blocks
// only, or one known not to complete the first record): that pass is then
// inflated here and the caller goes on as after decompress(). `extent` is
// the size of the first record, 0 when fewer than its 4 bytes of size are
// kept (files whose blocks end with a record keep none): such a pass may
// turn out to complete no record, and its batch is then empty, the bytes
// kept for the next one.
bool bam_reader::start_pipelined_pass(uint64_t target, uint64_t extent, uint64_t& produced) {
  produced = 0;
  // A pass laid out ahead is this one: it was laid out from the same bytes
  // with the same target, and some of its runs may be done.
  const bool carried = ahead_waiting;
  ahead_waiting = false;
  if (carried) {
    produced = stream.take_ahead();
  } else {
    carried_done.clear();
    stream.keep_unread();
    if (stream.dec_end >= std::min(target, max_decompress)) return false;
    const bgzf_stream::record_walk walk{n_ref, header_complete ? &ref_lengths : nullptr, true};
    if (!stream.start_pass(target, walk, produced)) return false;
  }
  const uint64_t end = stream.dec_end + produced;
  if (produced == 0 || (extent != 0 && end < extent)) {
    if (!stream.finish_pass(stream.inflate_runs())) {
      produced = 0;
      return false;
    }
    if (produced == 0 && !stream.blocks.exhausted()) produced = decompress(target);
    return false;
  }

  pipelined_pass& p = pipeline;
  p.pending = true;
  p.runs = stream.run_count();
  p.next_run.store(0, std::memory_order_relaxed);
  p.run_done.assign(p.runs, 0);
  p.stitched = 0;
  p.failed = false;
  p.data_end = end;
  p.share = end / threads + 1;
  p.boundary = std::min(end, p.share);
  p.from = 0;
  p.open_slot = 0;
  p.records_end = 0;
  record_starts.reserve(end / smallest_record_step + 2);
  checked_records.reserve(p.runs + 1);
  p.stitch.begin(0, end, record_starts, &checked_records);

  // Until a slot is closed its range is its share of the bytes: what a
  // driver sizes its slots' buffers by before the region.
  slot_cursor.assign(threads, 0);
  slot_end.assign(threads, 0);
  for (uint32_t s = 0; s < threads; ++s) {
    slot_cursor[s] = std::min(end, uint64_t(s) * p.share);
    slot_end[s] = std::min(end, uint64_t(s + 1) * p.share);
  }
  slot_cursor[0] = 0;
  read_index.assign(threads, 0);
  slot_stop.assign(threads, 0);
  checked_stop.assign(threads, 0);
  checked_index.assign(threads, 0);
  prepare_slot_lines(threads);
  slots_ready.store(0, std::memory_order_relaxed);
  p.ahead_state.store(0, std::memory_order_relaxed);
  p.ahead_next.store(0, std::memory_order_relaxed);
  p.ahead_runs = 0;
  p.layout_wanted.store(false, std::memory_order_relaxed);
  if (carried) {
    carried_done.resize(p.runs, 0);
    p.run_done = carried_done;
    p.failed = stream.pass_failed();
    bool whole;
    {
      std::lock_guard<std::mutex> hold(p.lock);
      whole = stitch_finished_runs();
    }
    if (whole) p.layout_wanted.store(true, std::memory_order_relaxed);
  }
  return true;
}

void bam_reader::inflate_batch() {
  if (!pipeline.pending) return;
  if (pipeline.layout_wanted.load(std::memory_order_relaxed) &&
      pipeline.layout_wanted.exchange(false))
    read_ahead();
  for (;;) {
    const uint32_t run = pipeline.next_run.fetch_add(1, std::memory_order_relaxed);
    if (run >= pipeline.runs) return;
    if (run < carried_done.size() && carried_done[run]) continue;  // inflated ahead
    run_finished(run, stream.inflate_run(run));
  }
}

void bam_reader::run_finished(uint32_t run, bool ok) {
  pipelined_pass& p = pipeline;
  bool whole;
  {
    std::lock_guard<std::mutex> hold(p.lock);
    p.run_done[run] = 1;
    if (!ok) p.failed = true;
    whole = stitch_finished_runs();
  }
  if (whole) read_ahead();
}

// Under the lock: stitches the runs finished in order and closes the slots
// they complete. True for the call that stitched the pass's last run (the
// pass is then inflated whole, with no run failed).
bool bam_reader::stitch_finished_runs() {
  pipelined_pass& p = pipeline;
  if (p.failed) {
    p.slot_closed.notify_all();
    decide_ahead(2);
    return false;
  }
  const uint32_t before = p.stitched;
  while (p.stitched < p.runs && p.run_done[p.stitched])
    p.stitch.take(stream.dec_buf, stream.chains[p.stitched++]);
  if (p.stitched == before) return false;
  const bool whole = p.stitched == p.runs;
  if (whole) p.stitch.finish(stream.dec_buf);
  if (close_slots(whole ? p.data_end : stream.run_end(p.stitched - 1), whole))
    p.slot_closed.notify_all();
  return whole;
}

// Under the lock: the next pass is laid out (1) or there is none (2).
void bam_reader::decide_ahead(int state) {
  pipelined_pass& p = pipeline;
  if (p.ahead_state.load(std::memory_order_relaxed) != 0) return;
  p.ahead_state.store(state, std::memory_order_release);
  p.ahead_decided.notify_all();
}

// Once the pass is inflated whole, the next one is laid out behind the
// record its end cut, with the target start_batch will ask for, so that
// the threads done with this pass's records inflate it meanwhile.
void bam_reader::read_ahead() {
  pipelined_pass& p = pipeline;
  bool laid = false;
  if (threads > 1) {
    const uint64_t kept_from = p.records_end;
    const uint64_t extent =
        p.data_end - kept_from >= 4 ? uint64_t(load_u32(stream.dec_buf + kept_from)) + 4 : 0;
    if (extent <= max_decompress) {
      const bgzf_stream::record_walk walk{n_ref, header_complete ? &ref_lengths : nullptr, true};
      laid = stream.start_ahead(kept_from, std::max(fill_bytes(), extent), walk);
    }
  }
  std::lock_guard<std::mutex> hold(p.lock);
  if (laid) {
    p.ahead_runs = stream.ahead_run_count();
    p.ahead_done.assign(p.ahead_runs, 0);
    p.ahead_next.store(0, std::memory_order_relaxed);
  }
  decide_ahead(laid ? 1 : 2);
}

void bam_reader::inflate_ahead() {
  pipelined_pass& p = pipeline;
  if (!p.pending || threads < 2) return;
  if (p.ahead_state.load(std::memory_order_acquire) == 0) {
    std::unique_lock<std::mutex> hold(p.lock);
    p.ahead_decided.wait(hold, [&] { return p.ahead_state.load(std::memory_order_relaxed) != 0; });
  }
  if (p.ahead_state.load(std::memory_order_acquire) != 1) return;
  for (;;) {
    const uint32_t run = p.ahead_next.fetch_add(1, std::memory_order_relaxed);
    if (run >= p.ahead_runs) return;
    stream.inflate_ahead_run(run);
    p.ahead_done[run] = 1;
  }
}

// Closes the slots whose records are all written up to `readable` (every
// slot when `last`), under the lock. A slot closes after the first record
// that reaches its share of the bytes; the last slot takes every whole
// record left.
bool bam_reader::close_slots(uint64_t readable, bool last) {
  pipelined_pass& p = pipeline;
  const size_t n = record_starts.size();
  const uint64_t after = p.stitch.next();
  auto end_of = [&](size_t k) { return k + 1 < n ? record_starts[k + 1] : after; };
  auto first_index = [&](size_t low, size_t high, auto&& reaches) {
    while (low < high) {
      const size_t middle = low + (high - low) / 2;
      if (reaches(end_of(middle))) high = middle;
      else low = middle + 1;
    }
    return low;
  };
  // The records written whole (ends grow with the records, so a prefix).
  const uint64_t limit = std::min(readable, p.data_end);
  const size_t whole = first_index(p.from, n, [&](uint64_t e) { return e > limit; });
  const uint32_t before = p.open_slot;
  while (p.open_slot + 1 < threads && p.from < whole) {
    const size_t k = first_index(p.from, whole, [&](uint64_t e) { return e >= p.boundary; });
    if (k == whole) break;
    close_slot(p.open_slot++, end_of(k), k + 1);
    p.from = k + 1;
    p.boundary = std::min(p.data_end, p.boundary + p.share);
  }
  if (last) {
    p.records_end = whole ? end_of(whole - 1) : 0;
    while (p.open_slot < threads) close_slot(p.open_slot++, p.records_end, whole);
  }
  if (p.open_slot == before) return false;
  slots_ready.store(p.open_slot, std::memory_order_release);
  return true;
}

// Slot `slot` ends at `end`, before the record of index next_index; the
// next slot begins there.
void bam_reader::close_slot(uint32_t slot, uint64_t end, uint64_t next_index) {
  slot_end[slot] = end;
  slot_stop[slot] = next_index;
  checked_stop[slot] = checked_records.size();
  auto first_not_behind = std::upper_bound(
      checked_records.begin(), checked_records.end(), slot_cursor[slot],
      [](uint64_t at, const checked_starts& c) { return at < c.end; });
  checked_index[slot] = uint64_t(first_not_behind - checked_records.begin());
  if (slot + 1 < threads) {
    slot_cursor[slot + 1] = end;
    read_index[slot + 1] = next_index;
  }
}

unsigned bam_reader::take_slot() {
  const uint32_t slot = next_slot.fetch_add(1, std::memory_order_relaxed);
  if (slot >= threads) return threads;
  if (slots_ready.load(std::memory_order_acquire) > slot) return slot;
  std::unique_lock<std::mutex> hold(pipeline.lock);
  pipeline.slot_closed.wait(hold, [&] {
    return slots_ready.load(std::memory_order_relaxed) > slot || pipeline.failed;
  });
  return slots_ready.load(std::memory_order_relaxed) > slot ? slot : threads;
}

int bam_reader::end_batch() {
  if (!pipeline.pending) return 0;
  pipeline.pending = false;
  const bool ok = !pipeline.failed;
  if (!stream.finish_pass(ok)) {
    say("Error occurred during decompression\n");
    // The records handed out from the failed pass are discarded, and so is
    // what they raised: the lines are those of a fill that failed before
    // handing anything out.
    prepare_slot_lines(threads);
    for (uint32_t s = 0; s < threads; ++s) slot_cursor[s] = slot_end[s];
    status = -1;
    return -1;
  }
  stream.chains_ready = false;
  records_beyond_reference += pipeline.stitch.beyond;
  stream.dec_pos = pipeline.records_end;
  ahead_waiting = pipeline.ahead_state.load() == 1;
  if (ahead_waiting) carried_done = pipeline.ahead_done;
  return 0;
}
