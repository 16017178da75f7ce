// Bioconductor string sets (DNAStringSet, PhredQuality) and raw-vector lists
// from merged string pools. A string set is made in one step through the C
// entry points of IRanges and XVector: the pool's bytes are copied once into
// one raw vector (a few above 2^31 - 1 bytes) and the entries become ranges
// of it, never one R object per record.
#pragma once
#include <Rcpp.h>

#include "extract/seq_qual_columns.h"
#include "extract/string_pool.h"

// Loads IRanges, XVector and Biostrings (an R error when one is missing);
// call before anything below, and before a long read.
void load_string_set_packages();

// `class_name` "DNAStringSet" with element type "DNAString", or
// "PhredQuality" with "BString".
SEXP build_string_set(const string_pool& pool, const char* class_name, const char* element_type);  // unprotected
// The same over the entries of several pools in order, their bytes copied
// into the raw vector on up to `threads` threads.
SEXP build_string_set(const pool_sequence& pools, const char* class_name,
                      const char* element_type, unsigned threads);  // unprotected

// One raw vector per entry holding a copy of its bytes.
Rcpp::List build_raw_list(const string_pool& pool);
Rcpp::List build_raw_list(const pool_sequence& pools);

SEXP build_xrawlist_single(const char* class_name, const char* element_type, SEXP raw_bytes,
                           SEXP starts, SEXP widths);
SEXP build_xrawlist_grouped(const char* class_name, const char* element_type, SEXP raw_list,
                            SEXP starts, SEXP widths, SEXP groups);
