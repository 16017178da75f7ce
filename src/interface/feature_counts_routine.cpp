// .Call wrapper of the per-gene counting routine.
#include <Rcpp.h>

#include <unordered_map>

#include "counting/feature_counts.h"
#include "call/thread_rule.h"
#include "interface/engine_call.h"
#include "interface/routines.h"
#include "reader/sources/hts_record_source.h"

namespace {
feature_table feature_table_from_r(SEXP seqnames, SEXP starts, SEXP ends, SEXP strands,
                                   SEXP groups, int n_groups) {
  const Rcpp::NumericVector from(starts), to(ends);
  const Rcpp::IntegerVector group(groups);
  if (TYPEOF(seqnames) != STRSXP || TYPEOF(strands) != STRSXP)
    Rcpp::stop("feature sequences and strands must be character vectors");
  const R_xlen_t n = XLENGTH(seqnames);
  if (from.size() != n || to.size() != n || XLENGTH(strands) != n || group.size() != n)
    Rcpp::stop("the feature vectors differ in length");
  feature_table table;
  table.n_groups = size_t(std::max(0, n_groups));
  table.sequence_of.reserve(size_t(n));
  table.starts.reserve(size_t(n));
  table.ends.reserve(size_t(n));
  table.strands.reserve(size_t(n));
  table.groups.reserve(size_t(n));
  // R keeps one CHARSXP per distinct string: a name is converted once.
  std::unordered_map<SEXP, int32_t> sequence_index;
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP name = STRING_ELT(seqnames, i);
    auto found = sequence_index.find(name);
    if (found == sequence_index.end()) {
      found = sequence_index.emplace(name, int32_t(table.sequences.size())).first;
      table.sequences.push_back(name == NA_STRING ? std::string() : std::string(CHAR(name)));
    }
    table.sequence_of.push_back(found->second);
    table.starts.push_back(int64_t(from[i]));
    table.ends.push_back(int64_t(to[i]));
    const char s = CHAR(STRING_ELT(strands, i))[0];
    table.strands.push_back(s == '+' || s == '-' ? s : '*');
    table.groups.push_back(group[i] - 1);
  }
  return table;
}

strand_rule strand_from_code(int code) {
  return code == 1 ? strand_rule::forward : code == 2 ? strand_rule::reverse : strand_rule::none;
}
}  // namespace

// options: strand (0, 1, 2), paired, both_mapped, count_chimeric,
// multi_overlap, fraction, multi_mapping, primary_only, ignore_dup,
// min_overlap, in that order. filter: min MAPQ, required and excluded flags.
Rcpp::List feature_counts_cpp(const std::string& bam_path, const std::string& reference,
                              int n_threads, Rcpp::IntegerVector filter, SEXP seqnames, SEXP starts,
                              SEXP ends, SEXP strands, SEXP groups, int n_groups,
                              Rcpp::IntegerVector option_values) {
  if (filter.size() != 3 || option_values.size() != 10) Rcpp::stop("malformed options");
  feature_count_options options;
  options.strand = strand_from_code(option_values[0]);
  options.paired = option_values[1];
  options.both_mapped = option_values[2];
  options.count_chimeric = option_values[3];
  options.multi_overlap = option_values[4];
  options.fraction = option_values[5];
  options.multi_mapping = option_values[6];
  options.primary_only = option_values[7];
  options.ignore_dup = option_values[8];
  options.min_overlap = option_values[9];
  options.min_mapq = filter[0];
  feature_table table = feature_table_from_r(seqnames, starts, ends, strands, groups, n_groups);
  // The MAPQ threshold is an assignment rule here (its records are tallied),
  // not a filter that drops them.
  scan_request request{bam_path, int(effective_threads(n_threads)), {0, filter[1], filter[2]}, interrupt_hook(bam_path)};
  request.decoded_source = record_source_for(reference);
  call_status status;
  feature_counts counts;
  count_features(request, std::move(table), options, status, counts);
  finish_call(status, bam_path);
  Rcpp::NumericVector summary(n_assignments);
  Rcpp::CharacterVector rows(n_assignments);
  for (int a = 0; a < n_assignments; ++a) {
    summary[a] = double(counts.summary[a]);
    rows[a] = assignment_names[a];
  }
  summary.names() = rows;
  return Rcpp::List::create(Rcpp::Named("counts") = Rcpp::wrap(counts.counts),
                            Rcpp::Named("summary") = summary);
}

extern "C" SEXP _Nivostra_feature_counts_cpp(SEXP bam_path, SEXP n_threads, SEXP filter,
                                             SEXP seqnames, SEXP starts, SEXP ends,
                                             SEXP strands, SEXP groups, SEXP n_groups,
                                             SEXP option_values) {
  BEGIN_RCPP
  Rcpp::RObject rcpp_result_gen;
  Rcpp::RNGScope rcpp_rngScope_gen;
  rcpp_result_gen = feature_counts_cpp(
      Rcpp::as<std::string>(bam_path), reference_argument(bam_path), Rcpp::as<int>(n_threads),
      Rcpp::as<Rcpp::IntegerVector>(filter), seqnames, starts, ends, strands, groups,
      Rcpp::as<int>(n_groups), Rcpp::as<Rcpp::IntegerVector>(option_values));
  return rcpp_result_gen;
  END_ENGINE_RCPP
}
