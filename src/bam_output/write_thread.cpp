// The writer's job thread (see the header).
#include "bam_output/write_thread.h"

#include <exception>
#include <new>
#include <system_error>

// Runs jobs on one thread, started by the first post(): post() queues under the mutex and wakes
// run(), which takes them from the front, and wait_until() compares the counts of posted and
// finished jobs. The first failure stays set and makes later calls return false.
write_thread::~write_thread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    queue_.clear();
  }
  posted_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool write_thread::start() {
  started_ = true;
  try {
    thread_ = std::thread(&write_thread::run, this);
  } catch (const std::system_error&) {
    no_thread_ = true;
  }
  return true;
}

void write_thread::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    posted_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    job work = std::move(queue_.front());
    queue_.pop_front();
    // Jobs already queued when one fails are still taken and counted, though not run; otherwise
    // wait_until() would wait forever.
    const bool skip = failed_;
    // Unlocked during the job, so post() can queue the next one meanwhile.
    lock.unlock();
    std::string message;
    bool ok = true;
    if (!skip) {
      try {
        ok = work(message);
      } catch (const std::bad_alloc&) {
        ok = false;
        message = "out of memory";
      }
    }
    lock.lock();
    if (!ok && !failed_) {
      failed_ = true;
      error_ = message;
    }
    ++done_count_;
    finished_.notify_all();
  }
}

bool write_thread::post(job work) {
  if (!started_) start();
  if (no_thread_) {
    if (failed_) return false;
    std::string message;
    try {
      if (work(message)) return true;
    } catch (const std::bad_alloc&) {
      message = "out of memory";
    }
    failed_ = true;
    error_ = message;
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_) return false;
    try {
      queue_.push_back(std::move(work));
    } catch (const std::bad_alloc&) {
      failed_ = true;
      error_ = "out of memory";
      return false;
    }
    ++posted_count_;
  }
  posted_.notify_one();
  return true;
}

bool write_thread::wait_until(uint64_t left) {
  std::unique_lock<std::mutex> lock(mutex_);
  // With 3 posted and 2 done, wait_until(1) returns at once and wait_until(0) sleeps until the
  // third ends. Without a thread both counts stay 0, so nothing blocks.
  finished_.wait(lock, [&] { return posted_count_ - done_count_ <= left; });
  return !failed_;
}

std::string write_thread::error() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_;
}
