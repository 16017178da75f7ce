// A forked child of a process that already ran a parallel region must run its
// own parallel regions to the end, at the thread count it asks for.
#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "call/fork_guard.h"
#include "call/thread_rule.h"

namespace {
int team_size(int threads) {
  int size = 0;
#pragma omp parallel num_threads(threads)
  {
#pragma omp single
    size = omp_get_num_threads();
  }
  return size;
}

// Waits up to `seconds` for the child; kills it and returns -1 if it hangs.
int wait_for_child(pid_t child, int seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
}  // namespace

TEST(ForkGuard, ChildOfParallelParentRunsItsOwnTeam) {
  if (omp_get_max_threads() < 4) GTEST_SKIP() << "needs OMP_NUM_THREADS of at least 4";
  ASSERT_EQ(team_size(4), 4);
  for (int round = 0; round < 3; ++round) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int threads = int(effective_threads(4));
      _exit(team_size(threads) == threads ? threads : 100);
    }
    EXPECT_EQ(wait_for_child(child, 20), 4) << "round " << round;
    EXPECT_FALSE(forked_without_openmp_release());
    EXPECT_EQ(team_size(4), 4);  // the parent builds a new pool
  }
}
