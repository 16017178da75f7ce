// Normalisation factors and binned means of coverage runs.
#include "coverage/track_values.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double per_million = 1e6;

// Appends a run, joining it to the previous one when the values are equal.
template <class T>
void emit(std::vector<T>& values, std::vector<int32_t>& lengths, T value, int64_t bases) {
  // The comparison is made after conversion to T, so values that differ only beyond float
  // precision join too: with factor 1, depths 16777216 and 16777217 form one float run. Both
  // vectors grow together, which keeps lengths.back() the length of values.back().
  if (!values.empty() && values.back() == value) {
    lengths.back() += int32_t(bases);
  } else {
    values.push_back(value);
    lengths.push_back(int32_t(bases));
  }
}

template <class T>
void scale_reference(const std::vector<int32_t>& values, const std::vector<int32_t>& lengths,
                     double factor, std::vector<T>& out_values, std::vector<int32_t>& out_lengths) {
  out_values.reserve(values.size());
  out_lengths.reserve(values.size());
  for (size_t j = 0; j < values.size(); ++j)
    emit(out_values, out_lengths, T(double(values[j]) * factor), lengths[j]);
}

// The mean of a bin is its sum of depths over its width, times the factor:
// the same arithmetic for every bin, so bins of equal content get equal
// values and join. Whole bins inside one run are taken in one step; their
// mean is the run's value exactly.
template <class T>
void bin_reference(const std::vector<int32_t>& values, const std::vector<int32_t>& lengths,
                   int64_t length, int64_t bin, double factor, std::vector<T>& out_values,
                   std::vector<int32_t>& out_lengths) {
  // The open bin runs from bin_start to bin_end, and sum holds the depths of its bases before pos.
  // With bin 10, length 25 and runs of 12 bases at 3 and 13 at 5, the output is 3 over 10 bases,
  // then (2*3 + 8*5) / 10 = 4.6 over 10, then 5 over the last 5.
  int64_t pos = 0, bin_start = 0, bin_end = std::min(bin, length);
  int64_t sum = 0;
  auto close_bin = [&] {
    const int64_t width = bin_end - bin_start;
    emit(out_values, out_lengths, T(double(sum) / double(width) * factor), width);
    sum = 0;
    bin_start = bin_end;
    bin_end = std::min(bin_end + bin, length);
  };
  for (size_t j = 0; j < values.size(); ++j) {
    const int64_t value = values[j];
    const int64_t run_end = pos + lengths[j];
    while (pos < run_end) {
      // The shortcut is taken only at a bin's start, where sum is 0 and no partly filled bin can
      // be lost. A run with 37 bases left and bin 10 gives 30 at once; the other 7 go through sum.
      if (pos == bin_start && run_end - pos >= bin && bin_end - bin_start == bin) {
        const int64_t whole = (run_end - pos) / bin * bin;
        emit(out_values, out_lengths, T(double(value) * factor), whole);
        pos += whole;
        bin_start = pos;
        bin_end = std::min(pos + bin, length);
        continue;
      }
      const int64_t to = std::min(run_end, bin_end);
      sum += value * (to - pos);
      pos = to;
      if (pos == bin_end) close_bin();
    }
  }
}

}  // namespace

double scaling_factor(const track_scaling& scaling, uint64_t counted, call_status& status) {
  switch (scaling.mode) {
    case track_scaling::kind::none: return 1;
    case track_scaling::kind::factor: return scaling.given_factor;
    case track_scaling::kind::cpm:
      if (counted == 0) {
        status.warn("normalize = \"cpm\": no record passes the filter, so the coverage is 0 "
                    "everywhere and the factor is NA");
        return std::nan("");
      }
      return per_million / double(counted);
  }
  return 1;
}

template <class T>
void make_real_runs(coverage_runs& runs, uint32_t bin_size, double factor, unsigned threads,
                    real_runs<T>& out) {
  const int64_t n_refs = int64_t(runs.values.size());
  // The outer vectors get their full size before the parallel loop; each thread then touches only
  // the elements of its own r, so no lock is needed.
  out.values.assign(n_refs, std::vector<T>());
  out.lengths.assign(n_refs, std::vector<int32_t>());
  const double f = applied_factor(factor);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int64_t r = 0; r < n_refs; ++r) {
    if (runs.values[r].empty()) continue;
    if (bin_size <= 1) {
      scale_reference(runs.values[r], runs.run_lengths[r], f, out.values[r], out.lengths[r]);
    } else {
      bin_reference(runs.values[r], runs.run_lengths[r], int64_t(runs.lengths[r]), bin_size, f,
                    out.values[r], out.lengths[r]);
    }
    // Swapping with an empty temporary gives the memory back at once, where clear() would keep the
    // capacity.
    std::vector<int32_t>().swap(runs.values[r]);
    std::vector<int32_t>().swap(runs.run_lengths[r]);
  }
}

template void make_real_runs<double>(coverage_runs&, uint32_t, double, unsigned,
                                     real_runs<double>&);
template void make_real_runs<float>(coverage_runs&, uint32_t, double, unsigned,
                                    real_runs<float>&);

bool scale_integer_runs(coverage_runs& runs, double factor) {
  factor = applied_factor(factor);
  if (factor == 1) return true;
  // Infinity equals its own floor, so it is the upper bound that turns it away.
  if (!(factor > 0) || factor != std::floor(factor) || factor > 2147483647.0) return false;
  int64_t largest = 0;
  for (const std::vector<int32_t>& values : runs.values)
    for (int32_t v : values) largest = std::max<int64_t>(largest, v);
  // Every test comes before the first write, so a refusal leaves the runs whole. A largest depth
  // of 1,500,000,000 with factor 2 gives 3,000,000,000 and is refused.
  if (double(largest) * factor > 2147483647.0) return false;
  const int32_t k = int32_t(factor);
  // Distinct values stay distinct under a positive whole factor, so no runs need joining and the
  // lengths stand.
  for (std::vector<int32_t>& values : runs.values)
    for (int32_t& v : values) v *= k;
  return true;
}
