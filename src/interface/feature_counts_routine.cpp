// .Call routine of per-gene counting (bam_count_features()).
#include <Rcpp.h>

#include "counting/feature_counts.h"
#include "interface/call_arguments.h"
#include "interface/engine_call.h"
#include "interface/routines.h"

namespace {
// The counts per gene and the assignment summary, named by reason.
Rcpp::List feature_counts_of(call_request& request, feature_arguments& features) {
  // The MAPQ threshold is an assignment rule here (its records are tallied),
  // not a filter that drops them.
  request.scan.filter.min_mapq = 0;
  feature_counts counts;
  if (request.has_part) features.options.read_mates = mate_reading_of(request);
  run_call(request, [&](call_status& status) {
    count_features(request.scan, std::move(features.table), features.options, status, counts);
  });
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
}  // namespace

extern "C" SEXP _Nivostra_count_features_cpp(SEXP list) {
  return request_routine(list, [](call_request& request) {
    feature_arguments features = feature_arguments_of(request);
    return feature_counts_of(request, features);
  });
}
