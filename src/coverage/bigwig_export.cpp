// The export of coverage runs to bigWig: the whole file's runs first, then
// the writer's fixed call sequence, with the partial file removed on failure.
#include "coverage/bigwig_export.h"

#include <sys/stat.h>

#include <R_ext/Print.h>
#include <Rcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bigwig/bigwig.h"
#include "coverage/coverage_engine.h"
#include "reader/thread_rule.h"

namespace {

using steady = std::chrono::steady_clock;

constexpr uint64_t WRITER_BUFFER_SIZE = 131072;
constexpr size_t BATCH_INTERVALS = 1u << 20;

double seconds_between(steady::time_point a, steady::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int non_negative(int value) { return value < 0 ? 0 : value; }

// Truncating the output would destroy the input: refuse an output path that
// is the BAM file itself, also when reached through another name or a link.
void refuse_input_as_output(const std::string& bam_path, const std::string& out_path) {
  struct stat in, out;
  if (stat(bam_path.c_str(), &in) != 0 || stat(out_path.c_str(), &out) != 0) return;
  if (in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    Rcpp::stop("bigWig writer: '" + out_path +
               "' is the input BAM file; refusing to overwrite it");
  }
}

// The open output file. Until commit() succeeds, leaving this object (by
// fail() or by any exception) closes the handle without finishing the file,
// resets the writer's process-wide state and deletes the file.
class bigwig_output {
 public:
  bigwig_output(bigwig_file* fp, const std::string& path) : fp_(fp), path_(path) {
    struct stat st;
    opened_regular_ = fstat(fileno(fp->url->x), &st) == 0 && S_ISREG(st.st_mode);
    if (opened_regular_) {
      device_ = st.st_dev;
      inode_ = st.st_ino;
    }
  }
  ~bigwig_output() {
    if (fp_) abandon();
  }
  bigwig_output(const bigwig_output&) = delete;
  bigwig_output& operator=(const bigwig_output&) = delete;

  bigwig_file* handle() const { return fp_; }

  [[noreturn]] void fail(const char* what) {
    abandon();
    Rcpp::stop(std::string("bigWig writer: ") + what + " while writing '" + path_ + "'");
  }

  void commit() {
    fp_->is_write = 0;
    bwClose(fp_);
    fp_ = nullptr;
    reset_writer();
  }

 private:
  static void reset_writer() {
    bwCleanup();
    bwsSetRuns(NULL, NULL, NULL);
    bwsBeginParallel(0);
  }

  void abandon() {
    fp_->is_write = 0;  // close without finishing the file
    bwClose(fp_);
    fp_ = nullptr;
    reset_writer();
    remove_partial_file();
  }

  // Only the regular file this call wrote is removed (through a link, the
  // file it points to): an output path naming a device such as /dev/full, or
  // replaced meanwhile, is left alone.
  void remove_partial_file() const {
    if (!opened_regular_) return;
    char* resolved = realpath(path_.c_str(), nullptr);
    if (!resolved) return;
    struct stat st;
    if (stat(resolved, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == device_ &&
        st.st_ino == inode_) {
      std::remove(resolved);
    }
    std::free(resolved);
  }

  bigwig_file* fp_;
  std::string path_;
  bool opened_regular_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Intervals on their way to the writer, in batches of at most 2^20 that the
// buffers, sized once, hold without reallocating. Nothing here throws, so it
// may run inside a parallel region.
class interval_batch {
 public:
  explicit interval_batch(bigwig_file* fp)
      : fp_(fp), starts_(BATCH_INTERVALS), ends_(BATCH_INTERVALS), values_(BATCH_INTERVALS),
        names_(BATCH_INTERVALS) {}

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
    int status;
    if (first_) {
      std::fill(names_.begin(), names_.begin() + n_, name_);
      status = bwAddIntervals(fp_, names_.data(), starts_.data(), ends_.data(), values_.data(), n);
    } else {
      status = bwAppendIntervals(fp_, starts_.data(), ends_.data(), values_.data(), n);
    }
    first_ = false;
    n_ = 0;
    return status == 0;
  }

  bigwig_file* fp_;
  const char* name_ = nullptr;
  bool first_ = true;
  size_t n_ = 0;
  std::vector<uint32_t> starts_, ends_;
  std::vector<float> values_;
  std::vector<const char*> names_;
};

// One interval per run of positive depth; runs of depth 0 are gaps.
bool write_runs(interval_batch& batch, const char* name, const std::vector<int32_t>& values,
                const std::vector<int32_t>& lengths) {
  batch.begin_reference(name);
  uint32_t pos = 0;
  for (size_t j = 0; j < values.size(); ++j) {
    const uint32_t next = pos + static_cast<uint32_t>(lengths[j]);
    if (values[j] >= 1 && !batch.add(pos, next, static_cast<float>(values[j]))) return false;
    pos = next;
  }
  return batch.end_reference();
}

// All references in header order. With parallel compression this runs on
// the master thread of a region whose other threads compress the finished
// sections meanwhile (the writer hands them over as tasks); the region's end
// waits for the last of them.
bool write_all_runs(bigwig_file* fp, const std::vector<const char*>& names,
                    const std::vector<std::vector<int32_t>>& run_values,
                    const std::vector<std::vector<int32_t>>& run_lengths, unsigned threads,
                    bool parallel) {
  interval_batch batch(fp);
  bool ok = true;
  auto write_references = [&] {
    for (size_t r = 0; ok && r < names.size(); ++r) {
      if (!run_values[r].empty()) ok = write_runs(batch, names[r], run_values[r], run_lengths[r]);
    }
  };
  if (parallel && threads > 1) {
#pragma omp parallel num_threads(threads)
    {
#pragma omp master
      write_references();
    }
  } else {
    write_references();
  }
  return ok;
}

bool stream_flushed(bigwig_file* fp) {
  FILE* f = fp->url ? fp->url->x : nullptr;
  if (!f || fp->url->type != 0) return true;
  return std::fflush(f) == 0 && !std::ferror(f);
}

}  // namespace

std::string bam_coverage_bigwig_cpp(const std::string& bam_path, const std::string& out_path,
                                    int n_threads, int min_mapq, int required_flags,
                                    int excluded_flags, int zoom_levels, int compress_level,
                                    int parallel_compress, int verbose) {
  const unsigned threads = effective_threads(n_threads);
  bwCompressLevel = (compress_level >= 1 && compress_level <= 9) ? compress_level : -1;
  refuse_input_as_output(bam_path, out_path);
  const steady::time_point t0 = steady::now();

  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  std::vector<std::vector<int32_t>> run_values, run_lengths;
  const int32_t n_refs =
      compute_coverage(bam_path, threads, non_negative(min_mapq), non_negative(required_flags),
                       non_negative(excluded_flags), names, lengths, run_values, run_lengths,
                       true);
  const steady::time_point t1 = steady::now();

  if (bwInit(WRITER_BUFFER_SIZE) != 0) Rcpp::stop("bigWig writer: bwInit failed");
  bigwig_file* fp = bwOpen(out_path.c_str(), 0, "w+b");
  if (!fp) {
    bwCleanup();
    Rcpp::stop("bigWig writer: could not open '" + out_path + "' for writing");
  }
  bigwig_output out(fp, out_path);

  std::vector<const char*> name_pointers(static_cast<size_t>(n_refs));
  for (int32_t r = 0; r < n_refs; ++r) name_pointers[r] = names[r].c_str();
  if (bwCreateHdr(fp, static_cast<uint32_t>(non_negative(zoom_levels))) != 0) {
    out.fail("bwCreateHdr failed");
  }
  fp->cl = bwCreateChromList(name_pointers.data(), lengths.data(), n_refs);
  if (!fp->cl) out.fail("bwCreateChromList failed");
  if (bwWriteHdr(fp) != 0) out.fail("bwWriteHdr failed");

  const steady::time_point t2 = steady::now();
  bwsBeginParallel(parallel_compress ? 1 : 0);
  bwsThreads = static_cast<int>(threads);
  bwsVerbose = verbose ? 1 : 0;
  if (!write_all_runs(fp, name_pointers, run_values, run_lengths, threads, parallel_compress != 0)) {
    out.fail("writing intervals failed");
  }

  const steady::time_point t3 = steady::now();
  std::vector<const int32_t*> value_table(static_cast<size_t>(n_refs));
  std::vector<const int32_t*> length_table(static_cast<size_t>(n_refs));
  std::vector<int32_t> run_counts(static_cast<size_t>(n_refs));
  for (int32_t r = 0; r < n_refs; ++r) {
    value_table[r] = run_values[r].data();
    length_table[r] = run_lengths[r].data();
    run_counts[r] = static_cast<int32_t>(run_values[r].size());
  }
  bwsSetRuns(value_table.data(), length_table.data(), run_counts.data());
  if (bwFinalize(fp) != 0 || !stream_flushed(fp)) {
    out.fail("finishing the file failed (disk full?)");
  }
  out.commit();

  const steady::time_point t4 = steady::now();
  if (verbose) {
    REprintf("[bam_coverage_bigwig] compute=%.1fs  write_intervals=%.1fs  finalize/zoom=%.1fs  "
             "total=%.1fs\n",
             seconds_between(t0, t1), seconds_between(t2, t3), seconds_between(t3, t4),
             seconds_between(t0, t4));
  }
  return out_path;
}
