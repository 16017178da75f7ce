// The export of coverage runs to bigWig: one writer per track on a
// temporary file that replaces the target only once complete. Where the
// values are known before the pass ends (no bins, no counts per million),
// the writers work beside the pass (overlapped_export.h); otherwise the
// whole file's runs come first, then the writers, several tracks side by
// side, each with its share of the call's threads.
#include "coverage/bigwig_export.h"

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

#include "coverage/bigwig_track_file.h"
#include "coverage/coverage_engine.h"
#include "coverage/overlapped_export.h"
#include "coverage/track_values.h"
#include "outputs/output_file.h"

namespace {

using steady = std::chrono::steady_clock;

// How often the calling thread asks whether to stop while tracks are being
// written side by side.
constexpr auto STOP_POLL = std::chrono::milliseconds(20);

double seconds_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Writes one track to `out_path` on a temporary file, from runs all in
// hand; the finished temporary is left in out.file for the caller to commit
// (or to drop, which removes it).
void write_track_file(const std::string& out_path, const track_values& track,
                      const bigwig_export_options& options, unsigned threads,
                      const stop_check_fn& stop, track_outcome& out) {
  track_file file(out_path, options, threads, stop, out);
  const coverage_runs& runs = *track.depths;
  // The zoom levels are filled from the runs while the intervals are made.
  if (!file.open(runs.names, runs.lengths) || !file.prepare_zoom(track)) return;
  for (size_t r = 0; r < runs.names.size(); ++r)
    if (!file.write_reference(track, r)) return;
  file.finish(track);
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


// The factor of a scaling known before the pass (anything but counts per
// million, which needs the pass's count).
bool factor_known_before_pass(const track_scaling& scaling) {
  return scaling.mode != track_scaling::kind::cpm;
}

// The whole file's runs first, then the writers.
bool write_after_pass(const scan_request& request, const bigwig_export_options& options,
                      const std::vector<std::string>& out_paths, unsigned threads,
                      call_status& status, std::vector<track_outcome>& outcomes, double& factor,
                      uint64_t& counted, double& pass_seconds) {
  const steady::time_point t0 = steady::now();
  std::vector<coverage_runs> tracks;
  coverage_options coverage = options.coverage;
  coverage.tracks.resize(out_paths.size(), strand_track::both);
  coverage.handoff = nullptr;
  if (!compute_coverage_tracks(request, coverage, status, tracks, true)) return false;
  pass_seconds = seconds_between(t0, steady::now());
  factor = scaling_factor(options.scaling, tracks[0].counted, status);
  counted = tracks[0].counted;
  if (tracks.size() == 1) {
    write_track(tracks[0], out_paths[0], options, factor, threads, request.should_stop,
                outcomes[0]);
  } else {
    write_tracks_side_by_side(tracks, out_paths, options, factor, threads, request.should_stop,
                              outcomes);
  }
  return true;
}

// The writers beside the pass where they can be: false when the call
// failed. A file whose records went back to a reference already written is
// exported again after a second pass, with that pass's warnings (the first
// one's) left out.
bool write_tracks(const scan_request& request, const bigwig_export_options& options,
                  const std::vector<std::string>& out_paths, unsigned threads,
                  call_status& status, std::vector<track_outcome>& outcomes, double& factor,
                  uint64_t& counted, double& pass_seconds) {
  if (options.beside_pass && options.bin_size <= 1 && factor_known_before_pass(options.scaling)) {
    factor = scaling_factor(options.scaling, 0, status);
    switch (export_beside_pass(request, options, out_paths, applied_factor(factor), threads,
                               status, outcomes, counted, pass_seconds)) {
      case overlapped_result::written: return true;
      case overlapped_result::failed: return false;
      case overlapped_result::redo: break;
    }
    call_status again;
    outcomes = std::vector<track_outcome>(out_paths.size());
    const bool ok = write_after_pass(request, options, out_paths, threads, again, outcomes,
                                     factor, counted, pass_seconds);
    for (const log_line& line : again.log.lines())
      if (line.level != log_level::warning) status.log.add(line.level, line.text);
    if (!ok) {
      status.interrupted = again.interrupted;
      status.fail_on(again.failure_path, again.failure);
    }
    return ok;
  }
  return write_after_pass(request, options, out_paths, threads, status, outcomes, factor, counted,
                          pass_seconds);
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
  std::vector<track_outcome> outcomes(out_paths.size());
  double factor = 1, pass_seconds = 0;
  uint64_t counted = 0;
  if (!write_tracks(request, options, out_paths, threads, status, outcomes, factor, counted,
                    pass_seconds))
    return false;
  if (result) *result = {factor, counted};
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
                  pass_seconds, writing, finishing, seconds_between(t0, t4));
    status.log.add(log_level::message, line);
  }
  return true;
}
