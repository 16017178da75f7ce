// .Call routines of the MAPQ and fragment-size distributions: one body
// each, reached by the request routine the R functions call and by the
// positional routine with the registered argument list.
#include <Rcpp.h>

#include "interface/call_arguments.h"
#include "interface/engine_call.h"
#include "interface/routines.h"
#include "summaries/summaries.h"

namespace {
// R has no 64-bit integer type, so counts travel as doubles, which are exact up to 2^53
// (9007199254740992). A count above 2147483647 would not fit an R integer.
Rcpp::NumericVector as_doubles(const std::vector<uint64_t>& counts) {
  return Rcpp::NumericVector(counts.begin(), counts.end());
}

// The histogram is declared outside the lambda so that it outlives the run. The engine fills only
// C++ vectors, and the R data frame is built after run_call() has returned.
Rcpp::DataFrame mapq_table(call_request& request) {
  mapq_histogram histogram;
  run_call(request, [&](call_status& status) {
    histogram = mapq_distribution(request.scan, status, request.regions);
  });
  // Rcpp takes stringsAsFactors as an option of the data frame and not as a column, so the table
  // has the two columns mapq and count.
  return Rcpp::DataFrame::create(Rcpp::Named("mapq") = histogram.mapq,
                                 Rcpp::Named("count") = as_doubles(histogram.count),
                                 Rcpp::Named("stringsAsFactors") = false);
}

// The options come as a separate argument because the two callers get them differently: one from
// the request list, the other from positional values. Unlike mapq_table(), it hands the engine no
// regions.
Rcpp::DataFrame fragment_size_table(call_request& request,
                                    const fragment_size_options& options) {
  fragment_size_histogram histogram;
  run_call(request, [&](call_status& status) {
    histogram = fragment_size_distribution(request.scan, options, status);
  });
  return Rcpp::DataFrame::create(Rcpp::Named("fragment_size") = histogram.size,
                                 Rcpp::Named("count") = as_doubles(histogram.count),
                                 Rcpp::Named("stringsAsFactors") = false);
}
}  // namespace

// The braces fill the record filter by position: mapping quality, required flags, excluded flags.
// All three are plain ints, so swapping two of them would still compile and silently select other
// records.
Rcpp::DataFrame mapq_dist_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                              int required_flags, int excluded_flags) {
  call_request request =
      positional_request(bam_path, n_threads, {min_mapq, required_flags, excluded_flags});
  return mapq_table(request);
}

// The first five arguments build the same kind of request as in mapq_dist_cpp(); the last two go
// only into the fragment options.
Rcpp::DataFrame fragment_sizes_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                                   int required_flags, int excluded_flags, int dense_max,
                                   int require_both_mapped) {
  call_request request =
      positional_request(bam_path, n_threads, {min_mapq, required_flags, excluded_flags});
  fragment_size_options options;
  options.dense_max = dense_max;
  // The flag arrives as an int, and anything but 0 turns it on: 0 gives false, 1 gives true.
  options.require_both_mapped = require_both_mapped != 0;
  return fragment_size_table(request, options);
}

// The list goes to request_routine() as it came; the lambda sees only the request made from it and
// shares mapq_table() with the positional routine, so both give the same columns.
extern "C" SEXP _Nivostra_mapq_table_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) {
    return mapq_table(request);
  });
}

// dense_max and require_both_mapped are not arguments here: the fragment options are read from the
// request itself.
extern "C" SEXP _Nivostra_fragment_size_table_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) {
    return fragment_size_table(request, fragment_size_options_of(request));
  });
}

// Rcpp::as throws a C++ exception for a value it cannot convert. The conversions therefore stand
// inside the lambda, where call_routine() is already on the stack, and not directly in the extern
// "C" function.
extern "C" SEXP _Nivostra_mapq_dist_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                        SEXP required_flags, SEXP excluded_flags) {
  return call_routine([&] {
    return mapq_dist_cpp(Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads),
                         Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags),
                         Rcpp::as<int>(excluded_flags));
  });
}

// The arguments are matched by position only, so their order here has to stay that of the R call.
// As above, they are converted inside the lambda.
extern "C" SEXP _Nivostra_fragment_sizes_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                             SEXP required_flags, SEXP excluded_flags,
                                             SEXP dense_max, SEXP require_both_mapped) {
  return call_routine([&] {
    return fragment_sizes_cpp(Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads),
                              Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags),
                              Rcpp::as<int>(excluded_flags), Rcpp::as<int>(dense_max),
                              Rcpp::as<int>(require_both_mapped));
  });
}
