// R vectors from the plain column buffers the engines fill: R strings,
// coded character vectors from string pools, factors, integer vectors.
// Called on R's thread after the parallel pass.
#pragma once
#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "extract/string_pool.h"

// An R string of the bytes up to the first NUL (R strings cannot hold one);
// no bytes give "".
SEXP r_string(const char* text, uint64_t length);

// A character vector of the pools' entries, in order, as codes into a
// dictionary of their distinct texts: for columns that repeat a few texts
// millions of times (CIGARs, region labels), coded with up to `threads`
// threads. An entry is made as r_string makes it.
SEXP coded_character(const std::vector<const string_pool*>& pools, unsigned threads);

// Makes `codes` (1-based level numbers) a factor with these levels.
void make_factor(SEXP codes, const Rcpp::CharacterVector& levels);
// "+", "-", "*": the levels of strand factors, in this order.
Rcpp::CharacterVector strand_level_names();

Rcpp::IntegerVector integer_column(const std::vector<int32_t>& values);
