// A thread of the writer's own that runs jobs (writing compressed blocks to
// the file, adding index entries) one at a time, in the order they were
// posted, while the calling thread reads and compresses the next batch.
//
// The first job that fails keeps its message and every job after it is
// dropped; the writer then abandons its file. When no thread can be
// started, post() runs each job on the calling thread instead, so the
// results are the same either way.
//
// Calling thread only (the one that posts); the jobs run on the thread.
// Anything a job reads must stay alive and unchanged until wait_until()
// says it is done; the destructor waits for the running job and drops the
// others.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class write_thread {
 public:
  // True, or false with `error` set to why.
  using job = std::function<bool(std::string& error)>;

  write_thread() = default;
  ~write_thread();
  write_thread(const write_thread&) = delete;
  write_thread& operator=(const write_thread&) = delete;

  // Queues `work` behind the jobs posted before. False once a job has
  // failed (error() says why); `work` is then dropped.
  bool post(job work);
  // Waits until at most `left` posted jobs are still to run or running.
  // False once a job has failed.
  bool wait_until(uint64_t left);
  // The message of the failed job (after a false post or wait_until).
  std::string error() const;

 private:
  void run();
  bool start();

  std::thread thread_;
  bool started_ = false;
  bool no_thread_ = false;  // none could be started: jobs run in post()
  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::condition_variable finished_;
  std::deque<job> queue_;
  uint64_t posted_count_ = 0;
  uint64_t done_count_ = 0;
  bool failed_ = false;
  bool stopping_ = false;
  std::string error_;
};
