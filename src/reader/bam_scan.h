// The part every BAM engine shares: the request it is given (path, thread
// count, record filter, batch hook, profile switch), opening the file with
// the two fixed failures, the batch loop over the slots, and the final
// clear. An engine holds only its own per-slot state, per-record work,
// merge and result.
//
// Contract: an engine makes one bam_scan per call with the call's request
// and status, then open(), then run() once; all three on the calling
// thread (run opens the parallel regions and calls on_record inside them,
// everything else on the calling thread). The reader and any record source
// append their lines to status.log; failures fail the status with the fixed
// messages named below and are never thrown.
#pragma once
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "reader/batches/bam_reader.h"
#include "call/call_status.h"
#include "reader/header/file_kind.h"
#include "reader/records/record_filter.h"
#include "reader/batches/record_scan.h"
#include "reader/sources/record_source.h"
#include "reader/header/reference_list.h"
#include "reader/blocks/virtual_range.h"
#include "regions/record_part.h"

// Called on the calling thread once before the first batch and after every
// batch, with the compressed bytes read so far and the bytes a complete
// read takes (the file's size when it reads the whole file);
// returning false stops the call (a user interrupt). Drives progress display
// and interrupt checks in the R layer.
using batch_hook = std::function<bool(uint64_t bytes_done, uint64_t file_size)>;

// The header's findings as warnings, but for the rules in `refused`.
inline void warn_of_header_findings(const bam_reader& reader, call_status& status,
                                    std::vector<header_finding::rule> refused = {}) {
  for (const header_finding& finding : reader.findings())
    if (std::find(refused.begin(), refused.end(), finding.broken) == refused.end())
      status.warn(finding.message);
}

// One warning for the records of the scan so far whose refID names no
// reference of the header. Call before close, which resets the count.
inline void warn_records_outside_header(const bam_reader& reader, call_status& status) {
  if (reader.outside_header_records())
    status.warn(records_outside_header_warning(reader.outside_header_records(),
                                               reader.reference_names().size()));
}

// One warning for the records of the scan so far that lie beyond the end of
// their reference as the header gives it. Call before close.
inline void warn_records_beyond_reference(const bam_reader& reader, call_status& status) {
  if (reader.beyond_reference_records())
    status.warn(records_beyond_reference_warning(reader.beyond_reference_records()));
}

// Called on the calling thread, outside parallel regions, between the steps
// of long work done after (or besides) the batch loop: sorting runs,
// writing a file. True asks the call to stop (a user interrupt). Cheap
// enough to call every few milliseconds.
using stop_check = std::function<bool()>;

struct scan_request {
  std::string path;
  // The call's thread count, already effective: whoever builds the request
  // applies the thread rule (call/thread_rule.h) once, and every part of
  // the call takes this count as it stands.
  int n_threads = 1;
  record_filter filter{0, 0, 0};
  batch_hook after_batch;  // may be empty
  stop_check should_stop;  // may be empty
  // Applied to the reader before it opens the file, when set: the tests
  // shrink its buffers so that a small file makes many batches.
  std::function<void(bam_reader&)> reader_setup;
  // Virtual-offset ranges of a BAM index: only their blocks are read and
  // only the records that start in them reach the engine, each once, in
  // file order. Empty: the whole file. Ignored when open_source is set (a
  // decoder reads regions its own way).
  std::vector<virtual_range> ranges;
  // The parts of a record the engine reads (record_fields in
  // record_source.h); a decoder may leave the others out.
  unsigned fields = record_fields::all;
  // When set, the records come from this decoder instead of the BGZF
  // blocks of `path`.
  source_maker open_source;
  // When set (and open_source is not), the decoder for a file that the
  // open finds to be CRAM or SAM; every other file is read as BAM.
  source_maker decoded_source;
  // The call's profile switch: its timing lines (and the index plan's
  // choice) go to the status's log as profile lines.
  bool profile = false;
  // At most this many threads read the records (0: no limit). The index
  // plan lowers it for a read of a few blocks (see use_read_plan); the
  // rest of the call keeps n_threads.
  unsigned max_scan_threads = 0;
  // One part of a split call: only the records it owns reach the engine.
  // Null: every record.
  const record_part* part = nullptr;
  // How a remote `path` is read (stall limit, retries, the version
  // checked before the call).
  remote_settings remote;
};

// True, with the status failed as "interrupted", when the request's stop
// check asks the call to stop.
inline bool stop_requested(const scan_request& request, call_status& status) {
  if (!request.should_stop || !request.should_stop()) return false;
  status.interrupted = true;
  status.fail("interrupted");
  return true;
}

// The threads that read the records of `request`: its count, at least 1,
// at most max_scan_threads when that is set.
inline unsigned scan_threads(const scan_request& request) {
  unsigned threads = request.n_threads < 1 ? 1u : unsigned(request.n_threads);
  if (request.max_scan_threads && threads > request.max_scan_threads)
    threads = request.max_scan_threads;
  return threads;
}

class bam_scan {
 public:
  // Every line of the call (the reader's, a record source's) goes to
  // status.log.
  bam_scan(const scan_request& request, call_status& status)
      : request_(request),
        fields_(request.fields),
        status_(status),
        threads_(scan_threads(request)),
        reader_(status.log) {}
  ~bam_scan() { reader_.close(); }
  bam_scan(const bam_scan&) = delete;
  bam_scan& operator=(const bam_scan&) = delete;

  // Opens the file and reads its header; false (with the status failed as
  // "Failed to open BAM file" or "Failed to read BAM header") on failure.
  // A CRAM or SAM file's failures name it so ("Failed to open CRAM file",
  // "CRAM decoding failed while ...", see message_for_file_kind).
  // A header without references opens (an unaligned file); the header's
  // findings (bam_reader::header_findings) become warnings of the status.
  // Findings of the rules in `refused` are left to the caller, which fails
  // the call on them (as the bigWig export does: coverage/bigwig_chromosomes.h).
  bool open(std::vector<header_finding::rule> refused = {}) {
    reader_.remote = request_.remote;
    if (request_.reader_setup) request_.reader_setup(reader_);
    bool from_decoder = bool(request_.open_source);
    if (!from_decoder) {
      // One open: the BAM reader's own look at the file's first bytes tells
      // a CRAM or SAM file, which then goes to the decoder.
      reader_.defer_decoded_kinds = bool(request_.decoded_source);
      if (reader_.open(request_.path, threads_, request_.ranges) != 0) {
        if (!reader_.is_decoded_kind()) {
          status_.fail("Failed to open BAM file");
          return false;
        }
        from_decoder = true;
      } else if (reader_.references(names_, lengths_) < 0) {
        status_.fail("Failed to read BAM header");
        return false;
      }
    }
    if (from_decoder) {
      // Failures of a decoded file speak of what it is.
      file_kind_ = file_kind_name(sniff_path(request_.path));
      const source_maker& make = request_.open_source ? request_.open_source
                                                      : request_.decoded_source;
      if (reader_.open(make(request_.path, threads_, fields_, status_), threads_) != 0) {
        status_.fail(message_for_file_kind("Failed to open BAM file", file_kind_));
        return false;
      }
      reader_.references(names_, lengths_);
    }
    warn_of_header_findings(reader_, status_, refused);
    return true;
  }

  // The parts of the records the engine reads (record_fields), narrowing
  // the request's: a record source may decode only those. Before open().
  void set_fields(unsigned fields) { fields_ = request_.fields & fields; }

  // The alignment reader says which of its records lie beyond their
  // reference in a warning of its own, so it turns this one off.
  void set_warn_beyond_reference(bool warn) { warn_beyond_reference_ = warn; }

  unsigned threads() const { return threads_; }
  const record_filter& filter() const { return request_.filter; }
  const std::vector<std::string>& ref_names() const { return names_; }
  const std::vector<uint32_t>& ref_lengths() const { return lengths_; }
  bam_reader& reader() { return reader_; }

  // Runs on_record(slot, view) on every record of the file (slots dealt out
  // to the threads, see scan_records) and merge() on the calling thread after
  // each batch, then releases the reader's buffers. Records whose refID is
  // outside the header get one warning in the status, and so do records
  // beyond the end of their reference (after a complete scan). On a failed fill the
  // status fails with `failure_message`; on an interrupt with "interrupted".
  template <class OnRecord, class Merge>
  bool run(const std::string& failure_message, OnRecord&& on_record, Merge&& merge) {
    return run(failure_message, [] {}, on_record, merge);
  }

  // The same with prepare() run on the calling thread after each fill,
  // before the parallel region. A merge() that returns bool may end the
  // call: false stops the loop, and the engine has failed the status.
  template <class Prepare, class OnRecord, class Merge>
  bool run(const std::string& failure_message, Prepare&& prepare, OnRecord&& on_record,
           Merge&& merge) {
    if (!request_.part) return run_all(failure_message, prepare, on_record, merge);
    const record_part& part = *request_.part;
    return run_all(failure_message, prepare, [&](unsigned slot, bam_record& view) {
      if (part.owns(*view.core)) on_record(slot, view);
    }, merge);
  }

 private:
  template <class Prepare, class OnRecord, class Merge>
  bool run_all(const std::string& failure_message, Prepare&& prepare, OnRecord&& on_record,
               Merge&& merge) {
    auto hook_allows = [&] {
      return !request_.after_batch ||
             request_.after_batch(reader_.compressed_position(), reader_.total_bytes());
    };
    bool stopped = !hook_allows();
    bool merge_failed = false;
    scan_result result = scan_result::stopped;
    if (!stopped) {
      result = scan_records(reader_, prepare, on_record, [&] {
        if constexpr (std::is_same_v<decltype(merge()), bool>) {
          if (!merge()) {
            merge_failed = true;
            return false;
          }
        } else {
          merge();
        }
        if (hook_allows()) return true;
        stopped = true;
        return false;
      });
    }
    // A finished read has done all its bytes, though the single-thread walk
    // stops before the end-of-file block: the bar ends at the whole.
    if (result == scan_result::finished && request_.after_batch &&
        !request_.after_batch(reader_.total_bytes(), reader_.total_bytes()))
      stopped = true;
    warn_records_outside_header(reader_, status_);
    if (warn_beyond_reference_ && result == scan_result::finished)
      warn_records_beyond_reference(reader_, status_);
    reader_.close();
    if (merge_failed) return false;
    if (stopped) {
      status_.interrupted = true;
      status_.fail("interrupted");
      return false;
    }
    if (result == scan_result::fill_failed) {
      status_.fail(message_for_file_kind(failure_message, file_kind_));
      return false;
    }
    return true;
  }

  const scan_request& request_;
  unsigned fields_;
  call_status& status_;
  unsigned threads_;
  bool warn_beyond_reference_ = true;
  std::string file_kind_ = "BAM";  // or "CRAM", "SAM": the file's word in failures
  bam_reader reader_;
  std::vector<std::string> names_;
  std::vector<uint32_t> lengths_;
};
