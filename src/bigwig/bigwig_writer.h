// A bigWig file written from intervals in position order: header and
// chromosome tree, bedGraph and fixed-step sections compressed into zlib
// data blocks, the R-tree index over the blocks, zoom levels built from the
// coverage runs the caller holds, and the total summary.
//
// Contract:
// - One writer writes one file. The thread that created it drives it, in
//   this order: open() once; prepare_zoom() if wanted; then
//   add_intervals(), append_intervals() and add_fixed_steps() for each
//   chromosome's items in position order; then finish() once. Any call after a failed one fails again without writing.
// - A writer left without a successful finish() (a failure, a stop, an
//   exception) closes its stream without completing the file; the caller's
//   output_file then removes the temporary.
// - In parallel mode with more than one thread, the writer keeps a team of
//   settings.threads - 1 threads of its own (std::threads, from the first
//   full section until finish() or its end) that compress data blocks, and
//   fill the zoom levels after prepare_zoom(), while the driving thread makes
//   the next sections; the driving thread alone writes the file. Zoom blocks
//   are compressed in OpenMP teams of settings.threads threads, opened inside
//   finish(); call the writer from outside any parallel region of the caller
//   (inside one, those regions have one thread each: same bytes). The writer
//   shares nothing with other writers: several may be driven from several
//   threads at once, their teams adding up to the threads of all of them.
// - settings.should_stop is asked on the driving thread, between the long
//   steps of finish(); when it says stop, finish() fails with
//   bigwig_errc::stopped.
// - The bytes of a file depend only on its items, the runs given to
//   finish(), the compression level and the zoom level count: not on the thread
//   count or on the parallel mode.
// Nothing here throws; errors come back as bigwig_error.
#pragma once
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bigwig/bigwig.h"
#include "call/call_log.h"

struct bigwig_writer_settings {
  unsigned threads = 1;
  // Sections compressed by the other threads of the team while intervals
  // keep coming; with one thread the mode only holds every section back.
  bool parallel = true;
  int compress_level = -1;  // 1 to 9; anything else: 6, zlib's default
  uint32_t zoom_levels = 10;
  bool verbose = false;  // a timing line about the zoom levels among the messages
  std::function<bool()> should_stop;  // may be empty
  // Where the writer's lines go once its handle is closed (a failure, the
  // end of finish(), its destruction), each once and in order: timing lines
  // as messages, the others as diagnostics. Null: only messages() has them.
  // Must outlive the writer.
  call_log* log = nullptr;
};

enum class bigwig_errc {
  none,
  out_of_memory,    // the handle could not be made
  header,           // the header could not be set up in memory
  chromosome_list,  // the chromosome list could not be made
  header_write,     // writing the header or the chromosome tree failed
  intervals,        // an item was refused or its block not written
  finish,           // completing, flushing or closing the file failed
  stopped,          // should_stop asked the writer to stop
  sequence,         // a call out of the contract's order
};

struct bigwig_error {
  bigwig_errc code = bigwig_errc::none;
  int step = 0;      // the writer step's own status code, for diagnostics
  std::string what;  // one line: what failed ("writing the header failed (No space left on device)", ...)
};

class bigwig_writer {
 public:
  explicit bigwig_writer(bigwig_writer_settings settings);
  ~bigwig_writer();
  bigwig_writer(const bigwig_writer&) = delete;
  bigwig_writer& operator=(const bigwig_writer&) = delete;

  // Takes `stream` (open for reading and writing, at offset 0; closed by
  // the writer in any case) and writes the header and the chromosome tree
  // of `names` and `lengths`.
  bool open(FILE* stream, const std::vector<std::string>& names,
            const std::vector<uint32_t>& lengths);
  // Optional, between open() and the first item: the runs that finish()
  // will be given, so that the writer's threads fill the zoom levels while
  // the items are written (with more than one thread in parallel mode;
  // otherwise, or when the items turn out not to be one per run of positive
  // value, the levels are made in finish() as without this call). The
  // arrays of `runs` must stay valid until finish() or the writer's end.
  bool prepare_zoom(const zoom_runs& runs);
  // Optional, for a caller without every run at the start: once some items
  // are written, zoom_so_far(runs, c) fills the zoom levels with the runs of
  // chromosome c, called for c = 0, 1, ... once each chromosome is written,
  // on levels guessed from the items so far (finish() keeps them when the
  // whole file's items choose the same levels, and makes them anew
  // otherwise: the same bytes either way). The arrays of `runs` need to hold
  // chromosomes 0 to c, during the call. False when it stopped or the
  // levels are left to finish().
  bool zoom_so_far(const zoom_runs& runs, uint32_t chrom);
  // Hands what the stream buffers to the file (the blocks written so far);
  // false when that fails (the next call that writes fails too).
  bool flush();
  // bedGraph items of chromosome `chrom` (a name of the list): the first
  // call for a chromosome opens its section, append_intervals() goes on.
  bool add_intervals(const char* chrom, const uint32_t* start, const uint32_t* end,
                     const float* values, uint32_t n);
  bool append_intervals(const uint32_t* start, const uint32_t* end, const float* values,
                        uint32_t n);
  // One fixed-step section: values at start + k x step, `span` bases each.
  bool add_fixed_steps(const char* chrom, uint32_t start, uint32_t span, uint32_t step,
                       const float* values, uint32_t n);
  // Writes the rest of the file (index, zoom levels from `runs`, summary),
  // flushes and closes it. Without runs (runs.given() false) the file gets
  // no zoom levels. The arrays of `runs` are read during the call only.
  bool finish(const zoom_runs& runs);

  const bigwig_error& error() const { return error_; }
  // The writer's diagnostic lines so far (failures, timing), oldest first.
  const std::vector<std::string>& messages() const;
  // The handle inside, for tests that look at a file being written; NULL
  // before open() and after finish().
  bigwig_file* handle() const { return fp_; }

 private:
  bool fail(bigwig_errc code, int step, const char* what);
  // fail() for a step that writes, with the system's error text added.
  bool fail_writing(bigwig_errc code, int step, const char* what);
  int write_error() const;
  bool add(const std::function<int()>& step);
  void close_handle();
  void forward_messages();

  bigwig_writer_settings settings_;
  bigwig_file* fp_ = nullptr;
  bool stop_said_ = false;
  bool finished_ = false;
  bool zoom_dropped_ = false;  // zoom_so_far() leaves the levels to finish()
  uint32_t zoom_filled_ = 0;    // chromosomes zoom_so_far() filled
  bigwig_error error_;
  std::vector<std::string> messages_;  // kept once the handle is gone
  size_t forwarded_ = 0;               // messages handed to settings_.log
};
