// The export of coverage runs to bigWig: the whole file's runs first, then
// the writer's fixed call sequence on a temporary file that replaces the
// target only once complete.
#include "coverage/bigwig_export.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bigwig/bigwig.h"
#include "bigwig/messages.h"
#include "coverage/binned_sections.h"
#include "coverage/coverage_engine.h"
#include "coverage/output_file.h"
#include "coverage/track_values.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr uint64_t WRITER_BUFFER_SIZE = 131072;
constexpr size_t BATCH_INTERVALS = 1u << 20;

double seconds_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int non_negative(int value) { return value < 0 ? 0 : value; }

// Fails the status for an output that may not replace the file at its target.
bool refuse_existing(const output_file& file, call_status& status) {
  status.fail_on(file.target(), "bigWig file '" + file.target() +
                                    "' already exists; use overwrite = TRUE to replace it");
  return false;
}

// The open bigWig handle on an output_file. Until commit() succeeds,
// leaving this object (by fail() or by any exception) closes the handle
// without finishing the file, resets the writer's process-wide state and
// removes the temporary, so an existing target is left as it was.
class bigwig_output {
 public:
  bigwig_output(bigwig_file* fp, output_file& file) : fp_(fp), file_(file) {}
  ~bigwig_output() {
    if (fp_) abandon();
  }
  bigwig_output(const bigwig_output&) = delete;
  bigwig_output& operator=(const bigwig_output&) = delete;

  bigwig_file* handle() const { return fp_; }

  // Abandons the file; returns false, for the caller to return.
  bool fail(call_status& status, const std::string& what) {
    abandon();
    const std::string& target = file_.target();
    status.fail_on(target, std::string("bigWig writer: ") + what + " while writing '" + target + "'");
    return false;
  }

  // Abandons the file of a call asked to stop; returns false.
  bool stop(call_status& status) {
    abandon();
    status.interrupted = true;
    status.fail("interrupted");
    return false;
  }

  // Abandons the file after a failed writer step, with the system's error
  // text when the step left one (errno, or the stream's own error).
  bool fail_with_cause(call_status& status, const std::string& what, int error_number) {
    if (error_number == 0 && fp_) error_number = stream_error(fp_);
    return fail(status, error_number ? what + " (" + std::strerror(error_number) + ")" : what);
  }

  // Closes the finished file and puts it in place.
  bool commit(call_status& status) {
    fp_->is_write = 0;
    bwClose(fp_);
    fp_ = nullptr;
    reset_writer();
    if (file_.commit()) return true;
    status.diagnostics.push_back(file_.error());
    if (file_.target_exists()) return refuse_existing(file_, status);
    return fail(status, file_.error());
  }

  // The error of a stream whose writes failed, found by flushing it again
  // (what is still buffered meets the same failure); 0 when none is seen.
  static int stream_error(bigwig_file* fp) {
    FILE* f = fp->url ? fp->url->x : nullptr;
    if (!f || fp->url->type != 0 || !std::ferror(f)) return 0;
    errno = 0;
    std::fflush(f);
    return errno;
  }

 private:
  static void reset_writer() {
    bwCleanup();
    bwsSetRuns(NULL, NULL, NULL);
    bwsBeginParallel(0);
  }

  void abandon() {
    if (fp_) {
      fp_->is_write = 0;  // close without finishing the file
      bwClose(fp_);
      fp_ = nullptr;
      reset_writer();
    }
    file_.abandon();
  }

  bigwig_file* fp_;
  output_file& file_;
};

// Fails the status for an output that may not replace the file at its target.
// The writer asks whether to stop through a plain function pointer; one
// export runs at a time, so the request it asks about is process-wide too.
const scan_request* stop_source = nullptr;
bool writer_stopped = false;

int writer_stop_check() {
  if (!stop_source || !stop_source->should_stop || !stop_source->should_stop()) return 0;
  writer_stopped = true;
  return 1;
}

// Points the writer's stop check at `request` while alive.
class writer_stop_scope {
 public:
  explicit writer_stop_scope(const scan_request& request) {
    stop_source = &request;
    writer_stopped = false;
    bwsStopCheck = writer_stop_check;
  }
  ~writer_stop_scope() {
    bwsStopCheck = nullptr;
    stop_source = nullptr;
  }
  writer_stop_scope(const writer_stop_scope&) = delete;
  writer_stop_scope& operator=(const writer_stop_scope&) = delete;
};

// Intervals on their way to the writer, in batches of at most 2^20 that the
// buffers, sized once, hold without reallocating. With parallel compression
// each batch is handed to the writer from the master thread of a region
// whose other threads compress the finished sections meanwhile (the writer
// makes them tasks); the region's end waits for the last of them. Between
// batches, outside any region, the call may be stopped.
class interval_batch {
 public:
  interval_batch(bigwig_file* fp, unsigned threads, bool parallel, const scan_request& request)
      : fp_(fp), threads_(threads), parallel_(parallel), request_(request),
        starts_(BATCH_INTERVALS), ends_(BATCH_INTERVALS), values_(BATCH_INTERVALS),
        names_(BATCH_INTERVALS) {}

  bool stopped() const { return stopped_; }

  void begin_reference(const char* name) {
    name_ = name;
    first_ = true;
  }

  bool add(uint32_t start, uint32_t end, float value) {
    starts_[n_] = start;
    ends_[n_] = end;
    values_[n_] = value;
    return ++n_ < BATCH_INTERVALS || write();
  }

  bool end_reference() { return n_ == 0 || write(); }

 private:
  // bwAddIntervals opens the reference's section, bwAppendIntervals goes on.
  bool write() {
    const uint32_t n = static_cast<uint32_t>(n_);
    if (first_) std::fill(names_.begin(), names_.begin() + n_, name_);
    const bool first = first_;
    int status = 0;
    auto hand_over = [&] {
      status = first ? bwAddIntervals(fp_, names_.data(), starts_.data(), ends_.data(),
                                      values_.data(), n)
                     : bwAppendIntervals(fp_, starts_.data(), ends_.data(), values_.data(), n);
    };
    if (parallel_ && threads_ > 1) {
#pragma omp parallel num_threads(threads_)
      {
#pragma omp master
        hand_over();
      }
    } else {
      hand_over();
    }
    first_ = false;
    n_ = 0;
    if (status != 0) return false;
    if (request_.should_stop && request_.should_stop()) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  bigwig_file* fp_;
  unsigned threads_;
  bool parallel_;
  const scan_request& request_;
  bool stopped_ = false;
  const char* name_ = nullptr;
  bool first_ = true;
  size_t n_ = 0;
  std::vector<uint32_t> starts_, ends_;
  std::vector<float> values_;
  std::vector<const char*> names_;
};

// One interval per run of positive depth, times `scale` (exact for a scale
// of 1); runs of depth 0 are gaps.
bool write_runs(interval_batch& batch, const char* name, const std::vector<int32_t>& values,
                const std::vector<int32_t>& lengths, double scale) {
  batch.begin_reference(name);
  uint32_t pos = 0;
  for (size_t j = 0; j < values.size(); ++j) {
    const uint32_t next = pos + static_cast<uint32_t>(lengths[j]);
    if (values[j] >= 1 && !batch.add(pos, next, static_cast<float>(double(values[j]) * scale)))
      return false;
    pos = next;
  }
  return batch.end_reference();
}

// The values of one file: the depths as computed, times `scale`, or the
// binned values (then `real` is set, scaled already).
struct track_values {
  const coverage_runs* depths = nullptr;
  const real_runs<float>* real = nullptr;
  uint32_t bin_size = 1;
  double scale = 1;

  size_t n_refs() const { return depths->names.size(); }
  size_t n_runs(size_t r) const {
    return real ? real->values[r].size() : depths->values[r].size();
  }
  const std::vector<int32_t>& lengths(size_t r) const {
    return real ? real->lengths[r] : depths->run_lengths[r];
  }
};

// All references in header order; 0, 1 when the writer failed, 2 when the
// call was asked to stop.
int write_all_runs(bigwig_file* fp, const std::vector<const char*>& names,
                   const track_values& track, unsigned threads, bool parallel,
                   const scan_request& request) {
  interval_batch batch(fp, threads, parallel, request);
  bool ok = true;
  for (size_t r = 0; ok && r < names.size(); ++r) {
    if (track.n_runs(r) == 0) continue;
    if (!track.real) {
      ok = write_runs(batch, names[r], track.depths->values[r], track.depths->run_lengths[r],
                      track.scale);
    } else {
      ok = write_binned_reference(fp, names[r], track.bin_size, track.real->values[r],
                                  track.real->lengths[r]);
      if (ok && request.should_stop && request.should_stop()) return 2;
    }
  }
  return ok ? 0 : batch.stopped() ? 2 : 1;
}

bool stream_flushed(bigwig_file* fp) {
  FILE* f = fp->url ? fp->url->x : nullptr;
  if (!f || fp->url->type != 0) return true;
  return std::fflush(f) == 0 && !std::ferror(f);
}

// Writes one track to `out_path`: the writer's fixed call sequence on a
// temporary file that replaces the target once complete. `t2` and `t3` get
// the times around the interval writing.
bool write_track_file(const std::string& out_path, const track_values& track,
                      const bigwig_export_options& options, const scan_request& request,
                      unsigned threads, call_status& status, steady::time_point& t2,
                      steady::time_point& t3) {
  const coverage_runs& runs = *track.depths;
  const int32_t n_refs = int32_t(track.n_refs());
  if (bwInit(WRITER_BUFFER_SIZE) != 0) {
    status.fail_on(out_path, "bigWig writer: setting up the writer failed");
    return false;
  }
  output_file file;
  if (!file.open(out_path, options.overwrite)) {
    bwCleanup();
    if (file.target_exists()) return refuse_existing(file, status);
    status.diagnostics.push_back(file.error());
    status.fail_on(out_path, "bigWig writer: could not open '" + out_path + "' for writing");
    return false;
  }
  bigwig_file* fp = bwOpen(file.write_path().c_str(), 0, "w+b");
  if (!fp || !file.holds(fp->url->x)) {
    if (fp) {
      fp->is_write = 0;
      bwClose(fp);
    }
    bwCleanup();
    status.fail_on(out_path, "bigWig writer: could not open '" + out_path + "' for writing");
    return false;
  }
  bigwig_output out(fp, file);
  if (stop_requested(request, status)) return false;

  std::vector<const char*> name_pointers(static_cast<size_t>(n_refs));
  for (int32_t r = 0; r < n_refs; ++r) name_pointers[r] = runs.names[r].c_str();
  if (bwCreateHdr(fp, static_cast<uint32_t>(non_negative(options.zoom_levels))) != 0)
    return out.fail(status, "making the header failed");
  fp->cl = bwCreateChromList(name_pointers.data(), runs.lengths.data(), n_refs);
  if (!fp->cl) return out.fail(status, "making the chromosome list failed");
  errno = 0;
  if (bwWriteHdr(fp) != 0) return out.fail_with_cause(status, "writing the header failed", errno);

  t2 = steady::now();
  // With one thread the parallel mode would only hold every section back
  // until the file is finished, in one long step; the bytes are the same.
  const bool parallel = options.parallel_compress && threads > 1;
  bwsBeginParallel(parallel ? 1 : 0);
  bwsThreads = static_cast<int>(threads);
  bwsVerbose = options.verbose ? 1 : 0;
  writer_stop_scope stop_scope(request);
  errno = 0;
  const int written = write_all_runs(fp, name_pointers, track, threads, parallel, request);
  if (written == 2) return out.stop(status);
  if (written != 0) return out.fail_with_cause(status, "writing intervals failed", errno);

  t3 = steady::now();
  // Zoom levels are built from the runs in memory, not read back.
  std::vector<const int32_t*> value_table(static_cast<size_t>(n_refs));
  std::vector<const float*> real_value_table(static_cast<size_t>(n_refs));
  std::vector<const int32_t*> length_table(static_cast<size_t>(n_refs));
  std::vector<int32_t> run_counts(static_cast<size_t>(n_refs));
  for (int32_t r = 0; r < n_refs; ++r) {
    if (track.real) {
      real_value_table[r] = track.real->values[r].data();
    } else {
      value_table[r] = runs.values[r].data();
    }
    length_table[r] = track.lengths(r).data();
    run_counts[r] = static_cast<int32_t>(track.n_runs(r));
  }
  if (track.real) {
    bwsSetRealRuns(real_value_table.data(), length_table.data(), run_counts.data());
  } else {
    bwsSetRuns(value_table.data(), length_table.data(), run_counts.data());
    bwsSetRunScale(track.scale);
  }
  errno = 0;
  const int finished = bwFinalize(fp);
  if (finished != 0 && writer_stopped) return out.stop(status);
  if (finished != 0) return out.fail_with_cause(status, "finishing the file failed", errno);
  errno = 0;
  if (!stream_flushed(fp))
    return out.fail_with_cause(status, "finishing the file failed", errno);
  if (writer_stop_check() != 0) return out.stop(status);
  return out.commit(status);
}

}  // namespace

bool export_coverage_bigwig(const scan_request& request, const bigwig_export_options& options,
                            call_status& status, bigwig_export_result* result) {
  bw_message_capture writer_lines(status.diagnostics);
  std::vector<std::string> out_paths{options.out_path};
  out_paths.insert(out_paths.end(), options.more_out_paths.begin(), options.more_out_paths.end());
  const unsigned threads = effective_threads(request.n_threads);
  bwCompressLevel =
      (options.compress_level >= 1 && options.compress_level <= 9) ? options.compress_level : -1;
  for (const std::string& out_path : out_paths) {
    if (same_file(request.path, out_path)) {
      status.fail_on(out_path, "bigWig writer: '" + out_path +
                               "' is the input BAM file; refusing to overwrite it");
      return false;
    }
  }
  const steady::time_point t0 = steady::now();

  std::vector<coverage_runs> tracks;
  coverage_options coverage = options.coverage;
  coverage.tracks.resize(out_paths.size(), strand_track::both);
  if (!compute_coverage_tracks(request, coverage, status, tracks, true)) return false;
  const double factor = scaling_factor(options.scaling, tracks[0].counted, status);
  if (result) *result = {factor, tracks[0].counted};
  // Without bins the depths are written as they are, times the factor.
  const bool as_depths = options.bin_size <= 1;
  const steady::time_point t1 = steady::now();

  double writing = 0, finishing = 0;
  for (size_t t = 0; t < tracks.size(); ++t) {
    real_runs<float> real;
    track_values track{&tracks[t], nullptr, options.bin_size, applied_factor(factor)};
    if (!as_depths) {
      make_real_runs(tracks[t], options.bin_size, factor, threads, real);
      track.real = &real;
    }
    steady::time_point t2 = steady::now(), t3 = t2;
    if (!write_track_file(out_paths[t], track, options, request, threads, status, t2, t3))
      return false;
    writing += seconds_between(t2, t3);
    finishing += seconds_between(t3, steady::now());
    tracks[t] = coverage_runs();  // done with: release it before the next file
  }

  const steady::time_point t4 = steady::now();
  if (options.verbose) {
    bw_message("[bam_coverage_bigwig] compute=%.1fs  write_intervals=%.1fs  finalize/zoom=%.1fs  "
               "total=%.1fs\n",
               seconds_between(t0, t1), writing, finishing, seconds_between(t0, t4));
  }
  return true;
}
