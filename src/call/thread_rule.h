// The one rule by which a call turns a requested thread count into the
// number of threads it uses: 1 for a request below 2 and in a forked child
// whose parent could not release its OpenMP pool (fork_guard.h), else at
// most OpenMP's maximum. Applied once, where the call's request is built
// (scan_request::n_threads holds the result); no part of the call applies it
// again. Pure: any thread may call it.
#pragma once
#include <omp.h>

#include "call/fork_guard.h"

inline unsigned effective_threads(int n_threads) {
  if (n_threads < 2 || forked_without_openmp_release()) return 1;
  unsigned max_threads = unsigned(omp_get_max_threads());
  return unsigned(n_threads) < max_threads ? unsigned(n_threads) : max_threads;
}
