// The two routines through which R asks the OpenMP runtime for its limits.
#include <Rcpp.h>
#include <omp.h>

#include "interface/engine_call.h"
#include "interface/routines.h"

int openmp_max_threads_cpp() { return omp_get_max_threads(); }

// The values are set by position, so their order must match the names set below: element 0 is
// "release", element 1 "thread_limit".
Rcpp::IntegerVector openmp_fork_info_cpp() {
  SEXP info = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(info)[0] = 1;
  INTEGER(info)[1] = omp_get_thread_limit();
  // `info` has to be protected by now, because this allocation may start a garbage collection;
  // `names` is protected for the allocations after it.
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("release"));
  SET_STRING_ELT(names, 1, Rf_mkChar("thread_limit"));
  Rf_setAttrib(info, R_NamesSymbol, names);
  UNPROTECT(2);
  return Rcpp::IntegerVector(info);
}

extern "C" SEXP _Nivostra_openmp_max_threads_cpp() {
  return call_routine([] { return openmp_max_threads_cpp(); });
}

extern "C" SEXP _Nivostra_openmp_fork_info_cpp() {
  return call_routine([] { return openmp_fork_info_cpp(); });
}
