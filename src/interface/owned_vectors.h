// Vectors whose data stay in memory the library allocated, handed to R
// without a copy. R's garbage collector counts only its own heap, so results
// of hundreds of MB built in R's heap make it run full collections (each
// walks every object of the session) while the result is assembled; these
// vectors do not, and they cost no copy.
//
// To R they are ordinary vectors (ALTREP ones): R code reads and writes them
// as usual, and serialises them as plain vectors.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

// Registers the vector classes; called once when the library is loaded.
void register_owned_vectors(DllInfo* dll);

// An integer vector of `values` (taken over).
SEXP owned_integers(std::vector<int32_t> values);

// A character vector whose element i is dictionary[codes[i]] (codes taken
// over; every code must index `dictionary`, a character vector without NA).
// Columns that repeat a few texts millions of times (CIGARs) take 4 bytes a
// record this way instead of a pointer in R's heap.
SEXP coded_strings(std::vector<int32_t> codes, SEXP dictionary);

// The codes and dictionary of `texts`: equal texts share a code (texts of
// up to 23 bytes always; longer ones get a code each).
struct text_codes {
  std::vector<int32_t> codes;
  std::vector<std::string_view> dictionary;
};
template <class TextAt>
text_codes code_texts(uint64_t n, TextAt text_at);

// The dictionary as an R character vector.
SEXP dictionary_vector(const std::vector<std::string_view>& dictionary);

#include "alignments/cigar_string_cache.h"

template <class TextAt>
text_codes code_texts(uint64_t n, TextAt text_at) {
  text_codes out;
  out.codes.resize(n);
  cigar_string_cache<int32_t> cache;
  int32_t empty_code = -1;
  for (uint64_t i = 0; i < n; ++i) {
    const std::string_view text = text_at(i);
    if (text.empty()) {
      if (empty_code < 0) {
        empty_code = int32_t(out.dictionary.size());
        out.dictionary.push_back(text);
      }
      out.codes[i] = empty_code;
      continue;
    }
    out.codes[i] = cache.get(text.data(), uint32_t(text.size()), [&](const char*, uint32_t) {
      out.dictionary.push_back(text);
      return int32_t(out.dictionary.size() - 1);
    });
  }
  return out;
}
