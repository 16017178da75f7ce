#include "reader/span_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

bool span_reader::open(const std::string& path, unsigned slices) {
  close();
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  // The file is read from start to end once: let the kernel read further ahead.
  posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  slices_ = slices < 1 ? 1 : slices;
  stopping_ = false;
  // A worker of this open must take only spans started after it: it starts
  // from the generation in force now, so a job left from an earlier file
  // (its buffer long freed) is never seen as new.
  const uint64_t first_seen = generation_;
  // The workers must never take a signal meant for the calling program (an
  // interrupt from the user goes to R's thread), so they start with every
  // signal blocked.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  bool started = true;
  try {
    for (unsigned k = 0; k < slices_; ++k) workers_.emplace_back(&span_reader::work, this, k, first_seen);
  } catch (...) {
    started = false;  // no thread to be had: the read fails, nothing throws
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) close();
  return started;
}

void span_reader::close() {
  wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  job_ready_.notify_all();
  for (std::thread& w : workers_) w.join();
  workers_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void span_reader::start(char* destination, uint64_t offset, uint64_t n) {
  wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job{destination, offset, n};
    pending_ = slices_;
    failed_ = false;
    ++generation_;
  }
  in_flight_ = true;
  job_ready_.notify_all();
}

bool span_reader::wait() {
  if (!in_flight_) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  job_done_.wait(lock, [this] { return pending_ == 0; });
  in_flight_ = false;
  return !failed_;
}

void span_reader::work(unsigned slice, uint64_t seen) {
  // Named so that tools listing a process's threads (top -H, /proc) show
  // what these are; the name is at most 15 characters.
  pthread_setname_np(pthread_self(), reading_thread_name);
  for (;;) {
    job j;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      job_ready_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      j = job_;
    }
    bool ok = read_slice(j, slice);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!ok) failed_ = true;
      if (--pending_ == 0) job_done_.notify_all();
    }
  }
}

bool span_reader::read_slice(const job& j, unsigned slice) const {
  const uint64_t share = j.n / slices_ + 1;
  uint64_t begin = uint64_t(slice) * share, end = begin + share;
  if (begin > j.n) begin = j.n;
  if (end > j.n) end = j.n;
  while (begin < end) {
    ssize_t got = pread(fd_, j.destination + begin, size_t(end - begin), off_t(j.offset + begin));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    begin += uint64_t(got);
  }
  return true;
}
