#include "interface/lazy_strings.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "interface/column_builders.h"
#include "interface/owned_vectors.h"
#include "interface/routines.h"

#include <R_ext/Altrep.h>

namespace {

// The entries of several pools seen as one sequence.
struct pooled_entries {
  std::vector<string_pool> parts;
  std::vector<uint64_t> ends;  // ends[k]: one past the last index held by parts[k]

  std::string_view entry(uint64_t i) const {
    const size_t k = size_t(std::upper_bound(ends.begin(), ends.end(), i) - ends.begin());
    const uint64_t local = i - (k == 0 ? 0 : ends[k - 1]);
    return {parts[k].entry(local), size_t(parts[k].length(local))};
  }
};

// One vector's state. `made` is the cache of elements already turned into
// R strings (data2 of the vector, a plain character vector); `is_made`
// tells which of its elements hold them. Once every element is made the
// pools are let go.
struct lazy_state {
  std::shared_ptr<const pooled_entries> entries;
  uint64_t n = 0;
  bool has_na_text = false;
  std::string na_text;
  std::vector<bool> is_made;
  uint64_t n_made = 0;
  bool assigned = false;  // an element was set from R, so it may be NA
};

R_altrep_class_t lazy_class;

lazy_state* state_of(SEXP x) {
  return static_cast<lazy_state*>(R_ExternalPtrAddr(R_altrep_data1(x)));
}

SEXP new_lazy_vector(std::unique_ptr<lazy_state> state) {
  SEXP handle = PROTECT(owning_pointer(std::move(state)));
  SEXP x = R_new_altrep(lazy_class, handle, R_NilValue);
  UNPROTECT(1);
  return x;
}

SEXP make_element(const lazy_state& s, uint64_t i) {
  const std::string_view text = s.entries->entry(i);
  if (s.has_na_text && text == s.na_text) return NA_STRING;
  return r_string(text.data(), text.size());
}

// The cache vector, allocated on the first access.
SEXP cache_of(SEXP x, lazy_state& s) {
  SEXP made = R_altrep_data2(x);
  if (made != R_NilValue) return made;
  made = PROTECT(Rf_allocVector(STRSXP, R_xlen_t(s.n)));
  R_set_altrep_data2(x, made);
  UNPROTECT(1);
  s.is_made.assign(s.n, false);
  return made;
}

void mark_made(lazy_state& s, uint64_t i) {
  if (s.is_made[i]) return;
  s.is_made[i] = true;
  if (++s.n_made == s.n) {
    s.entries.reset();
    std::vector<bool>().swap(s.is_made);
  }
}

bool complete(const lazy_state& s) { return s.n_made == s.n; }

// Makes every element not made yet. Columns that repeat a few strings
// (low-cardinality tags) look each one up here once; columns of mostly
// distinct strings are seen to be so early and go straight to R.
void make_all(SEXP x, lazy_state& s) {
  if (complete(s)) return;
  SEXP made = cache_of(x, s);
  constexpr uint64_t trial_entries = 4096;
  constexpr size_t max_distinct = trial_entries / 4;
  std::unordered_map<std::string_view, SEXP> seen;  // values are protected by `made`
  bool caching = true;
  const std::shared_ptr<const pooled_entries> entries = s.entries;
  for (uint64_t i = 0; i < s.n; ++i) {
    if (s.is_made[i]) continue;
    SEXP value;
    if (caching) {
      const std::string_view text = entries->entry(i);
      auto hit = seen.find(text);
      value = hit != seen.end() ? hit->second : make_element(s, i);
      if (hit == seen.end()) seen.emplace(text, value);
      if (i + 1 == trial_entries && seen.size() > max_distinct) {
        caching = false;
        seen = {};
      }
    } else {
      value = make_element(s, i);
    }
    SET_STRING_ELT(made, R_xlen_t(i), value);
    mark_made(s, i);
    if (complete(s)) break;  // the pools and the flags are gone now
  }
}

// ALTREP methods.

R_xlen_t lazy_length(SEXP x) { return R_xlen_t(state_of(x)->n); }

SEXP lazy_elt(SEXP x, R_xlen_t i) {
  lazy_state& s = *state_of(x);
  SEXP made = cache_of(x, s);
  if (complete(s) || s.is_made[uint64_t(i)]) return STRING_ELT(made, i);
  SEXP value = make_element(s, uint64_t(i));
  SET_STRING_ELT(made, i, value);
  mark_made(s, uint64_t(i));
  return value;
}

void lazy_set_elt(SEXP x, R_xlen_t i, SEXP value) {
  lazy_state& s = *state_of(x);
  SET_STRING_ELT(cache_of(x, s), i, value);
  s.assigned = true;
  if (!complete(s)) mark_made(s, uint64_t(i));
}

void* lazy_dataptr(SEXP x, Rboolean) {
  lazy_state& s = *state_of(x);
  cache_of(x, s);
  make_all(x, s);
  return DATAPTR(R_altrep_data2(x));
}

const void* lazy_dataptr_or_null(SEXP x) {
  const lazy_state& s = *state_of(x);
  return complete(s) ? DATAPTR(R_altrep_data2(x)) : nullptr;
}

int lazy_no_na(SEXP x) {
  const lazy_state& s = *state_of(x);
  return !s.has_na_text && !s.assigned;
}

std::unique_ptr<lazy_state> share(const lazy_state& s) {
  auto copy = std::make_unique<lazy_state>();
  copy->entries = s.entries;
  copy->n = s.n;
  copy->has_na_text = s.has_na_text;
  copy->na_text = s.na_text;
  return copy;
}

// A copy of a vector none of whose strings are made yet is another lazy
// vector on the same pools; otherwise R copies the made strings.
SEXP lazy_duplicate(SEXP x, Rboolean) {
  const lazy_state& s = *state_of(x);
  if (s.n_made > 0 || s.n == 0) return nullptr;
  return new_lazy_vector(share(s));
}

Rboolean lazy_inspect(SEXP x, int, int, int, void (*)(SEXP, int, int, int)) {
  const lazy_state& s = *state_of(x);
  Rprintf(" lazy strings (%.0f of %.0f made)\n", double(s.n_made), double(s.n));
  return TRUE;
}

}  // namespace

void register_lazy_strings(DllInfo* dll) {
  lazy_class = R_make_altstring_class("nivostra_lazy_strings", "Nivostra", dll);
  R_set_altrep_Length_method(lazy_class, lazy_length);
  R_set_altrep_Duplicate_method(lazy_class, lazy_duplicate);
  R_set_altrep_Inspect_method(lazy_class, lazy_inspect);
  R_set_altvec_Dataptr_method(lazy_class, lazy_dataptr);
  R_set_altvec_Dataptr_or_null_method(lazy_class, lazy_dataptr_or_null);
  R_set_altstring_Elt_method(lazy_class, lazy_elt);
  R_set_altstring_Set_elt_method(lazy_class, lazy_set_elt);
  R_set_altstring_No_NA_method(lazy_class, lazy_no_na);
}

SEXP lazy_character(std::vector<string_pool> parts) {
  auto entries = std::make_shared<pooled_entries>();
  uint64_t n = 0;
  for (string_pool& part : parts) {
    if (part.size() == 0) continue;
    n += part.size();
    entries->ends.push_back(n);
    entries->parts.push_back(std::move(part));
  }
  if (n == 0) return Rf_allocVector(STRSXP, 0);
  auto s = std::make_unique<lazy_state>();
  s->entries = std::move(entries);
  s->n = n;
  return new_lazy_vector(std::move(s));
}

bool is_lazy_pending(SEXP x) {
  return R_altrep_inherits(x, lazy_class) && !complete(*state_of(x));
}

SEXP na_where_equal(SEXP x, const std::string& na_text) {
  if (R_altrep_inherits(x, lazy_class) && state_of(x)->n_made == 0) {
    std::unique_ptr<lazy_state> s = share(*state_of(x));
    s->has_na_text = true;
    s->na_text = na_text;
    return new_lazy_vector(std::move(s));
  }
  const R_xlen_t n = XLENGTH(x);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP value = STRING_ELT(x, i);
    const bool equal = value != NA_STRING && size_t(LENGTH(value)) == na_text.size() &&
                       std::memcmp(CHAR(value), na_text.data(), na_text.size()) == 0;
    SET_STRING_ELT(out, i, equal ? NA_STRING : value);
  }
  UNPROTECT(1);
  return out;
}

extern "C" SEXP _Nivostra_na_where_equal_cpp(SEXP x, SEXP na_text) {
  if (TYPEOF(x) != STRSXP) Rf_error("`x` must be a character vector");
  if (TYPEOF(na_text) != STRSXP || XLENGTH(na_text) != 1 || STRING_ELT(na_text, 0) == NA_STRING)
    Rf_error("`na_text` must be one string");
  return na_where_equal(x, CHAR(STRING_ELT(na_text, 0)));
}

extern "C" SEXP _Nivostra_is_lazy_pending_cpp(SEXP x) {
  return Rf_ScalarLogical(is_lazy_pending(x));
}
