// .Call routines of coverage: the engine's runs copied into R vectors (the
// request routine of bam_coverage() and the positional one with the
// registered argument list, onto one body), and the RleList built from them.
#include <Rcpp.h>
#include <omp.h>

#include <algorithm>
#include <vector>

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

// The runs of the one track asked for, scaled and binned. Values stay
// integers unless bins or a factor that is not a whole number make them
// real; with a normalisation the list also holds its "factor" and "count".
Rcpp::List coverage_runs_of(call_request& request, const track_arguments& track) {
  std::vector<coverage_runs> tracks;
  double factor = 1;
  run_call(
      request,
      [&](call_status& status) {
        if (compute_coverage_tracks(request.scan, track.coverage, status, tracks))
          factor = scaling_factor(track.scaling, tracks[0].counted, status);
      },
      decoder_reads::whole_file);
  coverage_runs& runs = tracks[0];

  const unsigned threads = request.threads;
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
  if (track.scaling.mode == track_scaling::kind::none) {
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
