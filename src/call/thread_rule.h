// The one rule by which every routine turns a requested thread count into
// the number of threads it uses.
#pragma once
#include <omp.h>

#include "call/fork_guard.h"

inline unsigned effective_threads(int n_threads) {
  if (n_threads < 2 || forked_without_openmp_release()) return 1;
  unsigned max_threads = unsigned(omp_get_max_threads());
  return unsigned(n_threads) < max_threads ? unsigned(n_threads) : max_threads;
}
