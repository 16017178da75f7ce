/*
 * Hands C++ buffers to R as ALTREP vectors of three classes: integers, raw bytes, and strings
 * coded as indexes into a dictionary. A builder moves its data into a heap object owned by an
 * external pointer, which becomes the vector's data1; the methods R calls reach the data through
 * that pointer, and its finalizer frees them. Coded strings keep their dictionary in the same
 * pointer and, once expanded, a plain character vector in data2. The classes must be registered
 * before a builder makes a non-empty vector.
 */
#include "interface/owned_vectors.h"

#include <cstring>
#include <memory>

#include "interface/lazy_strings.h"

#include <R_ext/Altrep.h>

namespace {

R_altrep_class_t integers_class;
R_altrep_class_t raw_class;
R_altrep_class_t coded_class;

using int_buffer = std::vector<int32_t>;

// Serves the integer and the coded class, which both keep an int_buffer in data1. Raw vectors hold
// a byte_buffer there and need bytes_of; the cast cannot tell them apart.
int_buffer& buffer_of(SEXP x) {
  return *static_cast<int_buffer*>(R_ExternalPtrAddr(R_altrep_data1(x)));
}

// `protected_value` lives as long as the vector.
SEXP buffer_handle(std::vector<int32_t> values, SEXP protected_value) {
  return owning_pointer(std::make_unique<int_buffer>(std::move(values)), protected_value);
}

Rboolean inspect_owned(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" owned by Nivostra (%.0f elements)\n", double(buffer_of(x).size()));
  return TRUE;
}

R_xlen_t buffer_length(SEXP x) { return R_xlen_t(buffer_of(x).size()); }

// Integer vectors: R reads and writes the buffer itself.

void* integers_dataptr(SEXP x, Rboolean) { return buffer_of(x).data(); }
const void* integers_dataptr_or_null(SEXP x) { return buffer_of(x).data(); }
int integers_elt(SEXP x, R_xlen_t i) { return buffer_of(x)[size_t(i)]; }

// Copies no more than what is left: of 10 values, a request for 5 from index 8 copies 2 and
// returns 2. A start at or past the end copies nothing and returns 0.
R_xlen_t integers_get_region(SEXP x, R_xlen_t from, R_xlen_t n, int* out) {
  const int_buffer& values = buffer_of(x);
  const R_xlen_t available = R_xlen_t(values.size()) - from;
  const R_xlen_t count = n < available ? n : available;
  if (count > 0) std::memcpy(out, values.data() + from, size_t(count) * sizeof(int));
  return count > 0 ? count : 0;
}

// Raw vectors: one uninitialised allocation, filled by the caller.

struct byte_buffer {
  std::unique_ptr<char[]> bytes;
  uint64_t size = 0;
};

byte_buffer& bytes_of(SEXP x) {
  return *static_cast<byte_buffer*>(R_ExternalPtrAddr(R_altrep_data1(x)));
}

R_xlen_t raw_length(SEXP x) { return R_xlen_t(bytes_of(x).size); }
void* raw_dataptr(SEXP x, Rboolean) { return bytes_of(x).bytes.get(); }
const void* raw_dataptr_or_null(SEXP x) { return bytes_of(x).bytes.get(); }
Rbyte raw_elt(SEXP x, R_xlen_t i) { return Rbyte(bytes_of(x).bytes[size_t(i)]); }

R_xlen_t raw_get_region(SEXP x, R_xlen_t from, R_xlen_t n, Rbyte* out) {
  const byte_buffer& b = bytes_of(x);
  const R_xlen_t available = R_xlen_t(b.size) - from;
  const R_xlen_t count = n < available ? n : available;
  if (count > 0) std::memcpy(out, b.bytes.get() + from, size_t(count));
  return count > 0 ? count : 0;
}

Rboolean inspect_raw(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  Rprintf(" owned by Nivostra (%.0f bytes)\n", double(bytes_of(x).size));
  return TRUE;
}

// Coded strings: element i is the dictionary's string at codes[i]. A
// request for the data pointer makes a plain character vector once (data2)
// and every later access uses it.

SEXP dictionary_of(SEXP x) { return R_ExternalPtrProtected(R_altrep_data1(x)); }

// Turns the codes into real strings once and keeps the result in data2. With the dictionary
// {"50M", "10S40M"}, codes {1, 0, 1} give "10S40M", "50M", "10S40M". The codes stay in place
// afterwards, because buffer_length still takes the length from them.
SEXP expanded(SEXP x) {
  SEXP plain = R_altrep_data2(x);
  if (plain != R_NilValue) return plain;
  const int_buffer& codes = buffer_of(x);
  plain = PROTECT(Rf_allocVector(STRSXP, R_xlen_t(codes.size())));
  // The dictionary's strings all at once (a lazy dictionary makes them
  // here); nothing below allocates, so the pointer stays valid.
  const SEXP* words = STRING_PTR_RO(dictionary_of(x));
  for (size_t i = 0; i < codes.size(); ++i)
    SET_STRING_ELT(plain, R_xlen_t(i), words[codes[i]]);
  // Stored while `plain` is still protected; from here on the vector itself keeps it alive.
  R_set_altrep_data2(x, plain);
  UNPROTECT(1);
  return plain;
}

// Once data2 exists it must be the source, since writes go only there. Before that, just the one
// dictionary entry is fetched, so a lazy dictionary makes a single string.
SEXP coded_elt(SEXP x, R_xlen_t i) {
  SEXP plain = R_altrep_data2(x);
  if (plain != R_NilValue) return STRING_ELT(plain, i);
  return STRING_ELT(dictionary_of(x), buffer_of(x)[size_t(i)]);
}

// A write goes to the expanded copy and not to the dictionary, where one entry may stand for many
// elements.
void coded_set_elt(SEXP x, R_xlen_t i, SEXP value) { SET_STRING_ELT(expanded(x), i, value); }
void* coded_dataptr(SEXP x, Rboolean) { return DATAPTR(expanded(x)); }

// Null tells R that no pointer is ready, so that it can read element by element without forcing
// the expansion.
const void* coded_dataptr_or_null(SEXP x) {
  SEXP plain = R_altrep_data2(x);
  return plain == R_NilValue ? nullptr : DATAPTR(plain);
}

// The dictionary holds no NA, so 1 is right while the vector is coded. After expansion R may have
// written an NA into data2, and 0 then means only that nothing is promised.
int coded_no_na(SEXP x) { return R_altrep_data2(x) == R_NilValue; }

}  // namespace

// No Duplicate method is set for these classes, so R's copies are ordinary vectors and a buffer
// never gets two owners.
void register_owned_vectors(DllInfo* dll) {
  integers_class = R_make_altinteger_class("nivostra_owned_integers", "Nivostra", dll);
  R_set_altrep_Length_method(integers_class, buffer_length);
  R_set_altrep_Inspect_method(integers_class, inspect_owned);
  R_set_altvec_Dataptr_method(integers_class, integers_dataptr);
  R_set_altvec_Dataptr_or_null_method(integers_class, integers_dataptr_or_null);
  R_set_altinteger_Elt_method(integers_class, integers_elt);
  R_set_altinteger_Get_region_method(integers_class, integers_get_region);

  raw_class = R_make_altraw_class("nivostra_owned_raw", "Nivostra", dll);
  R_set_altrep_Length_method(raw_class, raw_length);
  R_set_altrep_Inspect_method(raw_class, inspect_raw);
  R_set_altvec_Dataptr_method(raw_class, raw_dataptr);
  R_set_altvec_Dataptr_or_null_method(raw_class, raw_dataptr_or_null);
  R_set_altraw_Elt_method(raw_class, raw_elt);
  R_set_altraw_Get_region_method(raw_class, raw_get_region);

  coded_class = R_make_altstring_class("nivostra_coded_strings", "Nivostra", dll);
  R_set_altrep_Length_method(coded_class, buffer_length);
  R_set_altrep_Inspect_method(coded_class, inspect_owned);
  R_set_altvec_Dataptr_method(coded_class, coded_dataptr);
  R_set_altvec_Dataptr_or_null_method(coded_class, coded_dataptr_or_null);
  R_set_altstring_Elt_method(coded_class, coded_elt);
  R_set_altstring_Set_elt_method(coded_class, coded_set_elt);
  R_set_altstring_No_NA_method(coded_class, coded_no_na);
}

SEXP owned_integers(std::vector<int32_t> values) {
  // An empty std::vector may have a null data pointer; an ordinary R vector avoids handing that to
  // R.
  if (values.empty()) return Rf_allocVector(INTSXP, 0);
  SEXP handle = PROTECT(buffer_handle(std::move(values), R_NilValue));
  SEXP x = R_new_altrep(integers_class, handle, R_NilValue);
  UNPROTECT(1);
  return x;
}

SEXP owned_raw(uint64_t n, char** data) {
  if (n == 0) {
    SEXP empty = Rf_allocVector(RAWSXP, 0);
    *data = reinterpret_cast<char*>(RAW(empty));
    return empty;
  }
  auto owned = std::make_unique<byte_buffer>();
  // A plain array new leaves the bytes unset, whereas std::make_unique<char[]> would write zeros
  // that the caller then overwrites.
  owned->bytes.reset(new char[n]);
  owned->size = n;
  *data = owned->bytes.get();
  // Only ownership of the struct changes hands here; the bytes do not move, so `*data` stays valid
  // for as long as the vector lives.
  SEXP handle = PROTECT(owning_pointer(std::move(owned)));
  SEXP x = R_new_altrep(raw_class, handle, R_NilValue);
  UNPROTECT(1);
  return x;
}

SEXP coded_strings(std::vector<int32_t> codes, SEXP dictionary) {
  if (codes.empty()) return Rf_allocVector(STRSXP, 0);
  SEXP handle = PROTECT(buffer_handle(std::move(codes), dictionary));
  SEXP x = R_new_altrep(coded_class, handle, R_NilValue);
  UNPROTECT(1);
  return x;
}

// Texts are appended in order, so entry i of the result is dictionary[i] and existing codes keep
// their meaning. The sizes are summed first to reserve the pool in one go.
SEXP dictionary_vector(const std::vector<std::string_view>& dictionary) {
  uint64_t bytes = 0;
  for (std::string_view text : dictionary) bytes += text.size();
  std::vector<string_pool> texts(1);
  texts[0].reserve(dictionary.size(), bytes);
  for (std::string_view text : dictionary) texts[0].append(text.data(), text.size());
  return lazy_character(std::move(texts));
}
