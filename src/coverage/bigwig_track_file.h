// One bigWig file of the export: a writer on a temporary beside the target,
// given the references' runs in header order, finished with the zoom levels
// made from the runs it was given. Shared by the export that writes after
// the coverage pass and the one that writes beside it.
//
// Contract: a track_file is made, opened, written and finished on one
// thread (the writer's driving thread), in that order. Its lines and its
// failure go to the outcome's status; the finished temporary is left in the
// outcome for the caller to put in place (or to drop, which removes it).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bigwig/bigwig_writer.h"
#include "call/call_status.h"
#include "coverage/bigwig_export.h"
#include "coverage/coverage_engine.h"
#include "coverage/track_values.h"
#include "outputs/output_file.h"

using stop_check_fn = std::function<bool()>;

inline bool asked_to_stop(const stop_check_fn& stop) { return stop && stop(); }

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

// What writing one track gave: its own status (its diagnostics and timing
// lines merged into the call's log in track order) and the time of its
// stages.
struct track_outcome {
  bool ok = false;
  call_status status;
  // The finished file, when the caller puts it in place.
  std::unique_ptr<output_file> file;
  double writing = 0;
  double finishing = 0;
};

void stop_track(track_outcome& out);
void fail_track(track_outcome& out, const std::string& target, const std::string& what);
// Puts a finished track's file in place; false (the status failed) when
// that fails.
bool commit_track(const std::string& out_path, track_outcome& out);

class track_file {
 public:
  // `stop` is asked on the driving thread, between batches of intervals and
  // the steps of finishing.
  track_file(const std::string& out_path, const bigwig_export_options& options,
             unsigned threads, const stop_check_fn& stop, track_outcome& out);
  ~track_file();
  track_file(const track_file&) = delete;
  track_file& operator=(const track_file&) = delete;

  // Creates the temporary and writes the header and chromosome tree of
  // `names` and `lengths`; false (the outcome failed) when that fails.
  bool open(const std::vector<std::string>& names, const std::vector<uint32_t>& lengths);
  // Optional, before the first reference, when every run of `track` is in
  // hand: the writer's threads fill the zoom levels while the intervals go.
  bool prepare_zoom(const track_values& track);
  // Reference r's runs of `track` as intervals; false when the writer
  // failed or the call was asked to stop (the outcome says which).
  bool write_reference(const track_values& track, size_t r);
  // Optional, after write_reference(track, r) for r = 0, 1, ...: the zoom
  // levels filled with reference r's runs now (see
  // bigwig_writer::zoom_so_far), without reading any later reference, and
  // the blocks written so far on their way to the disk.
  void zoom_so_far(const track_values& track, size_t r);
  // The rest of the file, zoom levels from every run of `track`; the
  // outcome is ok when the file is complete.
  void finish(const track_values& track);

 private:
  struct parts;
  const std::string& out_path_;
  const bigwig_export_options& options_;
  unsigned threads_;
  const stop_check_fn& stop_;
  track_outcome& out_;
  std::unique_ptr<parts> parts_;
  double writing_ = 0;
};
