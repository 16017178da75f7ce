// R vectors from the plain column buffers the engines fill: string pools to
// character vectors, reference ids and strand codes to factors, integer
// lists to integer vectors. Called on R's thread after the parallel pass.
#pragma once
#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "extract/string_pool.h"

// An R string of the bytes up to the first NUL (R strings cannot hold one);
// no bytes give "".
SEXP r_string(const char* text, uint64_t length);

// One element per entry; an empty entry becomes "" (never NA). Bytes are
// taken as they are; an entry holding a NUL byte ends there, since R
// strings cannot hold one.
Rcpp::CharacterVector pool_to_character(const string_pool& pool);
// The entries of several pools, in order, as one vector.
Rcpp::CharacterVector pool_to_character(const std::vector<const string_pool*>& pools);
// The same into `out`, allocated beforehand with one element per entry.
void fill_character(Rcpp::CharacterVector& out, const std::vector<const string_pool*>& pools);

// The same as codes into a dictionary of the distinct texts, for columns
// that repeat a few texts millions of times (CIGARs, region labels).
SEXP coded_character(const std::vector<const string_pool*>& pools);

// A factor whose levels are all `names`, in order, used by a record or not;
// ids outside 0 to names.size() - 1 give NA.
Rcpp::IntegerVector reference_factor(const std::vector<int32_t>& ids,
                                     const std::vector<std::string>& names);

// A factor with the levels "+", "-", "*": codes 0, 1, 2 (other codes "+").
Rcpp::IntegerVector strand_factor(const std::vector<int32_t>& codes);

Rcpp::IntegerVector integer_column(const std::vector<int32_t>& values);
Rcpp::CharacterVector character_column(const std::vector<std::string>& values);
