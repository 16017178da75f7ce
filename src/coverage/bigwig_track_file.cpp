// One track's bigWig file: intervals in batches, zoom levels from the runs,
// the temporary put in place by the caller.
#include "coverage/bigwig_track_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "coverage/binned_sections.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr size_t BATCH_INTERVALS = 1u << 16;

double seconds_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int non_negative(int value) { return value < 0 ? 0 : value; }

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

// The failure of an output that may not replace the file at its target.
void refuse_existing(track_outcome& out, const std::string& target) {
  out.status.fail_on(target, "bigWig file '" + target +
                                 "' already exists; use overwrite = TRUE to replace it");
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

// The tables of the runs the zoom levels are built from, pointing into
// `track`: all of them at once (of), or reference by reference as each
// one's runs are made (sized, then set).
struct run_tables {
  std::vector<const int32_t*> values;
  std::vector<const float*> real_values;
  std::vector<const int32_t*> lengths;
  std::vector<int32_t> counts;

  void size_for(const track_values& track) {
    const size_t n = track.n_refs();
    values.assign(n, nullptr);
    real_values.assign(n, nullptr);
    lengths.assign(n, nullptr);
    counts.assign(n, 0);
  }

  void set(const track_values& track, size_t r) {
    if (track.real) {
      real_values[r] = track.real->values[r].data();
    } else {
      values[r] = track.depths->values[r].data();
    }
    lengths[r] = track.lengths(r).data();
    counts[r] = static_cast<int32_t>(track.n_runs(r));
  }

  zoom_runs runs(const track_values& track) {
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

  zoom_runs of(const track_values& track) {
    size_for(track);
    for (size_t r = 0; r < track.n_refs(); ++r) set(track, r);
    return runs(track);
  }
};

}  // namespace

void fail_track(track_outcome& out, const std::string& target, const std::string& what) {
  out.status.fail_on(target, "bigWig writer: " + what + " while writing '" + target + "'");
}

void stop_track(track_outcome& out) {
  out.status.interrupted = true;
  out.status.fail("interrupted");
}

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

// Declared in this order: a writer abandoned with its zoom levels half made
// stops its threads, which read the tables, as it goes.
struct track_file::parts {
  run_tables tables;
  zoom_runs early_zoom;
  std::unique_ptr<bigwig_writer> writer;
  std::unique_ptr<interval_batch> batch;
};

track_file::track_file(const std::string& out_path, const bigwig_export_options& options,
                       unsigned threads, const stop_check_fn& stop, track_outcome& out)
    : out_path_(out_path), options_(options), threads_(threads), stop_(stop), out_(out),
      parts_(new parts()) {}

track_file::~track_file() {
  parts_->batch.reset();
  parts_->writer.reset();
}

bool track_file::open(const std::vector<std::string>& names,
                      const std::vector<uint32_t>& lengths) {
  out_.file.reset(new output_file());
  output_file& file = *out_.file;
  if (!file.open(out_path_, options_.overwrite)) {
    if (file.target_exists()) {
      refuse_existing(out_, out_path_);
      return false;
    }
    out_.status.note(file.error());
    fail_track(out_, out_path_, "could not open '" + out_path_ + "' for writing");
    return false;
  }
  FILE* stream = open_stream(file);
  if (!stream) {
    fail_track(out_, out_path_, "could not open '" + out_path_ + "' for writing");
    return false;
  }
  bigwig_writer_settings settings;
  settings.threads = threads_;
  settings.parallel = options_.parallel_compress;
  settings.compress_level = options_.compress_level;
  settings.zoom_levels = static_cast<uint32_t>(non_negative(options_.zoom_levels));
  settings.verbose = options_.verbose;
  settings.should_stop = stop_;
  settings.log = &out_.status.log;
  parts_->writer.reset(new bigwig_writer(settings));
  bigwig_writer& writer = *parts_->writer;
  // The stream is the writer's from here on, closed by it in any case.
  if (!writer.open(stream, names, lengths)) {
    fail_track(out_, out_path_, writer.error().what);
    return false;
  }
  parts_->batch.reset(new interval_batch(writer, stop_));
  if (asked_to_stop(stop_)) {
    stop_track(out_);
    return false;
  }
  return true;
}

bool track_file::prepare_zoom(const track_values& track) {
  parts_->early_zoom = parts_->tables.of(track);
  if (parts_->writer->prepare_zoom(parts_->early_zoom)) return true;
  fail_track(out_, out_path_, parts_->writer->error().what);
  return false;
}

bool track_file::write_reference(const track_values& track, size_t r) {
  if (track.n_runs(r) == 0) return true;
  const steady::time_point t0 = steady::now();
  bigwig_writer& writer = *parts_->writer;
  const char* name = track.depths->names[r].c_str();
  bool ok;
  if (!track.real) {
    ok = write_runs(*parts_->batch, name, track.depths->values[r], track.depths->run_lengths[r],
                    track.scale, track.zeros);
  } else {
    ok = write_binned_reference(writer, name, track.bin_size, track.real->values[r],
                                track.real->lengths[r], track.zeros);
    if (ok && asked_to_stop(stop_)) {
      stop_track(out_);
      return false;
    }
  }
  writing_ += seconds_between(t0, steady::now());
  if (ok) return true;
  if (parts_->batch->stopped()) {
    stop_track(out_);
  } else {
    fail_track(out_, out_path_, writer.error().what);
  }
  return false;
}

void track_file::zoom_so_far(const track_values& track, size_t r) {
  if (parts_->tables.counts.empty()) parts_->tables.size_for(track);
  parts_->tables.set(track, r);
  parts_->writer->zoom_so_far(parts_->tables.runs(track), uint32_t(r));
  // The disk takes the blocks written so far while the pass goes on.
  if (parts_->writer->flush()) out_.file->start_writeback();
}

void track_file::finish(const track_values& track) {
  const steady::time_point t3 = steady::now();
  bigwig_writer& writer = *parts_->writer;
  // The tables prepare_zoom made are being read by the writer's threads.
  const zoom_runs zoom = parts_->early_zoom.given() ? parts_->early_zoom : parts_->tables.of(track);
  const bool finished = writer.finish(zoom);
  if (!finished && writer.error().code == bigwig_errc::stopped) return stop_track(out_);
  if (!finished) return fail_track(out_, out_path_, writer.error().what);
  if (asked_to_stop(stop_)) return stop_track(out_);
  out_.ok = true;
  out_.writing = writing_;
  out_.finishing = seconds_between(t3, steady::now());
}
