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
#include <memory>
#include <string_view>
#include <vector>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>


// An external pointer that owns `object`: R deletes it when the pointer is
// collected (or at exit). `protected_value` lives as long as the pointer.
template <class T>
SEXP owning_pointer(std::unique_ptr<T> object, SEXP protected_value = R_NilValue) {
  SEXP handle = PROTECT(R_MakeExternalPtr(object.get(), R_NilValue, protected_value));
  object.release();
  R_RegisterCFinalizerEx(
      handle,
      [](SEXP collected) {
        delete static_cast<T*>(R_ExternalPtrAddr(collected));
        R_ClearExternalPtr(collected);
      },
      TRUE);
  UNPROTECT(1);
  return handle;
}

// Registers the vector classes; called once when the library is loaded.
void register_owned_vectors(DllInfo* dll);

// An integer vector of `values` (taken over).
SEXP owned_integers(std::vector<int32_t> values);

// A raw vector of `n` bytes, not yet written: `*data` receives where to
// write them.
SEXP owned_raw(uint64_t n, char** data);

// A character vector whose element i is dictionary[codes[i]] (codes taken
// over; every code must index `dictionary`, a character vector without NA).
// Columns that repeat a few texts millions of times (CIGARs) take 4 bytes a
// record this way instead of a pointer in R's heap.
SEXP coded_strings(std::vector<int32_t> codes, SEXP dictionary);

// The dictionary as an R character vector of its own copy of the texts,
// each made an R string when first used: a column shown or subset touches
// a few of tens of thousands.
SEXP dictionary_vector(const std::vector<std::string_view>& dictionary);
