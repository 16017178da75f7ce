// The export of coverage runs to bigWig: the whole file's runs first, then
// one writer per track on a temporary file that replaces the target only
// once complete. Several tracks are written side by side, each writer with
// its share of the call's threads.
#include "coverage/bigwig_export.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bigwig/bigwig_writer.h"
#include "coverage/binned_sections.h"
#include "coverage/coverage_engine.h"
#include "outputs/output_file.h"
#include "coverage/track_values.h"

namespace {

using steady = std::chrono::steady_clock;
using stop_check_fn = std::function<bool()>;

constexpr size_t BATCH_INTERVALS = 1u << 16;
// How often the calling thread asks whether to stop while tracks are being
// written side by side.
constexpr auto STOP_POLL = std::chrono::milliseconds(20);

double seconds_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int non_negative(int value) { return value < 0 ? 0 : value; }

bool asked_to_stop(const stop_check_fn& stop) { return stop && stop(); }

// A stream on the file output_file opened: its temporary through a
// descriptor of its own (the writer closes it; output_file keeps its own to
// sync), or the device written in place.
FILE* open_stream(const output_file& file) {
  if (file.fd() < 0) return std::fopen(file.write_path().c_str(), "w+b");
  const int fd = fcntl(file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  FILE* stream = fdopen(fd, "w+b");
  if (!stream) close(fd);
  return stream;
}

// Intervals on their way to the writer, in batches of at most 2^16 that the
// buffers, sized once, hold without reallocating. Between batches the call
// may be stopped.
class interval_batch {
 public:
  interval_batch(bigwig_writer& out, const stop_check_fn& stop)
      : out_(out), stop_(stop), starts_(BATCH_INTERVALS), ends_(BATCH_INTERVALS),
        values_(BATCH_INTERVALS) {}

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
  // add_intervals opens the reference's section, append_intervals goes on.
  bool write() {
    const uint32_t n = static_cast<uint32_t>(n_);
    const bool ok = first_ ? out_.add_intervals(name_, starts_.data(), ends_.data(),
                                                values_.data(), n)
                           : out_.append_intervals(starts_.data(), ends_.data(),
                                                   values_.data(), n);
    first_ = false;
    n_ = 0;
    if (!ok) return false;
    if (asked_to_stop(stop_)) {
      stopped_ = true;
      return false;
    }
    return true;
  }

  bigwig_writer& out_;
  const stop_check_fn& stop_;
  bool stopped_ = false;
  const char* name_ = nullptr;
  bool first_ = true;
  size_t n_ = 0;
  std::vector<uint32_t> starts_, ends_;
  std::vector<float> values_;
};

// One interval per run of positive depth, times `scale` (exact for a scale
// of 1); runs of depth 0 are gaps, unless `zeros` writes them too.
bool write_runs(interval_batch& batch, const char* name, const std::vector<int32_t>& values,
                const std::vector<int32_t>& lengths, double scale, bool zeros) {
  batch.begin_reference(name);
  uint32_t pos = 0;
  for (size_t j = 0; j < values.size(); ++j) {
    const uint32_t next = pos + static_cast<uint32_t>(lengths[j]);
    const bool written = values[j] >= 1 || (zeros && next > pos);
    if (written && !batch.add(pos, next, static_cast<float>(double(values[j]) * scale)))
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
  bool zeros = false;  // runs of value 0 written too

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
int write_all_runs(bigwig_writer& out, const track_values& track, const stop_check_fn& stop) {
  const coverage_runs& runs = *track.depths;
  interval_batch batch(out, stop);
  bool ok = true;
  for (size_t r = 0; ok && r < runs.names.size(); ++r) {
    if (track.n_runs(r) == 0) continue;
    const char* name = runs.names[r].c_str();
    if (!track.real) {
      ok = write_runs(batch, name, runs.values[r], runs.run_lengths[r], track.scale,
                      track.zeros);
    } else {
      ok = write_binned_reference(out, name, track.bin_size, track.real->values[r],
                                  track.real->lengths[r], track.zeros);
      if (ok && asked_to_stop(stop)) return 2;
    }
  }
  return ok ? 0 : batch.stopped() ? 2 : 1;
}

// The tables of the runs the zoom levels are built from, pointing into
// `track`.
struct run_tables {
  std::vector<const int32_t*> values;
  std::vector<const float*> real_values;
  std::vector<const int32_t*> lengths;
  std::vector<int32_t> counts;

  zoom_runs of(const track_values& track) {
    const size_t n = track.n_refs();
    values.assign(n, nullptr);
    real_values.assign(n, nullptr);
    lengths.resize(n);
    counts.resize(n);
    for (size_t r = 0; r < n; ++r) {
      if (track.real) {
        real_values[r] = track.real->values[r].data();
      } else {
        values[r] = track.depths->values[r].data();
      }
      lengths[r] = track.lengths(r).data();
      counts[r] = static_cast<int32_t>(track.n_runs(r));
    }
    zoom_runs runs;
    if (track.real) {
      runs.real_values = real_values.data();
    } else {
      runs.values = values.data();
      runs.scale = track.scale;
    }
    runs.lengths = lengths.data();
    runs.counts = counts.data();
    runs.zeros = track.zeros;
    return runs;
  }
};

// What writing one track gave: its own status (its diagnostics and timing
// lines merged into the call's log in track order) and the time of its
// stages.
struct track_outcome {
  bool ok = false;
  call_status status;
  // The finished file, when the caller puts it in place (see commit_track).
  std::unique_ptr<output_file> file;
  double writing = 0;
  double finishing = 0;
};

void fail_track(track_outcome& out, const std::string& target, const std::string& what) {
  out.status.fail_on(target, "bigWig writer: " + what + " while writing '" + target + "'");
}

// The failure of an output that may not replace the file at its target.
void refuse_existing(track_outcome& out, const std::string& target) {
  out.status.fail_on(target, "bigWig file '" + target +
                                 "' already exists; use overwrite = TRUE to replace it");
}

void stop_track(track_outcome& out) {
  out.status.interrupted = true;
  out.status.fail("interrupted");
}

// Puts a finished track's file in place; false (the status failed) when
// that fails.
bool commit_track(const std::string& out_path, track_outcome& out) {
  std::unique_ptr<output_file> file = std::move(out.file);
  if (file->commit()) return true;
  out.ok = false;
  out.status.note(file->error());
  if (file->target_exists()) {
    refuse_existing(out, out_path);
  } else {
    fail_track(out, out_path, file->error());
  }
  return false;
}

// Writes one track to `out_path` on a temporary file; the finished
// temporary is left in out.file for the caller to commit (or to drop, which
// removes it).
void write_track_file(const std::string& out_path, const track_values& track,
                      const bigwig_export_options& options, unsigned threads,
                      const stop_check_fn& stop, track_outcome& out) {
  const coverage_runs& runs = *track.depths;
  out.file.reset(new output_file());
  output_file& file = *out.file;
  if (!file.open(out_path, options.overwrite)) {
    if (file.target_exists()) return refuse_existing(out, out_path);
    out.status.note(file.error());
    fail_track(out, out_path, "could not open '" + out_path + "' for writing");
    return;
  }
  FILE* stream = open_stream(file);
  if (!stream) {
    fail_track(out, out_path, "could not open '" + out_path + "' for writing");
    return;
  }
  bigwig_writer_settings settings;
  settings.threads = threads;
  settings.parallel = options.parallel_compress;
  settings.compress_level = options.compress_level;
  settings.zoom_levels = static_cast<uint32_t>(non_negative(options.zoom_levels));
  settings.verbose = options.verbose;
  settings.should_stop = stop;
  settings.log = &out.status.log;
  // Declared before the writer: a writer abandoned with its zoom levels
  // half made stops its threads, which read the tables, as it goes.
  run_tables tables;
  bigwig_writer writer(settings);
  // The stream is the writer's from here on, closed by it in any case.
  if (!writer.open(stream, runs.names, runs.lengths))
    return fail_track(out, out_path, writer.error().what);
  // The zoom levels are filled from the runs while the intervals are made.
  const zoom_runs zoom = tables.of(track);
  if (!writer.prepare_zoom(zoom)) return fail_track(out, out_path, writer.error().what);
  if (asked_to_stop(stop)) return stop_track(out);

  const steady::time_point t2 = steady::now();
  const int written = write_all_runs(writer, track, stop);
  if (written == 2) return stop_track(out);
  if (written != 0) return fail_track(out, out_path, writer.error().what);

  const steady::time_point t3 = steady::now();
  const bool finished = writer.finish(zoom);
  if (!finished && writer.error().code == bigwig_errc::stopped) return stop_track(out);
  if (!finished) return fail_track(out, out_path, writer.error().what);
  if (asked_to_stop(stop)) return stop_track(out);
  out.ok = true;
  out.writing = seconds_between(t2, t3);
  out.finishing = seconds_between(t3, steady::now());
}

// Track t's values: the depths times the factor, or its bins.
void write_track(coverage_runs& depths, const std::string& out_path,
                 const bigwig_export_options& options, double factor, unsigned threads,
                 const stop_check_fn& stop, track_outcome& out) {
  real_runs<float> real;
  track_values track{&depths, nullptr, options.bin_size, applied_factor(factor), options.zeros};
  // Without bins the depths are written as they are, times the factor.
  if (options.bin_size > 1) {
    make_real_runs(depths, options.bin_size, factor, threads, real);
    track.real = &real;
  }
  write_track_file(out_path, track, options, threads, stop, out);
  if (!out.ok) out.file.reset();  // removes the temporary now
  depths = coverage_runs();  // done with: release it while the others go on
}

// The tracks side by side, one thread each with its share of `threads`
// (at least one). The calling thread asks `stop` before, meanwhile and after
// and passes what it says on to the writers. The finished files are left in
// the outcomes for the caller to put in place, and dropped when the call
// was asked to stop: an interrupt leaves every target as it was.
void write_tracks_side_by_side(std::vector<coverage_runs>& tracks,
                               const std::vector<std::string>& out_paths,
                               const bigwig_export_options& options, double factor,
                               unsigned threads, const stop_check_fn& stop,
                               std::vector<track_outcome>& outcomes) {
  const size_t n = tracks.size();
  std::atomic<bool> stop_said{asked_to_stop(stop)};
  const stop_check_fn writers_stop = [&stop_said] { return stop_said.load(); };
  std::mutex mutex;
  std::condition_variable done_cv;
  size_t done = 0;
  std::vector<std::thread> workers;
  workers.reserve(n);
  for (size_t t = 0; t < n; ++t) {
    const unsigned share = std::max(1u, unsigned(threads / n + (t < threads % n ? 1 : 0)));
    workers.emplace_back([&, t, share] {
      write_track(tracks[t], out_paths[t], options, factor, share, writers_stop, outcomes[t]);
      std::lock_guard<std::mutex> lock(mutex);
      ++done;
      done_cv.notify_one();
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (done < n) {
      done_cv.wait_for(lock, STOP_POLL);
      if (done < n && !stop_said.load() && asked_to_stop(stop)) stop_said.store(true);
    }
  }
  for (std::thread& w : workers) w.join();
  if (!stop_said.load() && asked_to_stop(stop)) stop_said.store(true);
  for (size_t t = 0; t < n; ++t) {
    track_outcome& out = outcomes[t];
    if (!out.ok) continue;
    if (stop_said.load()) {
      out.ok = false;
      out.file.reset();
      stop_track(out);
    }
  }
}

// Puts every finished file in place, in track order, once the caller has
// seen the call's status (options.before_commit); nothing is put in place
// when a track failed.
void commit_tracks(const std::vector<std::string>& out_paths,
                   const bigwig_export_options& options, call_status& status,
                   std::vector<track_outcome>& outcomes) {
  for (const track_outcome& out : outcomes)
    if (!out.ok) return;
  if (options.before_commit) options.before_commit(status);
  for (size_t t = 0; t < outcomes.size(); ++t) commit_track(out_paths[t], outcomes[t]);
}

}  // namespace

bool export_coverage_bigwig(const scan_request& request, const bigwig_export_options& options,
                            call_status& status, bigwig_export_result* result) {
  std::vector<std::string> out_paths{options.out_path};
  out_paths.insert(out_paths.end(), options.more_out_paths.begin(), options.more_out_paths.end());
  const unsigned threads = request.n_threads < 1 ? 1u : unsigned(request.n_threads);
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
  const steady::time_point t1 = steady::now();

  std::vector<track_outcome> outcomes(tracks.size());
  if (tracks.size() == 1) {
    write_track(tracks[0], out_paths[0], options, factor, threads, request.should_stop,
                outcomes[0]);
  } else {
    write_tracks_side_by_side(tracks, out_paths, options, factor, threads, request.should_stop,
                              outcomes);
  }
  commit_tracks(out_paths, options, status, outcomes);

  double writing = 0, finishing = 0;
  bool ok = true;
  for (track_outcome& out : outcomes) {
    writing += out.writing;
    finishing += out.finishing;
    for (const log_line& line : out.status.log.lines())
      if (line.level == log_level::diagnostic || line.level == log_level::message)
        status.log.add(line.level, line.text);
    if (out.ok) continue;
    ok = false;
    // An interrupt stops every track; it is reported as such, not as the
    // failure of the track it happened to cut short.
    if (out.status.interrupted) status.interrupted = true;
  }
  if (!ok) {
    if (status.interrupted) {
      status.fail("interrupted");
    } else {
      for (const track_outcome& out : outcomes) {
        if (!out.ok) status.fail_on(out.status.failure_path, out.status.failure);
      }
    }
    return false;
  }

  const steady::time_point t4 = steady::now();
  if (options.verbose && result) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "[bam_coverage_bigwig] compute=%.1fs  write_intervals=%.1fs  "
                  "finalize/zoom=%.1fs  total=%.1fs",
                  seconds_between(t0, t1), writing, finishing, seconds_between(t0, t4));
    status.log.add(log_level::message, line);
  }
  return true;
}
