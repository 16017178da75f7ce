// The writer's compression team and its ring of sections (see the header).
#include "outputs/block_compressor.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <exception>


// The team is joined before the buffers are freed, since a worker may still be compressing from
// one. Buffers are swapped with the caller's in submit(), so those must come from malloc or calloc
// too.
block_compressor::~block_compressor() {
  stop_team();
  for (slot& s : ring_) std::free(s.section);
}

// The flag is set under the lock so that a worker about to wait cannot miss the wake-up. Workers
// leave without taking the sections still waiting; drain() has to come first if they are to be
// written.
void block_compressor::stop_team() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : team_) t.join();
  team_.clear();
}

bool block_compressor::start(int workers, int level, block_format format,
                             uint32_t section_size, block_sink sink, size_t slots_per_thread) {
  if (workers < 0) workers = 0;
  level_ = level;
  format_ = format;
  if (format == block_format::bgzf && section_size > bgzf_max_input) return false;
  const size_t out_size =
      format == block_format::bgzf ? bgzf_max_block : zlib_bound(section_size);
  try {
    sink_ = std::move(sink);
    // Three workers with 4 slots each make 4 * (3 + 1) = 16 slots. The ring never has size 0,
    // which at() needs for its modulo.
    ring_.resize(std::max<size_t>(slots_per_thread, 1) * (static_cast<size_t>(workers) + 1));
    for (slot& s : ring_) {
      s.section = static_cast<uint8_t*>(std::calloc(section_size, 1));
      if (!s.section) return false;
      s.out.resize(out_size);
    }
    // One state more than there are workers: the last belongs to the driving thread. It stays the
    // last even when fewer threads start, so deflaters_.back() is never shared with a worker.
    for (int t = 0; t <= workers; ++t) deflaters_.emplace_back(new block_deflater());
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int t = 0; t < workers; ++t) {
    try {
      team_.emplace_back(&block_compressor::work, this, deflaters_[t].get());
    } catch (const std::exception&) {
      break;  // a smaller team: the driving thread compresses what is left
    }
  }
  return true;
}

// Runs without the lock. Raising taken_ under the lock gave index `i` to one thread alone, and the
// slot is not reused before it is written.
void block_compressor::compress(uint64_t i, block_deflater& deflater) {
  slot& s = at(i);
  s.out_length = format_ == block_format::bgzf
                     ? deflater.bgzf(level_, s.section, s.section_length, s.out.data())
                     : deflater.zlib(level_, s.section, s.section_length, s.out.data(),
                                     s.out.size());
  // Length 0 marks a failure. It is not reported here but by write_head(), when the block's turn
  // comes.
  s.compressed = s.out_length != 0;
}

// Returns with the lock held again. A failed item still counts as done, or drain() would wait for
// it forever; the first failure recorded is kept.
void block_compressor::run_side_item(std::unique_lock<std::mutex>& lock,
                                   block_deflater& deflater) {
  const uint32_t k = side_taken_++;
  lock.unlock();
  const int status = side_(k, deflater);
  lock.lock();
  if (status != 0 && side_status_ == 0) side_status_ = status;
  ++side_done_;
  block_done_.notify_one();
}

bool block_compressor::add_side_work(side_job job, uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A job with items is never replaced, as its counters are not reset. After a call with `n` 0
  // another job can still be set.
  if (side_n_ != 0) return false;
  try {
    side_ = std::move(job);
  } catch (const std::bad_alloc&) {
    return false;
  }
  side_n_ = n;
  work_ready_.notify_all();
  return true;
}

int block_compressor::side_status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return side_status_;
}

void block_compressor::work(block_deflater* deflater) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] {
      return stopping_ || taken_ < filled_ || side_taken_ < side_n_;
    });
    if (stopping_) return;
    // Awake, not stopping and with no section left, the thread can only have been woken for a side
    // item. Sections thus go before side work.
    if (taken_ == filled_) {
      run_side_item(lock, *deflater);
      continue;
    }
    const uint64_t i = taken_++;
    lock.unlock();
    compress(i, *deflater);
    lock.lock();
    at(i).done = true;
    block_done_.notify_one();
  }
}

// The head slot is done and no other thread looks at it: it is written
// without the lock.
int block_compressor::write_head(std::unique_lock<std::mutex>& lock) {
  // The lock is released during the sink call so that workers go on meanwhile. head_ moves only
  // after a successful write; on failure the block still counts as pending.
  slot& s = at(head_);
  lock.unlock();
  const int status = s.compressed ? sink_(s.out.data(), s.out_length, s.place) : compress_failed;
  lock.lock();
  if (status == 0) {
    s.done = false;
    ++head_;
  }
  return status;
}

// Call it only while head_ < filled_. Reaching the wait then means that a worker holds the head
// section and will signal when it is done. A wake-up for another reason does no harm, since the
// callers test their condition again.
bool block_compressor::step(std::unique_lock<std::mutex>& lock, int& status) {
  if (head_ < filled_ && at(head_).done) {
    status = write_head(lock);
    return status == 0;
  }
  if (taken_ < filled_) {
    const uint64_t i = taken_++;
    lock.unlock();
    compress(i, *deflaters_.back());
    lock.lock();
    at(i).done = true;
    return true;
  }
  block_done_.wait(lock);
  return true;
}

int block_compressor::submit(uint8_t** section, uint32_t length, block_place place) {
  std::unique_lock<std::mutex> lock(mutex_);
  int status = 0;
  // The counters only grow, so their difference is the number of used slots: with 16 slots,
  // filled_ 20 and head_ 4 mean full, and one write frees the slot of section 4 for section 20.
  while (filled_ - head_ == ring_.size()) {
    if (!step(lock, status)) return status;
  }
  slot& s = at(filled_);
  std::swap(s.section, *section);
  s.section_length = length;
  s.place = place;
  s.done = false;
  ++filled_;
  if (team_.empty()) {
    // Without a team the section is compressed and written right away.
    while (head_ < filled_) {
      // Takes two turns per section: the first compresses it, the second finds it done and writes
      // it.
      if (!step(lock, status)) return status;
    }
    return 0;
  }
  work_ready_.notify_one();
  // Writes what is ready without waiting, and stops at the first section not yet compressed so
  // that the order holds.
  while (head_ < filled_ && at(head_).done) {
    if ((status = write_head(lock)) != 0) return status;
  }
  return 0;
}

int block_compressor::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  int status = 0;
  while (head_ < filled_) {
    if (!step(lock, status)) return status;
  }
  // The driving thread takes side items too, then waits for those still running in the team. Their
  // failures do not change the 0 returned here; side_status() tells them.
  while (side_done_ < side_n_) {
    if (side_taken_ < side_n_) {
      run_side_item(lock, *deflaters_.back());
    } else {
      block_done_.wait(lock);
    }
  }
  return 0;
}

uint64_t block_compressor::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return filled_ - head_;
}
