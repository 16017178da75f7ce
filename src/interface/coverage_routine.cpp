// .Call routines of coverage: the engine's runs copied into R vectors (the
// request routine of bam_coverage() and the positional one with the
// registered argument list, onto one body), and the RleList built from them.
#include <Rcpp.h>
#include <omp.h>

#include <algorithm>
#include <vector>

#include "call/thread_rule.h"
#include "coverage/coverage_engine.h"
#include "coverage/track_values.h"
#include "interface/call_arguments.h"
#include "interface/engine_call.h"
#include "interface/routines.h"

namespace {
// Large lists are copied in pieces of this many runs, so that the copying of
// one large reference is shared out too.
constexpr size_t copy_piece = size_t(1) << 20;

struct copy_job {
  const int32_t* from;
  size_t count;
  int* to;
};

// One R integer vector per list. The vectors are made here, on R's thread;
// only the copying into them, most of the cost for large results, is shared
// among the threads. The lists are released once copied.
Rcpp::List integer_vectors(std::vector<std::vector<int32_t>>& lists, unsigned threads) {
  Rcpp::List out(lists.size());
  std::vector<copy_job> jobs;
  for (size_t i = 0; i < lists.size(); ++i) {
    SEXP vector = Rf_allocVector(INTSXP, R_xlen_t(lists[i].size()));
    out[i] = vector;  // protected from here on
    int* to = INTEGER(vector);
    for (size_t at = 0; at < lists[i].size(); at += copy_piece)
      jobs.push_back({lists[i].data() + at, std::min(copy_piece, lists[i].size() - at), to + at});
  }
  const int64_t n_jobs = int64_t(jobs.size());
  // Threads pay off for large results only; many small lists copy faster
  // than a team is woken.
  size_t total = 0;
  for (const copy_job& job : jobs) total += job.count;
  if (total < copy_piece) threads = 1;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (int64_t k = 0; k < n_jobs; ++k)
    std::copy(jobs[k].from, jobs[k].from + jobs[k].count, jobs[k].to);
  std::vector<std::vector<int32_t>>().swap(lists);
  return out;
}

// One R double vector per list, made on R's thread and filled from the
// lists, which are released as they are copied.
Rcpp::List double_vectors(std::vector<std::vector<double>>& lists) {
  Rcpp::List out(lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    SEXP vector = Rf_allocVector(REALSXP, R_xlen_t(lists[i].size()));
    out[i] = vector;
    std::copy(lists[i].begin(), lists[i].end(), REAL(vector));
    std::vector<double>().swap(lists[i]);
  }
  return out;
}

// The runs as a track, scaled by `factor` and binned. Values stay integers
// unless bins or a factor that is not a whole number make them real; with
// a normalisation (or `with_count`) the list also holds its "factor" and
// "count".
Rcpp::List track_of_runs(coverage_runs& runs, const track_arguments& track, double factor,
                         unsigned threads, bool with_count = false) {
  Rcpp::List values;
  Rcpp::List run_length_list;
  if (track.bin_size <= 1 && scale_integer_runs(runs, factor)) {
    values = integer_vectors(runs.values, threads);
    run_length_list = integer_vectors(runs.run_lengths, threads);
  } else {
    real_runs<double> real;
    make_real_runs(runs, track.bin_size, factor, threads, real);
    values = double_vectors(real.values);
    run_length_list = integer_vectors(real.lengths, threads);
  }
  Rcpp::NumericVector seqlengths(runs.lengths.begin(), runs.lengths.end());
  Rcpp::CharacterVector seqnames(runs.names.begin(), runs.names.end());
  if (track.scaling.mode == track_scaling::kind::none && !with_count) {
    return Rcpp::List::create(Rcpp::Named("seqnames") = seqnames,
                              Rcpp::Named("seqlengths") = seqlengths,
                              Rcpp::Named("runValue") = values,
                              Rcpp::Named("runLength") = run_length_list);
  }
  return Rcpp::List::create(Rcpp::Named("seqnames") = seqnames,
                            Rcpp::Named("seqlengths") = seqlengths,
                            Rcpp::Named("runValue") = values,
                            Rcpp::Named("runLength") = run_length_list,
                            Rcpp::Named("factor") = factor_for_r(factor),
                            Rcpp::Named("count") = double(runs.counted));
}

// The runs of the one track asked for, as track_of_runs makes them. A part
// of a split call returns its plain runs and its count, which the parts add
// up before they become a track (see track_runs_cpp).
Rcpp::List coverage_runs_of(call_request& request, const track_arguments& track) {
  std::vector<coverage_runs> tracks;
  double factor = 1;
  run_call(
      request,
      [&](call_status& status) {
        if (compute_coverage_tracks(request.scan, track.coverage, status, tracks))
          factor = scaling_factor(track.scaling, tracks[0].counted, status);
      },
      request.has_part ? decoder_reads::regions : decoder_reads::whole_file);
  if (request.has_part) return track_of_runs(tracks[0], track_arguments(), 1, request.threads, true);
  return track_of_runs(tracks[0], track, factor, request.threads);
}

// One part's runs of one reference.
struct run_cursor {
  const int* values;
  const int* lengths;
  R_xlen_t n;
};

// Appends a run, joined to the last one when its value is the same.
void append_run(std::vector<int32_t>& values, std::vector<int32_t>& lengths, int32_t value,
                int64_t length) {
  if (length <= 0) return;
  if (!values.empty() && values.back() == value) {
    lengths.back() += int32_t(length);
  } else {
    values.push_back(value);
    lengths.push_back(int32_t(length));
  }
}

// The runs of the summed depth of parts that each cover the whole
// reference of `length` bases, in part order, kept maximal. A part's
// records start in its windows, so its depth is 0 before them and reaches
// only a little into the next part's: each part is added onto the sum of
// the earlier ones from its first base with depth on, which touches only
// that little overlap besides the part's own runs. False when a part does
// not cover the reference.
bool add_runs(const std::vector<run_cursor>& parts, int64_t length,
              std::vector<int32_t>& values, std::vector<int32_t>& lengths) {
  std::vector<std::pair<int32_t, int64_t>> tail;
  for (const run_cursor& part : parts) {
    if (part.n == 0 || (part.n == 1 && part.values[0] == 0)) continue;  // no depth
    int64_t covered = 0;
    for (R_xlen_t k = 0; k < part.n; ++k) covered += part.lengths[k];
    if (covered != length) return false;
    const R_xlen_t first = part.values[0] == 0 ? 1 : 0;  // its first run with depth
    const int64_t from = first ? part.lengths[0] : 0;
    if (values.empty()) append_run(values, lengths, 0, length);
    // The sum's runs over [from, length), taken off its end.
    tail.clear();
    int64_t end = length;
    while (end > from) {
      const int32_t value = values.back();
      const int64_t begin = end - lengths.back();
      values.pop_back();
      lengths.pop_back();
      if (begin < from) {
        values.push_back(value);
        lengths.push_back(int32_t(from - begin));
      }
      tail.emplace_back(value, end - std::max(begin, from));
      end = begin;
    }
    std::reverse(tail.begin(), tail.end());
    // Both cover [from, length): added run by run.
    size_t t = 0;
    int64_t tail_left = tail.empty() ? 0 : tail[0].second;
    R_xlen_t k = first;
    int64_t part_left = part.lengths[k];
    while (t < tail.size() && k < part.n) {
      const int64_t step = std::min(tail_left, part_left);
      append_run(values, lengths, int32_t(int64_t(tail[t].first) + part.values[k]), step);
      if ((tail_left -= step) == 0 && ++t < tail.size()) tail_left = tail[t].second;
      if ((part_left -= step) == 0 && ++k < part.n) part_left = part.lengths[k];
    }
  }
  return true;
}

// The element `name` of an R list.
SEXP list_element(SEXP list, const char* name) {
  const Rcpp::List l(list);
  if (!l.containsElementNamed(name)) Rcpp::stop(std::string("missing element ") + name);
  return l[name];
}

// The coverage runs of the parts of a split call (each a list as
// coverage_runs_of returns it for a part: plain integer runs of every
// reference, and the count), added up. The R vectors are read on R's
// thread; the adding, one reference per thread, touches only their data.
coverage_runs added_part_runs(SEXP parts, unsigned threads) {
  if (TYPEOF(parts) != VECSXP || XLENGTH(parts) == 0) Rcpp::stop("no parts to add up");
  coverage_runs runs;
  SEXP first = VECTOR_ELT(parts, 0);
  const Rcpp::CharacterVector names(list_element(first, "seqnames"));
  const Rcpp::NumericVector lengths(list_element(first, "seqlengths"));
  const R_xlen_t n_refs = names.size();
  std::vector<SEXP> part_values, part_lengths;
  for (R_xlen_t k = 0; k < XLENGTH(parts); ++k) {
    SEXP part = VECTOR_ELT(parts, k);
    part_values.push_back(list_element(part, "runValue"));
    part_lengths.push_back(list_element(part, "runLength"));
    if (XLENGTH(part_values.back()) != n_refs || XLENGTH(part_lengths.back()) != n_refs)
      Rcpp::stop("the parts' run lists differ in length");
    runs.counted += uint64_t(Rcpp::as<double>(list_element(part, "count")));
  }
  std::vector<std::vector<run_cursor>> cursors(static_cast<size_t>(n_refs));
  for (R_xlen_t i = 0; i < n_refs; ++i) {
    runs.names.emplace_back(names[i]);
    runs.lengths.push_back(uint32_t(lengths[i]));
    for (size_t k = 0; k < part_values.size(); ++k) {
      SEXP v = VECTOR_ELT(part_values[k], i), l = VECTOR_ELT(part_lengths[k], i);
      if (TYPEOF(v) != INTSXP || TYPEOF(l) != INTSXP || XLENGTH(v) != XLENGTH(l))
        Rcpp::stop("a part's runs are not integer run lists");
      cursors[size_t(i)].push_back(run_cursor{INTEGER(v), INTEGER(l), XLENGTH(v)});
    }
  }
  runs.values.resize(size_t(n_refs));
  runs.run_lengths.resize(size_t(n_refs));
  bool out_of_memory = false, misfit = false;
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (R_xlen_t i = 0; i < n_refs; ++i) {
    try {
      std::vector<int32_t>& values = runs.values[size_t(i)];
      std::vector<int32_t>& run_lengths = runs.run_lengths[size_t(i)];
      const int64_t length = runs.lengths[size_t(i)];
      if (!add_runs(cursors[size_t(i)], length, values, run_lengths)) {
#pragma omp atomic write
        misfit = true;
      }
      // A reference that no part covers: one run of 0 over its length.
      if (values.empty() && length > 0) append_run(values, run_lengths, 0, length);
    } catch (const std::bad_alloc&) {
#pragma omp atomic write
      out_of_memory = true;
    }
  }
  if (out_of_memory) throw std::bad_alloc();
  if (misfit) Rcpp::stop("a part's runs do not cover its reference");
  return runs;
}

// The track of the added-up runs of a split call's parts: list(parts,
// threads) and the track options of the call (normalize, factor,
// bin_size), as one call on the whole file makes it.
Rcpp::List track_runs_cpp(SEXP list) {
  call_request request;
  request.list = list;
  const track_arguments track = track_arguments_of(request);
  const unsigned threads = effective_threads(Rcpp::as<int>(list_element(list, "threads")));
  coverage_runs runs = added_part_runs(list_element(list, "parts"), threads);
  call_status status;
  const double factor = scaling_factor(track.scaling, runs.counted, status);
  finish_call(status, "");
  return track_of_runs(runs, track, factor, threads);
}
}  // namespace

// Plain read coverage of both strands.
Rcpp::List bam_coverage_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                            int required_flags, int excluded_flags) {
  call_request request =
      positional_request(bam_path, n_threads, {min_mapq, required_flags, excluded_flags});
  return coverage_runs_of(request, track_arguments());
}

// An RleList of one Rle per reference, made without the S4 constructors
// (whose argument checks cost about half a millisecond per object): each
// object is a copy of its class's prototype with its slots set. The runs
// are maximal and the lists parallel, which is all the validity methods
// would check.
SEXP rle_list_cpp(SEXP values, SEXP lengths, SEXP names, SEXP rle_class, SEXP list_class) {
  const R_xlen_t n = Rf_xlength(values);
  if (Rf_xlength(lengths) != n || Rf_xlength(names) != n) Rcpp::stop("run lists differ in length");
  SEXP values_slot = Rf_install("values");
  SEXP lengths_slot = Rf_install("lengths");
  SEXP rles = PROTECT(Rf_allocVector(VECSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP rle = R_do_new_object(rle_class);
    SET_VECTOR_ELT(rles, i, rle);
    R_do_slot_assign(rle, values_slot, VECTOR_ELT(values, i));
    R_do_slot_assign(rle, lengths_slot, VECTOR_ELT(lengths, i));
  }
  Rf_setAttrib(rles, R_NamesSymbol, names);
  SEXP out = PROTECT(R_do_new_object(list_class));
  R_do_slot_assign(out, Rf_install("listData"), rles);
  UNPROTECT(2);
  return out;
}

extern "C" SEXP _Nivostra_coverage_runs_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) {
    return coverage_runs_of(request, track_arguments_of(request));
  });
}

extern "C" SEXP _Nivostra_track_runs_cpp(SEXP list) {
  return call_routine([&] { return track_runs_cpp(list); });
}

extern "C" SEXP _Nivostra_bam_coverage_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                           SEXP required_flags, SEXP excluded_flags) {
  return call_routine([&] {
    return bam_coverage_cpp(Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads),
                            Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags),
                            Rcpp::as<int>(excluded_flags));
  });
}

extern "C" SEXP _Nivostra_rle_list_cpp(SEXP values, SEXP lengths, SEXP names, SEXP rle_class,
                                       SEXP list_class) {
  return call_routine([&] { return rle_list_cpp(values, lengths, names, rle_class, list_class); });
}
