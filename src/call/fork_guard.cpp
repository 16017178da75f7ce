#include "call/fork_guard.h"

#include <omp.h>
#include <pthread.h>

namespace {
// Written by the forking thread in the prepare handler and read by the same
// thread (the only one the child has) in the child handler.
bool pool_released_before_fork = true;
bool single_thread_after_fork = false;

void release_pool_before_fork() {
  pool_released_before_fork = omp_pause_resource_all(omp_pause_soft) == 0;
}

void note_fork_in_child() {
  if (!pool_released_before_fork) single_thread_after_fork = true;
}

// Registered once when the library is loaded; glibc drops the handlers of a
// library that is unloaded.
const bool fork_guard_registered =
    pthread_atfork(release_pool_before_fork, nullptr, note_fork_in_child) == 0;
}  // namespace

bool forked_without_openmp_release() {
  (void)fork_guard_registered;
  return single_thread_after_fork;
}
