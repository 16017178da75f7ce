// .Call wrapper of the read counting routine.
#include <Rcpp.h>

#include "counting/read_counts.h"
#include "call/thread_rule.h"
#include "interface/engine_call.h"
#include "interface/region_arguments.h"
#include "interface/routines.h"
#include "reader/sources/hts_record_source.h"

namespace {
Rcpp::DataFrame count_table(const read_counts& counts, bool include_unmapped) {
  const size_t refs = counts.names.size();
  const size_t rows = refs + (include_unmapped ? 1 : 0);
  Rcpp::CharacterVector seqname(rows);
  Rcpp::IntegerVector seqlength(rows);
  Rcpp::NumericVector count(rows);
  for (size_t r = 0; r < refs; ++r) {
    seqname[r] = counts.names[r];
    seqlength[r] = int32_t(counts.lengths[r]);
    count[r] = double(counts.counts[r]);
  }
  if (include_unmapped) {
    seqname[rows - 1] = "*";
    seqlength[rows - 1] = NA_INTEGER;
    count[rows - 1] = double(counts.unmapped);
  }
  return Rcpp::DataFrame::create(Rcpp::Named("seqname") = seqname,
                                 Rcpp::Named("seqlength") = seqlength,
                                 Rcpp::Named("count") = count,
                                 Rcpp::Named("stringsAsFactors") = false);
}
// The counting engine on one file within the regions given (none: every
// record); a failure becomes the R error.
read_counts counts_of(const std::string& bam_path, const std::string& reference, int n_threads,
                      record_filter filter, count_options options, SEXP which_seqnames,
                      SEXP which_starts, SEXP which_ends) {
  scan_request request{bam_path, int(effective_threads(n_threads)), filter, interrupt_hook(bam_path)};
  options.regions = region_request_from_r(which_seqnames, which_starts, which_ends, R_NilValue);
  request.decoded_source = record_source_for(reference, options.regions);
  call_status status;
  plan_index_reading(request, options.regions, which_seqnames, status);
  read_counts counts;
  count_reads(request, options, status, counts);
  finish_call(status, bam_path);
  return counts;
}
}  // namespace

Rcpp::DataFrame count_bam_cpp(const std::string& bam_path, const std::string& reference,
                              int n_threads, int min_mapq, bool include_unmapped,
                              int required_flags, int excluded_flags, SEXP which_seqnames,
                              SEXP which_starts, SEXP which_ends) {
  count_options options;
  options.include_unmapped = include_unmapped;
  const read_counts counts =
      counts_of(bam_path, reference, n_threads, {min_mapq, required_flags, excluded_flags}, options,
                which_seqnames, which_starts, which_ends);
  return count_table(counts, include_unmapped);
}

extern "C" SEXP _Nivostra_count_bam_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                        SEXP include_unmapped, SEXP required_flags,
                                        SEXP excluded_flags, SEXP which_seqnames,
                                        SEXP which_starts, SEXP which_ends) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = count_bam_cpp(
      Rcpp::as<std::string>(bam_path), reference_argument(bam_path), Rcpp::as<int>(n_threads),
      Rcpp::as<int>(min_mapq), Rcpp::as<bool>(include_unmapped), Rcpp::as<int>(required_flags),
      Rcpp::as<int>(excluded_flags), which_seqnames, which_starts, which_ends);
  return rcpp_result_gen;
  END_ENGINE_RCPP
}

// Counts per region, in the order of the region vectors, as doubles.
Rcpp::NumericVector count_regions_cpp(const std::string& bam_path, const std::string& reference,
                                      int n_threads, int min_mapq, int required_flags,
                                      int excluded_flags, SEXP which_seqnames, SEXP which_starts,
                                      SEXP which_ends) {
  count_options options;
  options.per_region = true;
  const read_counts counts =
      counts_of(bam_path, reference, n_threads, {min_mapq, required_flags, excluded_flags}, options,
                which_seqnames, which_starts, which_ends);
  Rcpp::NumericVector result(counts.region_counts.size());
  for (size_t i = 0; i < counts.region_counts.size(); ++i)
    result[R_xlen_t(i)] = double(counts.region_counts[i]);
  return result;
}

extern "C" SEXP _Nivostra_count_regions_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                            SEXP required_flags, SEXP excluded_flags,
                                            SEXP which_seqnames, SEXP which_starts,
                                            SEXP which_ends) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = count_regions_cpp(Rcpp::as<std::string>(bam_path), reference_argument(bam_path),
                                      Rcpp::as<int>(n_threads), Rcpp::as<int>(min_mapq),
                                      Rcpp::as<int>(required_flags), Rcpp::as<int>(excluded_flags),
                                      which_seqnames, which_starts, which_ends);
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
