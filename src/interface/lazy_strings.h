// Character vectors whose elements become R strings only when R asks for
// them. Making millions of distinct R strings (read names, MD tags) is
// serial work in R's global string table, and every garbage collection then
// walks them all; a lazy vector keeps the bytes in the engine's string pools
// and makes each string on first access, once.
//
// To R it is an ordinary character vector (an ALTREP one): element access,
// subsetting, identical(), serialisation (as a plain vector) all work. Code
// that asks for the whole data pointer gets every element made at once.
#pragma once
#include <string>
#include <vector>

#include "extract/string_pool.h"

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

// Registers the vector class; called once when the library is loaded.
void register_lazy_strings(DllInfo* dll);

// A character vector of the entries of `parts`, in order (the pools are
// taken over). An empty entry is "", an entry holding a NUL byte ends there.
SEXP lazy_character(std::vector<string_pool> parts);

// `x` with every element equal to `na_text` made NA. A lazy vector whose
// strings are not made yet stays lazy (the two share their pools); any
// other character vector is copied.
SEXP na_where_equal(SEXP x, const std::string& na_text);

// Whether `x` is a lazy vector of which some elements are not made yet.
bool is_lazy_pending(SEXP x);
