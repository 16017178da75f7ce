/*
 * Turns engine buffers into R vectors: repeated texts become codes plus a dictionary, integers are
 * copied as one block, and a factor is made by adding attributes to existing codes.
 */
#include "interface/column_builders.h"
#include "extract/text_dictionary.h"
#include "interface/owned_vectors.h"

#include <cstdint>
#include <cstring>
#include <string_view>

SEXP r_string(const char* text, uint64_t length) {
  if (length == 0) return R_BlankString;
  const void* nul = std::memchr(text, 0, length);
  // The bytes "ab", NUL, "c" with length 4 keep 2. The cap below keeps the cast to int from
  // overflowing.
  uint64_t kept = nul ? uint64_t(static_cast<const char*>(nul) - text) : length;
  if (kept > uint64_t(INT32_MAX)) kept = INT32_MAX;
  return Rf_mkCharLenCE(text, int(kept), CE_NATIVE);
}

SEXP coded_character(const std::vector<const string_pool*>& pools, unsigned threads) {
  text_dictionary coded = code_texts(pools, threads);
  // The RObject protects the dictionary from garbage collection while coded_strings allocates.
  Rcpp::RObject dictionary(dictionary_vector(coded.dictionary));
  return coded_strings(std::move(coded.codes), dictionary);
}

void make_factor(SEXP codes, const Rcpp::CharacterVector& levels) {
  Rf_setAttrib(codes, R_LevelsSymbol, levels);
  SEXP factor_class = PROTECT(Rf_mkString("factor"));
  Rf_setAttrib(codes, R_ClassSymbol, factor_class);
  UNPROTECT(1);
}

Rcpp::CharacterVector strand_level_names() {
  return Rcpp::CharacterVector::create(strand_levels[0], strand_levels[1], strand_levels[2]);
}

Rcpp::IntegerVector integer_column(const std::vector<int32_t>& values) {
  Rcpp::IntegerVector out(Rcpp::no_init(static_cast<R_xlen_t>(values.size())));
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!values.empty()) std::memcpy(out.begin(), values.data(), values.size() * sizeof(int32_t));
  return out;
}
