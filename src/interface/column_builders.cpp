#include "interface/column_builders.h"
#include "interface/owned_vectors.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <unordered_map>

namespace {
Rcpp::CharacterVector levels_of(const std::vector<std::string>& names) {
  return Rcpp::CharacterVector(names.begin(), names.end());
}

void make_factor(Rcpp::IntegerVector& codes, Rcpp::CharacterVector levels) {
  codes.attr("levels") = levels;
  codes.attr("class") = "factor";
}
}  // namespace

SEXP r_string(const char* text, uint64_t length) {
  if (length == 0) return R_BlankString;
  const void* nul = std::memchr(text, 0, length);
  uint64_t kept = nul ? uint64_t(static_cast<const char*>(nul) - text) : length;
  if (kept > uint64_t(INT32_MAX)) kept = INT32_MAX;
  return Rf_mkCharLenCE(text, int(kept), CE_NATIVE);
}

Rcpp::CharacterVector pool_to_character(const string_pool& pool) {
  return pool_to_character(std::vector<const string_pool*>{&pool});
}

// Columns such as CIGAR texts, tags and labels repeat a few strings
// millions of times; looking them up here costs a fraction of R's own
// lookup. Columns of mostly distinct strings (read names) are seen to be so
// early and then go straight to R.
constexpr uint64_t cache_trial_entries = 4096;
constexpr size_t cache_max_distinct = cache_trial_entries / 4;

Rcpp::CharacterVector pool_to_character(const std::vector<const string_pool*>& pools) {
  uint64_t n = 0;
  for (const string_pool* pool : pools) n += pool->size();
  Rcpp::CharacterVector out(static_cast<R_xlen_t>(n));
  fill_character(out, pools);
  return out;
}

void fill_character(Rcpp::CharacterVector& out, const std::vector<const string_pool*>& pools) {
  SEXP raw = out;
  R_xlen_t i = 0;
  // Every cached CHARSXP is already an element of `out`, which protects it.
  std::unordered_map<std::string_view, SEXP> seen;
  bool caching = true;
  for (const string_pool* pool : pools) {
    for (uint64_t k = 0; k < pool->size(); ++k, ++i) {
      if (!caching) {
        SET_STRING_ELT(raw, i, r_string(pool->entry(k), pool->length(k)));
        continue;
      }
      const std::string_view text(pool->entry(k), pool->length(k));
      auto hit = seen.find(text);
      if (hit != seen.end()) {
        SET_STRING_ELT(raw, i, hit->second);
      } else {
        SEXP value = r_string(text.data(), text.size());
        SET_STRING_ELT(raw, i, value);
        seen.emplace(text, value);
      }
      if (uint64_t(i) + 1 == cache_trial_entries && seen.size() > cache_max_distinct) {
        caching = false;
        seen = {};
      }
    }
  }
}

SEXP coded_character(const std::vector<const string_pool*>& pools) {
  text_coder coder;
  uint64_t n = 0;
  for (const string_pool* pool : pools) n += pool->size();
  coder.reserve(n);
  for (const string_pool* pool : pools)
    for (uint64_t k = 0; k < pool->size(); ++k)
      coder.add(std::string_view(pool->entry(k), size_t(pool->length(k))));
  Rcpp::RObject dictionary(dictionary_vector(coder.dictionary));
  return coded_strings(std::move(coder.codes), dictionary);
}

Rcpp::IntegerVector reference_factor(const std::vector<int32_t>& ids,
                                     const std::vector<std::string>& names) {
  Rcpp::IntegerVector codes(Rcpp::no_init(static_cast<R_xlen_t>(ids.size())));
  reference_factor_codes(ids.data(), ids.size(), names.size(), codes.begin());
  make_factor(codes, levels_of(names));
  return codes;
}

Rcpp::IntegerVector strand_factor(const std::vector<int32_t>& codes) {
  Rcpp::IntegerVector out(Rcpp::no_init(static_cast<R_xlen_t>(codes.size())));
  strand_factor_codes(codes.data(), codes.size(), out.begin());
  make_factor(out, Rcpp::CharacterVector::create(strand_levels[0], strand_levels[1],
                                                 strand_levels[2]));
  return out;
}

Rcpp::IntegerVector integer_column(const std::vector<int32_t>& values) {
  Rcpp::IntegerVector out(Rcpp::no_init(static_cast<R_xlen_t>(values.size())));
  if (!values.empty()) std::memcpy(out.begin(), values.data(), values.size() * sizeof(int32_t));
  return out;
}

Rcpp::CharacterVector character_column(const std::vector<std::string>& values) {
  Rcpp::CharacterVector out(static_cast<R_xlen_t>(values.size()));
  SEXP raw = out;
  for (size_t i = 0; i < values.size(); ++i)
    SET_STRING_ELT(raw, R_xlen_t(i), r_string(values[i].data(), values[i].size()));
  return out;
}
