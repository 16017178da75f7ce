// OpenMP after fork(). GNU libgomp keeps its pool of worker threads for the
// thread that started it; a forked child inherits the pool's bookkeeping but
// not its threads, so the child's first parallel region waits forever for
// workers that do not exist. Forked workers (BiocParallel's MulticoreParam,
// parallel::mclapply) started after the parent ran a routine at more than one
// thread would hang.
//
// The guard, registered with pthread_atfork when the library is loaded,
// releases the parent's pool just before every fork (omp_pause_resource_all),
// so the child starts with no pool and builds its own; the parent builds a new
// one at its next parallel region. If the runtime cannot release the pool
// (a fork from inside a parallel region, a runtime without the call), the
// child runs every routine on one thread instead.
#pragma once

// True in a forked child whose parent could not release its OpenMP pool:
// the thread rule then gives one thread.
bool forked_without_openmp_release();
