// .Call routines of read counting: the request routine of bam_count() (per
// reference, or per region with the option per_region) and the positional
// routine with the registered argument list.
#include <Rcpp.h>

#include "counting/read_counts.h"
#include "interface/call_arguments.h"
#include "interface/engine_call.h"
#include "interface/routines.h"

namespace {
// Builds one row per reference in the order of counts.names and, with include_unmapped, a last row
// "*" for the unmapped records. With 3 references that makes 4 rows, the extra one at index 3.
Rcpp::DataFrame count_table(const read_counts& counts, bool include_unmapped) {
  const size_t refs = counts.names.size();
  const size_t rows = refs + (include_unmapped ? 1 : 0);
  Rcpp::CharacterVector seqname(rows);
  Rcpp::IntegerVector seqlength(rows);
  Rcpp::NumericVector count(rows);
  for (size_t r = 0; r < refs; ++r) {
    seqname[r] = counts.names[r];
    seqlength[r] = int32_t(counts.lengths[r]);
    // R's integers stop at 2147483647; a double holds larger counts, exactly up to 2^53.
    count[r] = double(counts.counts[r]);
  }
  if (include_unmapped) {
    seqname[rows - 1] = "*";
    // The "*" row stands for no reference, so its length is missing rather than 0.
    seqlength[rows - 1] = NA_INTEGER;
    count[rows - 1] = double(counts.unmapped);
  }
  // Rcpp takes stringsAsFactors as a setting, not as a fourth column; FALSE keeps seqname a
  // character vector.
  return Rcpp::DataFrame::create(Rcpp::Named("seqname") = seqname,
                                 Rcpp::Named("seqlength") = seqlength,
                                 Rcpp::Named("count") = count,
                                 Rcpp::Named("stringsAsFactors") = false);
}

// Per region: the counts in the order of the regions, as doubles.
Rcpp::NumericVector region_counts(const read_counts& counts) {
  Rcpp::NumericVector result(counts.region_counts.size());
  for (size_t i = 0; i < counts.region_counts.size(); ++i)
    result[R_xlen_t(i)] = double(counts.region_counts[i]);
  return result;
}

// Shared by both routines. per_region is tested first, so a per-region result is a bare vector
// without a "*" row, whatever include_unmapped says.
SEXP counts_of(call_request& request, const count_options& options) {
  read_counts counts;
  // A failed call raises its R error inside run_call, so the conversions below run only on the
  // counts of a call that succeeded.
  run_call(request, [&](call_status& status) { count_reads(request.scan, options, status, counts); });
  if (options.per_region) return region_counts(counts);
  return count_table(counts, options.include_unmapped);
}
}  // namespace

Rcpp::DataFrame count_bam_cpp(const std::string& bam_path, int n_threads, int min_mapq,
                              bool include_unmapped, int required_flags, int excluded_flags,
                              const Rcpp::CharacterVector& which_seqnames,
                              const Rcpp::IntegerVector& which_starts,
                              const Rcpp::IntegerVector& which_ends) {
  call_request request =
      positional_request(bam_path, n_threads, {min_mapq, required_flags, excluded_flags});
  // The regions are needed twice: prepare_reading plans the index ranges from the request's, while
  // the engine gets the copy in the options. Set this before the copy below.
  request.regions = region_request_from_r(which_seqnames, which_starts, which_ends);
  count_options options;
  options.include_unmapped = include_unmapped;
  options.regions = request.regions;
  return counts_of(request, options);
}

extern "C" SEXP _Nivostra_count_reads_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) {
    return counts_of(request, count_options_of(request));
  });
}

extern "C" SEXP _Nivostra_count_bam_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                        SEXP include_unmapped, SEXP required_flags,
                                        SEXP excluded_flags, SEXP which_seqnames,
                                        SEXP which_starts, SEXP which_ends) {
  // The arguments are converted inside the body, so that an exception from Rcpp::as is thrown
  // under call_routine and not directly in the extern "C" function.
  return call_routine([&] {
    return count_bam_cpp(Rcpp::as<std::string>(bam_path), Rcpp::as<int>(n_threads),
                         Rcpp::as<int>(min_mapq), Rcpp::as<bool>(include_unmapped),
                         Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags),
                         Rcpp::CharacterVector(which_seqnames),
                         Rcpp::IntegerVector(which_starts), Rcpp::IntegerVector(which_ends));
  });
}
