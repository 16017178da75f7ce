// bam_reader: the BAM reader. Opens a file, checks its end-of-file block,
// reads the header, then inflates the BGZF stream in parallel passes and
// hands the complete records out in one range of records per slot. Its
// compressed bytes come from a block_source (block_source.h): the whole
// file, or only the blocks of a list of virtual-offset ranges. Its records
// may instead come from a record_source (record_source.h), a decoder other
// than BGZF, through the same batches.
//
// How a driver uses it (scan_records in record_scan.h does all of this, and
// bam_scan in bam_scan.h wraps that for the engines):
//
//   bam_reader reader(status.log);         // tuning members may be set here
//   if (reader.open(path, threads[, ranges]) != 0)   // or open(source, threads)
//     -> "Failed to open BAM file"
//   if (reader.references(names, lengths) < 0) -> "Failed to read BAM header"
//   for (;;) {
//     int rc = reader.next_batch();        // 1: end of data, -1: failed, 0: a batch
//     if (rc == 1) break;
//     if (rc == -1 || reader.failed()) -> the driver's failure
//     #pragma omp parallel: each slot s in 0 .. reader.threads - 1 is taken by
//       exactly one thread, which calls reader.next_record(s) until the view
//       it returns is empty (no record)
//     reader.flush_slot_messages();       // on the calling thread
//   }
//   reader.close();
//
// scan_records runs the same loop with begin_batch instead of next_batch,
// so that the pass is inflated inside the driver's own region and each
// slot is read as soon as its records are written (see begin_batch).
//
// Return codes. open: 0, or -1 after a line in the log saying why (none
// when the path cannot be opened at all); the reader is then closed.
// references: the number of references (0 for an unaligned file, whose
// records are all unmapped), or -1 when no header has been read. next_batch:
// 0 when a batch is ready, 1 at the end of the data (nothing was handed
// out), -1 on damaged or unreadable data; after -1 failed() stays true and the
// reader must not be filled again (close, then open anew). Every
// failure appends its cause to the reader's log (call_log.h) first.
//
// The reader's state is its own: between a fill and its parallel region a
// driver may read slot_count(), slot_bytes(s) (the bytes of slot s's
// records in the batch: 0 when the slot is empty), reference_names(),
// reference_lengths(), file_length(), compressed_position() and
// total_bytes(), and findings() and the record counts after open; it
// changes none of them. Tuning members (pass_quantum, fill_passes,
// max_decompress, source_fill_bytes, read_slices, map_file, defer_decoded_kinds) are
// set before open and never changed while a file is open.
//
// Record views. next_record(s) returns a view into the reader's buffer that
// stays valid until the next next_batch or close; copy anything a
// view points at that must outlive the batch. An empty view (no record)
// marks the end of the slot's range, or a damaged record: every record
// is checked (record_check.h) before its view is made, and the first damaged
// one is reported by the next flush_slot_messages ("BAM record at compressed
// offset X: ...") and fails the next next_batch.
//
// Threads. open, references, next_batch, flush_slot_messages and
// close run on the calling thread, outside any parallel region of
// the driver (they open regions of their own). Inside the driver's region,
// next_record(s) may run concurrently for different slots, each slot from one
// thread only; the views of one slot belong to its thread. Lines that views
// and next_record raise there are kept per slot and appended to the log by
// flush_slot_messages in slot order, so the log is the same at every thread
// count.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "call/call_log.h"
#include "reader/bgzf/bgzf_stream.h"
#include "reader/blocks/remote_file.h"
#include "reader/bgzf/record_chain.h"
#include "reader/records/record_check.h"
#include "reader/records/record_view.h"
#include "reader/header/reference_list.h"
#include "reader/sources/record_source.h"
#include "reader/batches/thread_offsets.h"
#include "reader/blocks/virtual_range.h"

class bam_reader {
 public:
  // Buffer sizes follow the thread count: a pass inflates pass_quantum
  // compressed bytes per thread, a fill holds at most fill_passes passes'
  // worth of decompressed bytes, and only a record larger than that grows
  // the fill, up to max_decompress bytes.
  // (3.5 MiB: with the pass inflated ahead in a second buffer, 8 threads
  // stay within 256 MB.)
  uint64_t pass_quantum = uint64_t(7) << 19;
  uint32_t fill_passes = 4;
  uint64_t max_decompress = 1000000000;
  // The most record bytes a fill takes from a record source, whatever the
  // thread count (records it hands over are whole, so a fill is never short).
  uint64_t source_fill_bytes = uint64_t(16) << 20;
  // Worker threads that read each span of the file beside the pass, at
  // most one per slot (a one-thread call reads with one thread of its own).
  uint32_t read_slices = 4;
  // True: a local file read whole is inflated in place from a mapping of
  // it (block_source.h), with no copy. Off by default: on the machines
  // measured, the page faults and the flushes of the threads' cached
  // translations that a mapping costs (the pages behind it must be given
  // back, or the whole file stays resident) outweighed the copy, which
  // the reading threads make beside the inflate.
  bool map_file = false;
  // How a remote file is read (stall limit, retries, the version checked).
  remote_settings remote;

  // Set before open: a CRAM or SAM file (as its first bytes tell) then
  // fails the open without a line, setting opened_decoded_kind, so that
  // the caller can hand it to a decoder without opening it once more.
  bool defer_decoded_kinds = false;

  // What the reader found, read-only for its drivers (see above).
  // The slots of every batch, set by open (at most the OpenMP maximum).
  unsigned slot_count() const { return threads; }
  // Bytes of slot s's records in the current batch (0 for no such slot).
  uint64_t slot_bytes(unsigned s) const {
    if (s >= slot_cursor.size() || s >= slot_end.size()) return 0;
    return slot_end[s] > slot_cursor[s] ? slot_end[s] - slot_cursor[s] : 0;
  }
  // Where slot s's next record starts and where its range ends, as offsets
  // in the decompressed buffer (0 for no such slot; for the reader's tests).
  uint64_t slot_start(unsigned s) const { return s < slot_cursor.size() ? slot_cursor[s] : 0; }
  uint64_t slot_limit(unsigned s) const { return s < slot_end.size() ? slot_end[s] : 0; }
  // True once a fill has failed.
  bool failed() const { return status == -1; }
  uint64_t file_length() const { return file_size; }
  const std::vector<std::string>& reference_names() const { return ref_names; }
  const std::vector<uint32_t>& reference_lengths() const { return ref_lengths; }
  const std::vector<header_finding>& findings() const { return header_findings; }
  uint64_t outside_header_records() const { return records_outside_header; }
  uint64_t beyond_reference_records() const { return records_beyond_reference; }
  // Adds records whose refID names no reference (the batch loop counts them).
  void count_outside_header(uint64_t n) { records_outside_header += n; }
  // After a failed open with defer_decoded_kinds: the file is CRAM or SAM.
  bool is_decoded_kind() const { return opened_decoded_kind; }

  // The reader's lines go to `log` (call_log.h), which must outlive it; a
  // reader made without one keeps them in a log of its own (log()).
  bam_reader() : bam_reader(own_log_) {}
  explicit bam_reader(call_log& log) : log_(&log), stream(log) {}
  ~bam_reader();
  bam_reader(const bam_reader&) = delete;
  bam_reader& operator=(const bam_reader&) = delete;

  // Opens the file with `n_threads` slots (at least 1, at most the OpenMP
  // maximum), refusing paths that are not regular files and files that are
  // plainly not BAM, checks the end-of-file block and reads the header.
  // With `ranges` (virtual offsets, as a BAM index gives them; any order,
  // overlapping or touching allowed) only the BGZF blocks of the ranges are
  // read, each once, and only the records that start in a range are handed
  // out, each once, in file order. Empty: the whole file.
  int open(const std::string& path, unsigned n_threads,
           const std::vector<virtual_range>& ranges = {});
  // Opens a decoder's records instead of a BAM file's blocks (record_source.h):
  // the references come from the source, and the batches take its records
  // as they take inflated ones. 0, or -1 when `source` is null.
  int open(std::unique_ptr<record_source> source, unsigned n_threads);
  // Copies the reference list; see the return codes above.
  int references(std::vector<std::string>& names, std::vector<uint32_t>& lengths);
  // Closes the file and releases every buffer; the reader can open again.
  void close();
  // Whether a header has been read (from a successful open until
  // close).
  bool has_header() const { return header_magic != nullptr; }
  // The header's text as the file holds it (a decoder's text for CRAM or
  // SAM input), for writers that copy it; after a successful open.
  std::string text() const {
    if (source) return source->header_text();
    return header_text ? std::string(header_text, l_text) : std::string();
  }

  // Decompresses the next batch and divides its complete records into
  // `threads` consecutive ranges; see the return codes above.
  int next_batch();
  // The same batch, handed on while it inflates (the batch loop of
  // scan_records): begin_batch returns as next_batch does, but its pass may
  // still have to be inflated (and may then hold no whole record, an empty
  // batch); then every thread of one parallel region of
  // at most `threads` threads calls inflate_batch() (which inflates runs
  // of the pass while some are left) and then take_slot() until it returns
  // `threads`, reading each slot it gets with next_record as above; a slot
  // is given out once its records are inflated and split, so the first
  // slots are read while the last runs inflate. end_batch() on the calling
  // thread after the region: 0, or -1 when the pass failed to inflate (its
  // lines written; the records handed out from it are to be discarded, and
  // no line they raised is written). After a next_batch, take_slot gives
  // out every slot at once and the other two do nothing.
  int begin_batch();
  void inflate_batch();
  unsigned take_slot();
  // After take_slot has given out every slot: inflates runs of the next
  // pass, laid out as soon as this pass was inflated whole, while the
  // other threads still read this pass's records (with two threads or
  // more; it waits only until the last run of this pass has finished).
  // The next begin_batch takes that pass on, its finished runs done.
  void inflate_ahead();
  int end_batch();
  // The next record of slot `thread`'s range, or an invalid view at its end.
  bam_record next_record(unsigned thread);
  // Appends the lines raised in the last parallel region to the log
  // (calling thread).
  void flush_slot_messages();
  // The log the reader appends to.
  call_log& log() { return *log_; }

  // Bytes of the compressed file consumed so far (decompressed or handed to
  // a pass); with file_size, how far a read has come.
  uint64_t compressed_position() const {
    return source ? source->bytes_done() : stream.blocks.position();
  }
  // The bytes a complete read consumes: the file's size, the bytes of the
  // ranges' blocks, or what the record source says.
  uint64_t total_bytes() const {
    return source ? source->total_bytes() : stream.blocks.total();
  }

  // Compressed bytes one pass takes, and decompressed bytes a fill asks for.
  uint64_t pass_bytes() const { return uint64_t(threads) * pass_quantum; }
  uint64_t fill_bytes() const { return uint64_t(fill_passes) * pass_bytes(); }

 private:
  // Set by open: the slots of every batch (at most the OpenMP maximum).
  uint32_t threads = 1;
  uint64_t file_size = 0;
  // The reference list of the header, in header order.
  uint32_t n_ref = 0;
  std::vector<std::string> ref_names;
  std::vector<uint32_t> ref_lengths;
  // After each fill: where each slot's next record starts and where its
  // range ends, as offsets in the decompressed buffer.
  thread_offsets slot_cursor;
  std::vector<uint64_t> slot_end;
  // 0; -1 once a fill has failed.
  int32_t status = 0;
  // What the header breaks of the format's rules although it reads
  // (lengths of 2^31 or more, repeated names), filled by readHeader. The
  // caller decides whether to warn or to refuse.
  std::vector<header_finding> header_findings;
  // Records seen by scan_records since the open whose refID names no
  // reference of the header (refID below -1, or n_ref and above).
  uint64_t records_outside_header = 0;
  // Records since the open that lie on a reference but start at or past its
  // length, or (mapped ones) end past it; counted by next_record, summed by
  // flush_slot_messages.
  uint64_t records_beyond_reference = 0;

  bool opened_decoded_kind = false;

  call_log own_log_;
  call_log* log_;
  void say(const std::string& text) { log_->write(text); }

  std::string file_path;
  char* header_magic = nullptr;
  bool header_complete = false;  // readHeader has read every field
  uint32_t l_text = 0;
  char* header_text = nullptr;
  // The inflated bytes (or a record source's records) at the front of
  // stream.dec_buf, taken from stream.dec_pos on.
  bgzf_stream stream;
  // Lines that next_record and the views of slot t raised during a parallel
  // region; flush_slot_messages writes them, in slot order, on the calling
  // thread once the region has ended.
  std::vector<std::string> slot_messages;
  std::string stray_messages;
  // The line about the damaged record that ended slot t's range, if any
  // (check_record found it), and whether one has been written. A damaged
  // record fails the next fill.
  std::vector<std::string> slot_damage;
  std::vector<char> damaged_slot;
  bool damage_reported = false;
  // Records of slot t in the last region that lie beyond their reference.
  thread_offsets beyond_reference;

  // Parses the header from the decompressed stream (called by open).
  int readHeader();
  // Adds about `target` bytes of records behind the kept ones: inflated
  // blocks, or a record source's records.
  uint64_t decompress(uint64_t target);

  // Every record start of the fill, and for each slot the index in
  // record_starts of its next record.
  std::vector<uint64_t> record_starts;
  thread_offsets read_index;
  // The stretches of record starts of the fill whose records the inflating
  // walk checked, and for each slot the first stretch not behind it.
  std::vector<checked_starts> checked_records;
  thread_offsets checked_index;
  uint64_t checked_beyond = 0;

  bool looks_like_bam_start();
  bool header_bytes_available(uint64_t n);
  bool read_header_bytes(char* destination, uint64_t n);
  bool read_header_u32(uint32_t& value);
  uint64_t block_offset_of(uint64_t out) const { return stream.block_offset_of(out); }
  int split_records();
  int start_batch(bool pipelined);
  void prepare_slot_lines(size_t slots);
  // For each slot, the index in record_starts after its last record and the
  // number of checked stretches it may look at: what was split when it was
  // given out.
  thread_offsets slot_stop;
  thread_offsets checked_stop;
  // The next slot take_slot gives out, and how many slots are split.
  std::atomic<uint32_t> next_slot{0};
  std::atomic<uint32_t> slots_ready{0};

  // A pass whose records are split while it inflates: the runs finished,
  // the chains stitched so far, and the slots closed so far, guarded by
  // `lock` (slots_ready is stored under it too, so a waiting take_slot
  // cannot miss it).
  struct pipelined_pass {
    bool pending = false;
    std::atomic<uint32_t> next_run{0};
    uint32_t runs = 0;
    std::vector<char> run_done;
    uint32_t stitched = 0;      // chains taken, in order
    bool failed = false;
    record_stitch stitch;
    uint64_t share = 0;         // bytes per slot
    uint64_t boundary = 0;      // where the open slot's share ends
    uint64_t from = 0;          // index of the open slot's first record
    uint32_t open_slot = 0;
    uint64_t records_end = 0;   // end of the last whole record, once all are split
    uint64_t data_end = 0;      // end of the pass's bytes in the buffer
    std::mutex lock;
    std::condition_variable slot_closed;
    // The next pass, inflated ahead: 0 while this pass still inflates, 1
    // when laid out (its runs dealt out by ahead_next), 2 when there is
    // none; which of its runs are done.
    std::atomic<int> ahead_state{0};
    std::atomic<uint32_t> ahead_next{0};
    uint32_t ahead_runs = 0;
    std::vector<char> ahead_done;
    std::condition_variable ahead_decided;
    // A pass taken on with every run done: the first thread of the region
    // lays out the next one (read_ahead), off the calling thread.
    std::atomic<bool> layout_wanted{false};
  } pipeline;
  // Whether a pass laid out ahead waits for the next batch, and which of its
  // runs are done.
  bool ahead_waiting = false;
  std::vector<char> carried_done;
  bool carried_failed = false;
  bool start_pipelined_pass(uint64_t target, uint64_t extent, uint64_t& produced);
  void run_finished(uint32_t run, bool ok);
  bool stitch_finished_runs();
  void read_ahead();
  void decide_ahead(int state);
  bool close_slots(uint64_t readable, bool last);
  void close_slot(uint32_t slot, uint64_t end, uint64_t next_index);

  // Reading ranges: the ranges merged (sorted, disjoint), the next one to
  // hand records of, and whether dec_pos already lies inside it.
  std::vector<virtual_range> ranges;
  size_t next_range = 0;
  bool range_started = false;
  int start_ranges(const std::vector<virtual_range>& wanted);
  void seek_range_record();
  bool locate_in_buffer(uint64_t block, uint32_t within, uint64_t& at) const;
  bool starts_past_last_region(const virtual_range& r, uint32_t span) const;
  int walk_range_records(uint64_t& walk_end);

  // A decoder's records instead of BGZF blocks (open(source, ...)).
  std::unique_ptr<record_source> source;
  std::vector<char> source_records;
  bool source_finished = false;
  bool source_failed = false;
  uint64_t take_source_records(uint64_t target);
};
