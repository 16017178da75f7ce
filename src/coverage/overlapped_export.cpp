// The export beside the pass: one thread per track takes the references in
// header order, as the pass hands them on or, for those it finishes at its
// end, as runs, and writes them through a track_file.
#include "coverage/overlapped_export.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

namespace {

// How often the calling thread asks whether to stop while it waits for the
// writers after the pass.
constexpr auto STOP_POLL = std::chrono::milliseconds(20);

// One track's writer and the references waiting for it: references 0 to
// given_ - 1 have been handed over, each as segments or as runs. With more
// than one thread a sorting stage of its own turns the segments into runs
// (references 0 to sorted_ - 1 are done) while the writer writes the ones
// before; with one thread the writer sorts each itself. The runs stay until
// the file is finished: the zoom levels are made from all of them.
class track_stream {
 public:
  track_stream(const std::string& out_path, const bigwig_export_options& options, double scale,
               unsigned threads, const stop_check_fn& stop, track_outcome& out)
      : out_path_(out_path), options_(options), scale_(scale), threads_(threads),
        two_stages_(threads > 1), stop_(stop), out_(out) {}
  ~track_stream() { abandon(); }
  track_stream(const track_stream&) = delete;
  track_stream& operator=(const track_stream&) = delete;

  // Starts the threads once, for the header's references; `done` is called
  // on the writer's when it ends.
  void start(const std::vector<std::string>& names, const std::vector<uint32_t>& lengths,
             std::function<void()> done) {
    if (writer_.joinable()) return;
    runs_.names = names;
    runs_.lengths = lengths;
    runs_.values.resize(names.size());
    runs_.run_lengths.resize(names.size());
    segments_.resize(names.size());
    as_runs_.assign(names.size(), 0);
    done_ = std::move(done);
    writer_ = std::thread(&track_stream::run, this);
    if (two_stages_) sorter_ = std::thread(&track_stream::sort_all, this);
  }

  // Reference r (the next one) as the pass left its segments.
  void take_segments(int32_t r, reference_segments_of_slots& segments) {
    std::lock_guard<std::mutex> lock(mutex_);
    segments_[r] = std::move(segments);
    given_ = size_t(r) + 1;
    ready_.notify_all();
  }

  // References `from` to the last, as the pass finished them: their runs
  // are moved out of `rest`.
  void take_rest(coverage_runs& rest, size_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t r = from; r < runs_.values.size(); ++r) {
      runs_.values[r] = std::move(rest.values[r]);
      runs_.run_lengths[r] = std::move(rest.run_lengths[r]);
      as_runs_[r] = 1;
    }
    given_ = runs_.values.size();
    ready_.notify_all();
  }

  // Ends the threads without completing the file.
  void abandon() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      abandoned_ = true;
      ready_.notify_all();
    }
    join();
  }

  void join() {
    if (writer_.joinable()) writer_.join();
    if (sorter_.joinable()) sorter_.join();
  }

 private:
  void run() {
    try {
      write_file();
    } catch (const std::bad_alloc&) {
      out_.ok = false;
      out_.status.fail("std::bad_alloc");
    }
    if (done_) done_();
  }

  void sort_all() {
    for (size_t r = 0; r < runs_.names.size(); ++r)
      if (!sort_next(r)) return;
  }

  // Reference r's runs made from its segments (or taken as they came);
  // false when the file is abandoned first or memory runs out.
  bool sort_next(size_t r) {
    reference_segments_of_slots segments;
    bool as_runs = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return given_ > r || abandoned_; });
      if (abandoned_) return false;
      segments = std::move(segments_[r]);
      as_runs = as_runs_[r];
    }
    bool made = true;
    try {
      if (!as_runs)
        runs_of_segments(segments, runs_.lengths[r], runs_.values[r], runs_.run_lengths[r],
                         threads_);
    } catch (const std::bad_alloc&) {
      made = false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (made) sorted_ = r + 1;
    sort_failed_ = !made;
    ready_.notify_all();
    return made;
  }

  // Waits for reference r's runs (makes them with one thread); false when
  // the file is abandoned first or memory ran out (the outcome says so).
  bool runs_ready(size_t r) {
    if (!two_stages_) {
      sort_next(r);
    } else {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [&] { return sorted_ > r || abandoned_ || sort_failed_; });
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (sort_failed_) out_.status.fail("std::bad_alloc");
    return sorted_ > r;
  }

  void write_file() {
    track_file file(out_path_, options_, threads_, stop_, out_);
    if (!file.open(runs_.names, runs_.lengths)) return;
    const track_values track{&runs_, nullptr, 1, scale_, options_.zeros};
    for (size_t r = 0; r < runs_.names.size(); ++r) {
      if (!runs_ready(r) || !file.write_reference(track, r)) return;
      file.zoom_so_far(track, r);
    }
    file.finish(track);
  }

  const std::string& out_path_;
  const bigwig_export_options& options_;
  const double scale_;
  const unsigned threads_;
  const bool two_stages_;  // a sorting thread beside the writer
  const stop_check_fn& stop_;
  track_outcome& out_;
  coverage_runs runs_;
  std::vector<reference_segments_of_slots> segments_;
  std::vector<char> as_runs_;
  size_t given_ = 0;
  size_t sorted_ = 0;
  bool sort_failed_ = false;
  bool abandoned_ = false;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::function<void()> done_;
  std::thread writer_;
  std::thread sorter_;
};

// Every stream's thread started; false when one could not be.
bool start_streams(std::vector<std::unique_ptr<track_stream>>& streams,
                   const std::vector<std::string>& names, const std::vector<uint32_t>& lengths,
                   const std::function<void()>& done) {
  try {
    for (std::unique_ptr<track_stream>& s : streams) s->start(names, lengths, done);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void drop_files(std::vector<track_outcome>& outcomes) {
  for (track_outcome& out : outcomes) {
    out.ok = false;
    out.file.reset();
  }
}

}  // namespace

overlapped_result export_beside_pass(const scan_request& request,
                                     const bigwig_export_options& options,
                                     const std::vector<std::string>& out_paths, double scale,
                                     unsigned threads, call_status& status,
                                     std::vector<track_outcome>& outcomes, uint64_t& counted,
                                     double& pass_seconds) {
  const auto t0 = std::chrono::steady_clock::now();
  const size_t n = out_paths.size();
  std::atomic<bool> stop_said{false};
  const stop_check_fn writers_stop = [&stop_said] { return stop_said.load(); };
  std::mutex mutex;
  std::condition_variable done_cv;
  size_t done = 0;
  const std::function<void()> on_done = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    ++done;
    done_cv.notify_one();
  };

  std::vector<std::unique_ptr<track_stream>> streams;
  for (size_t t = 0; t < n; ++t) {
    const unsigned share = std::max(1u, unsigned(threads / n + (t < threads % n ? 1 : 0)));
    streams.emplace_back(
        new track_stream(out_paths[t], options, scale, share, writers_stop, outcomes[t]));
  }
  bool started = true;
  coverage_handoff handoff;
  handoff.begin = [&](const std::vector<std::string>& names,
                      const std::vector<uint32_t>& lengths) {
    started = start_streams(streams, names, lengths, on_done);
  };
  handoff.take = [&](int32_t r, std::vector<reference_segments_of_slots>& per_track) {
    if (!started) return;
    for (size_t t = 0; t < n; ++t) streams[t]->take_segments(r, per_track[t]);
  };
  coverage_options coverage = options.coverage;
  coverage.tracks.resize(n, strand_track::both);
  coverage.handoff = &handoff;

  std::vector<coverage_runs> tracks;
  const bool computed = compute_coverage_tracks(request, coverage, status, tracks, true);
  pass_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!computed || !started) {
    for (std::unique_ptr<track_stream>& s : streams) s->abandon();
    drop_files(outcomes);
    if (computed) status.fail("could not start the bigWig writers");
    return overlapped_result::failed;
  }
  if (handoff.handed > 0 && handoff.out_of_order) {
    for (std::unique_ptr<track_stream>& s : streams) s->abandon();
    drop_files(outcomes);
    return overlapped_result::redo;
  }
  counted = tracks[0].counted;
  if (!start_streams(streams, tracks[0].names, tracks[0].lengths, on_done)) {
    for (std::unique_ptr<track_stream>& s : streams) s->abandon();
    drop_files(outcomes);
    status.fail("could not start the bigWig writers");
    return overlapped_result::failed;
  }
  for (size_t t = 0; t < n; ++t) streams[t]->take_rest(tracks[t], size_t(handoff.handed));

  // The writers finish what is left while the calling thread asks whether
  // to stop and passes it on.
  {
    std::unique_lock<std::mutex> lock(mutex);
    while (done < n) {
      done_cv.wait_for(lock, STOP_POLL);
      if (done < n && !stop_said.load() && asked_to_stop(request.should_stop))
        stop_said.store(true);
    }
  }
  for (std::unique_ptr<track_stream>& s : streams) s->join();
  for (track_outcome& out : outcomes)
    if (!out.ok) out.file.reset();  // removes the temporary now
  if (!stop_said.load() && asked_to_stop(request.should_stop)) stop_said.store(true);
  if (stop_said.load()) {
    for (track_outcome& out : outcomes) {
      if (!out.ok) continue;
      out.ok = false;
      out.file.reset();
      stop_track(out);
    }
  }
  return overlapped_result::written;
}
