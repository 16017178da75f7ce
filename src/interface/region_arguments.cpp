/*
 * Turns region arguments from R into plain C++ vectors and settles whether a BAM file is read
 * through its index. Missing values become flags beside the data, so the engines need no R
 * objects. Strands and index settings arrive as attributes of the sequence names, so those names
 * must reach these functions with their attributes intact. The regions are converted first, as
 * planning takes the converted form.
 */
#include "interface/region_arguments.h"

#include <cstdlib>
#include <cstring>

#include "interface/engine_call.h"
#include "reader/header/file_kind.h"


region_request region_request_from_r(SEXP seqnames, SEXP starts, SEXP ends, SEXP labels) {
  const Rcpp::CharacterVector names(seqnames);
  const Rcpp::IntegerVector start_values(starts);
  const Rcpp::IntegerVector end_values(ends);
  const R_xlen_t n = names.size();

  region_request request;
  request.seqnames.reserve(size_t(n));
  request.missing.assign(size_t(n), 0);
  request.seqname_missing.assign(size_t(n), 0);
  request.starts.assign(start_values.begin(), start_values.end());
  request.ends.assign(end_values.begin(), end_values.end());
  for (R_xlen_t i = 0; i < n; ++i) {
    const bool name_na = Rcpp::CharacterVector::is_na(names[i]);
    // A missing name is stored as "", so only `seqname_missing` tells it from a name that is
    // really empty.
    request.seqnames.emplace_back(name_na ? "" : std::string(names[i]));
    request.seqname_missing[i] = name_na;
    // A position past the end of a shorter vector counts as NA: with three names and two starts,
    // the third region is marked missing.
    const bool start_na = i >= start_values.size() || start_values[i] == NA_INTEGER;
    const bool end_na = i >= end_values.size() || end_values[i] == NA_INTEGER;
    request.missing[i] = name_na || start_na || end_na;
  }
  if (!Rf_isNull(labels)) {
    const Rcpp::CharacterVector label_values(labels);
    // Labels of another length are ignored without an error, leaving `labels` empty.
    if (label_values.size() == n) {
      request.labels.reserve(size_t(n));
      request.label_missing.assign(size_t(n), 0);
      for (R_xlen_t i = 0; i < n; ++i) {
        const bool na = Rcpp::CharacterVector::is_na(label_values[i]);
        request.labels.emplace_back(na ? "" : std::string(label_values[i]));
        request.label_missing[i] = na;
      }
    }
  }
  // Strands ride on the names as their attribute "strand" (one of "+", "-",
  // "*" per region), set by the R side only when strands are not ignored;
  // that keeps the argument lists of the routines that take regions as
  // they are.
  const SEXP strands = Rf_getAttrib(seqnames, Rf_install("strand"));
  if (!Rf_isNull(strands)) {
    const Rcpp::CharacterVector strand_values(strands);
    if (strand_values.size() != n) Rcpp::stop("one strand per region is needed");
    request.strands.reserve(size_t(n));
    for (R_xlen_t i = 0; i < n; ++i) {
      const bool na = Rcpp::CharacterVector::is_na(strand_values[i]);
      const char c = na ? '*' : strand_values[i][0];
      // NA, an empty string and any other text all become '*'.
      request.strands.push_back(c == '+' || c == '-' ? c : '*');
    }
  }
  return request;
}

index_settings index_settings_from_r(SEXP seqnames) {
  index_settings settings;
  const SEXP use = Rf_getAttrib(seqnames, Rf_install("use_index"));
  // Unless "use_index" is a single logical, the defaults stand and "index" is not read at all.
  if (TYPEOF(use) != LGLSXP || XLENGTH(use) != 1) return settings;
  const int value = LOGICAL(use)[0];
  // NA_LOGICAL is a non-zero int, so it has to be tested before the plain truth test, which would
  // take it for TRUE.
  settings.use = value == NA_LOGICAL ? index_use::when_cheaper
                 : value             ? index_use::always
                                     : index_use::never;
  const SEXP path = Rf_getAttrib(seqnames, Rf_install("index"));
  if (TYPEOF(path) == STRSXP && XLENGTH(path) == 1 && STRING_ELT(path, 0) != NA_STRING)
    settings.path = Rf_translateCharUTF8(STRING_ELT(path, 0));
  return settings;
}

void plan_index_reading(scan_request& request, const region_request& regions, SEXP seqnames,
                        call_status& status) {
  index_settings settings = index_settings_from_r(seqnames);
  // Leaves the request untouched before the file is even looked at.
  if (regions.empty() || settings.use == index_use::never) return;
  settings.threads = unsigned(request.n_threads);
  // A CRAM or SAM decoder finds its own index (.crai) for the regions.
  if (decoded_by_htslib(sniff_path(request.path))) return;
  read_plan plan;
  const bool planned = plan_reading(request.path, settings, regions, plan, status);
  // Must come before the plan is used: the cause of the failure is in `status`, and the call fails
  // here.
  if (!planned) finish_call(status, request.path);
  if (profile_switch("NIVOSTRA_INDEX_PROFILE")) status.log.add(log_level::profile, plan.summary);
  use_read_plan(request, plan);
}

