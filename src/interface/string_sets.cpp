/*
 * Turns pooled bytes into Bioconductor objects: the bytes are copied into raw vectors, the starts
 * and widths become an IRanges over them, and a constructor of XVector joins the two. The
 * overloads for a single pool wrap it in a one-element sequence, so the code for several pools
 * does the work. load_string_set_packages() has to run first, because the entry points are found
 * by name in loaded packages. The raw-list builders use none of those entry points.
 */
#include "interface/string_sets.h"

#include <R_ext/Rdynload.h>

#include <cstring>

#include "extract/seq_qual_columns.h"
#include "interface/column_builders.h"
#include "interface/owned_vectors.h"

namespace {

using new_iranges_fn = SEXP (*)(const char*, SEXP, SEXP, SEXP);
using from_tag_fn = SEXP (*)(const char*, const char*, SEXP, SEXP);
using from_tags_fn = SEXP (*)(const char*, const char*, SEXP, SEXP, SEXP);

// Looked up on each use (a lookup in R's table of registered routines,
// once per column built), so that nothing of the process is kept here. The
// wrappers load the packages (Rcpp's namespace lookup, which turns a
// failure into an exception) before anything here runs.
template <class Fn>
Fn entry_point(const char* package, const char* name) {
  // R hands back an untyped function pointer, so Fn must match the signature the package
  // registered. A name that is not registered raises an R error here rather than giving null.
  return reinterpret_cast<Fn>(R_GetCCallable(package, name));
}
new_iranges_fn new_iranges() { return entry_point<new_iranges_fn>("IRanges", "_new_IRanges"); }
from_tag_fn xrawlist_from_tag() {
  return entry_point<from_tag_fn>("XVector", "_new_XRawList_from_tag");
}
from_tags_fn xrawlist_from_tags() {
  return entry_point<from_tags_fn>("XVector", "_new_XRawList_from_tags");
}

}  // namespace

void load_string_set_packages() {
  for (const char* package : {"IRanges", "XVector", "Biostrings"})
    Rcpp::Environment::namespace_env(package);
}

// The ranges are reachable from nothing else while the second constructor allocates, hence the
// PROTECT. The caller keeps the three vectors it passes protected and protects the result.
SEXP build_xrawlist_single(const char* class_name, const char* element_type, SEXP raw_bytes,
                           SEXP starts, SEXP widths) {
  SEXP ranges = PROTECT(new_iranges()("IRanges", starts, widths, R_NilValue));
  SEXP out = xrawlist_from_tag()(class_name, element_type, raw_bytes, ranges);
  UNPROTECT(1);
  return out;
}

// `groups` says which raw vector of `raw_list` each range lies in, so the starts count within that
// vector and not over all the bytes.
SEXP build_xrawlist_grouped(const char* class_name, const char* element_type, SEXP raw_list,
                            SEXP starts, SEXP widths, SEXP groups) {
  SEXP ranges = PROTECT(new_iranges()("IRanges", starts, widths, R_NilValue));
  SEXP out = xrawlist_from_tags()(class_name, element_type, raw_list, ranges, groups);
  UNPROTECT(1);
  return out;
}

SEXP build_string_set(const string_pool& pool, const char* class_name, const char* element_type) {
  return build_string_set(pool_sequence{&pool}, class_name, element_type, 1);
}

SEXP build_string_set(const pool_sequence& pools, const char* class_name,
                      const char* element_type, unsigned threads) {
  string_set_layout layout = lay_out_string_set(pools);
  Rcpp::IntegerVector starts(owned_integers(std::move(layout.starts)));
  Rcpp::IntegerVector widths(owned_integers(std::move(layout.widths)));
  const uint64_t total = byte_count(pools);
  const size_t n_groups = layout.group_base.size();
  Rcpp::List raw_list(n_groups);
  for (size_t g = 0; g < n_groups; ++g) {
    const uint64_t from = layout.group_base[g];
    // A group ends where the next begins, the last one at the total: bases 0 and 2000000000 with
    // 3000000000 bytes in all give raw vectors of 2000000000 and 1000000000 bytes.
    const uint64_t to = g + 1 < n_groups ? layout.group_base[g + 1] : total;
    char* data = nullptr;
    Rcpp::RObject bytes(owned_raw(to - from, &data));
    copy_pool_bytes(pools, from, to, data, threads);
    raw_list[g] = bytes;
  }
  // No group numbers means that one raw vector holds everything. Element 0 is read even when there
  // are no entries, so the layout must always have a first base.
  if (layout.groups.empty())
    return build_xrawlist_single(class_name, element_type, raw_list[0], starts, widths);
  Rcpp::IntegerVector groups = integer_column(layout.groups);
  return build_xrawlist_grouped(class_name, element_type, raw_list, starts, widths, groups);
}

Rcpp::List build_raw_list(const string_pool& pool) { return build_raw_list(pool_sequence{&pool}); }

Rcpp::List build_raw_list(const pool_sequence& pools) {
  Rcpp::List out(static_cast<R_xlen_t>(entry_count(pools)));
  SEXP list = out;
  R_xlen_t i = 0;
  for (const string_pool* pool : pools) {
    // `i` runs on across the pools while `k` restarts in each, so the list keeps the order of the
    // pools and, within them, of their entries.
    for (uint64_t k = 0; k < pool->size(); ++k, ++i) {
      SEXP raw = Rf_allocVector(RAWSXP, R_xlen_t(pool->length(k)));
      SET_VECTOR_ELT(list, i, raw);  // protected by the list from here on
      // An empty entry stays a raw vector of length 0, and its pointer is never used.
      if (pool->length(k)) std::memcpy(RAW(raw), pool->entry(k), pool->length(k));
    }
  }
  return out;
}
