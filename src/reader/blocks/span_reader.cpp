#include "reader/blocks/span_reader.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <utility>

#include "reader/blocks/remote_file.h"

bool span_reader::open(const std::string& path, unsigned slices,
                       const remote_settings& remote) {
  return open(open_file_bytes(path, remote), slices);
}

bool span_reader::open(std::unique_ptr<byte_reader> bytes, unsigned slices) {
  close();
  if (!bytes) return false;
  bytes_ = std::move(bytes);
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
    for (unsigned k = 0; k < slices_; ++k) {
      workers_.emplace_back(&span_reader::work, this, k, first_seen);
      // Named here, so that the name is there once open returns: tools
      // listing a process's threads (top -H, /proc) show what these are
      // (at most 15 characters).
      pthread_setname_np(workers_.back().native_handle(), reading_thread_name);
    }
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
  bytes_.reset();
}

void span_reader::start(char* destination, uint64_t offset, uint64_t n) {
  start(std::vector<piece>{piece{destination, offset, n}});
}

void span_reader::start(std::vector<piece> pieces) {
  wait();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    uint64_t n = 0;
    for (const piece& p : pieces) n += p.n;
    job_.pieces = std::move(pieces);
    job_.n = n;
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

bool span_reader::done() {
  if (!in_flight_) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_ == 0;
}

void span_reader::work(unsigned slice, uint64_t seen) {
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

bool span_reader::read_now(char* destination, uint64_t offset, uint64_t n) const {
  return bytes_ && bytes_->read_at(destination, offset, n);
}

uint64_t span_reader::file_size() const { return bytes_ ? bytes_->size() : 0; }

// The slice is a share of the pieces' bytes taken as one run; it reads the
// part of each piece that falls in its share.
bool span_reader::read_slice(const job& j, unsigned slice) const {
  const uint64_t share = j.n / slices_ + 1;
  uint64_t slice_begin = uint64_t(slice) * share, slice_end = slice_begin + share;
  if (slice_begin > j.n) slice_begin = j.n;
  if (slice_end > j.n) slice_end = j.n;
  uint64_t piece_start = 0;
  for (const piece& p : j.pieces) {
    const uint64_t piece_end = piece_start + p.n;
    uint64_t begin = std::max(slice_begin, piece_start), end = std::min(slice_end, piece_end);
    if (begin < end) {
      const uint64_t within = begin - piece_start;
      if (!p.destination)
        bytes_->fetch(p.offset + within, end - begin);
      else if (!bytes_->read_at(p.destination + within, p.offset + within, end - begin))
        return false;
    }
    piece_start = piece_end;
    if (piece_start >= slice_end) break;
  }
  return true;
}
