// .Call wrapper of the pileup: the options list in, the rows out as plain
// columns, which R turns into factors and a data frame.
#include <Rcpp.h>

#include "interface/engine_call.h"
#include "interface/region_arguments.h"
#include "interface/routines.h"
#include "pileup/pileup_engine.h"
#include "reader/hts_record_source.h"

namespace {
pileup_options pileup_options_from_r(Rcpp::List list) {
  pileup_options options;
  options.min_base_quality = Rcpp::as<int>(list["min_base_quality"]);
  options.max_depth = Rcpp::as<double>(list["max_depth"]);
  options.min_nucleotide_depth = uint64_t(Rcpp::as<double>(list["min_nucleotide_depth"]));
  options.min_minor_allele_depth = uint64_t(Rcpp::as<double>(list["min_minor_allele_depth"]));
  options.distinguish_strands = Rcpp::as<bool>(list["distinguish_strands"]);
  options.distinguish_nucleotides = Rcpp::as<bool>(list["distinguish_nucleotides"]);
  options.ignore_query_ns = Rcpp::as<bool>(list["ignore_query_Ns"]);
  options.include_deletions = Rcpp::as<bool>(list["include_deletions"]);
  options.include_insertions = Rcpp::as<bool>(list["include_insertions"]);
  options.breaks = Rcpp::as<std::vector<double>>(list["breaks"]);
  options.query_bins = Rcpp::as<bool>(list["query_bins"]);
  options.mates_once = Rcpp::as<bool>(list["mates_once"]);
  return options;
}

template <class T>
Rcpp::IntegerVector integers(const std::vector<T>& values, int offset = 0) {
  Rcpp::IntegerVector out(values.size());
  for (size_t i = 0; i < values.size(); ++i) out[R_xlen_t(i)] = int(values[i]) + offset;
  return out;
}
}  // namespace

// Columns "ref", "region" and "region_argument" are 1-based; "strand",
// "base" and "bin" are 0 where not told apart.
Rcpp::List pileup_cpp(const std::string& bam_path, const std::string& reference, int n_threads,
                      record_filter filter, SEXP which_seqnames, SEXP which_starts,
                      SEXP which_ends, SEXP options_list) {
  pileup_options options = pileup_options_from_r(Rcpp::List(options_list));
  options.regions = region_request_from_r(which_seqnames, which_starts, which_ends, R_NilValue);
  scan_request request{bam_path, n_threads, filter, interrupt_hook(bam_path), interrupt_check()};
  request.decoded_source = record_source_for(reference, decode_regions_of(options.regions));
  call_status status;
  plan_index_reading(request, options.regions, which_seqnames, status);
  pileup_rows rows;
  compute_pileup(request, options, status, rows);
  finish_call(status, bam_path);
  return Rcpp::List::create(
      Rcpp::Named("ref") = integers(rows.ref, 1), Rcpp::Named("pos") = integers(rows.pos),
      Rcpp::Named("strand") = integers(rows.strand), Rcpp::Named("base") = integers(rows.base),
      Rcpp::Named("bin") = integers(rows.bin), Rcpp::Named("count") = integers(rows.count),
      Rcpp::Named("region") = integers(rows.region, 1),
      Rcpp::Named("region_argument") = integers(rows.region_argument, 1),
      Rcpp::Named("ref_names") = Rcpp::CharacterVector(rows.ref_names.begin(), rows.ref_names.end()));
}

extern "C" SEXP _Nivostra_pileup_cpp(SEXP bam_path, SEXP n_threads, SEXP min_mapq,
                                     SEXP required_flags, SEXP excluded_flags,
                                     SEXP which_seqnames, SEXP which_starts, SEXP which_ends,
                                     SEXP options) {
  BEGIN_RCPP
  return pileup_cpp(Rcpp::as<std::string>(bam_path), reference_argument(bam_path),
                    Rcpp::as<int>(n_threads),
                    {Rcpp::as<int>(min_mapq), Rcpp::as<int>(required_flags),
                     Rcpp::as<int>(excluded_flags)},
                    which_seqnames, which_starts, which_ends, options);
  END_ENGINE_RCPP
}
