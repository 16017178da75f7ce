// The writer's compression team and its ring of sections (see the header).
#include "bigwig/block_pipeline.h"

#include <cstdlib>
#include <new>
#include <exception>

#include "bigwig/writer_internal.h"

namespace bw {

namespace {
// Slots per thread (the team and the driving thread): enough that the team
// always finds a section waiting while the driving thread fills the next.
constexpr size_t SLOTS_PER_THREAD = 4;
}  // namespace

void pipeline_deleter::operator()(block_pipeline* p) const { delete p; }

// The team is joined first because a worker may still be reading a section that is freed here.
block_pipeline::~block_pipeline() {
  stop_team();
  for (slot& s : ring_) std::free(s.section);
}

void block_pipeline::stop_team() {
  {
    // Set under the mutex so that a worker between testing its wait condition and falling asleep
    // can't miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : team_) t.join();
  team_.clear();
}

// With 3 workers the ring has 4 x (3 + 1) = 16 slots, and there are 4 deflate states: 0 to 2 for
// the team, the last for the driving thread. That one stays last even if fewer threads start.
bool block_pipeline::start(int workers, int level, uint32_t section_size) {
  if (workers < 0) workers = 0;
  level_ = level;
  try {
    ring_.resize(SLOTS_PER_THREAD * (static_cast<size_t>(workers) + 1));
    for (slot& s : ring_) {
      s.section = static_cast<uint8_t*>(std::calloc(section_size, 1));
      if (!s.section) return false;
      s.out.resize(compressed_capacity(section_size));
    }
    for (int t = 0; t <= workers; ++t) deflaters_.emplace_back(new thread_deflater());
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int t = 0; t < workers; ++t) {
    try {
      team_.emplace_back(&block_pipeline::work, this, deflaters_[t].get());
    } catch (const std::exception&) {
      break;  // a smaller team: the driving thread compresses what is left
    }
  }
  return true;
}

// Runs without the lock: whoever raised taken_ past i owns the slot until done is set, and head_
// can't pass it before then.
void block_pipeline::compress(uint64_t i, thread_deflater& deflater) {
  slot& s = at(i);
  // Holds the room available on entry to deflate_block and the compressed size afterwards.
  s.out_length = s.out.size();
  s.compressed = deflate_block(deflater, level_, s.out.data(), &s.out_length, s.section,
                               s.section_length);
}

// Needs side_taken_ < side_n_ on entry. The lock is released while the job runs. A failed item
// still counts as done, otherwise drain() would wait forever.
void block_pipeline::run_side_item(std::unique_lock<std::mutex>& lock,
                                   thread_deflater& deflater) {
  const uint32_t k = side_taken_++;
  lock.unlock();
  const int status = side_(k, deflater);
  lock.lock();
  if (status != 0 && side_status_ == 0) side_status_ = status;
  ++side_done_;
  block_done_.notify_one();
}

bool block_pipeline::add_side_work(side_job job, uint32_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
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

int block_pipeline::side_status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return side_status_;
}

void block_pipeline::work(thread_deflater* deflater) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    work_ready_.wait(lock, [this] {
      return stopping_ || taken_ < filled_ || side_taken_ < side_n_;
    });
    if (stopping_) return;
    // Sections come first: a side item is taken only when none is waiting.
    if (taken_ == filled_) {
      run_side_item(lock, *deflater);
      continue;
    }
    const uint64_t i = taken_++;
    lock.unlock();
    compress(i, *deflater);
    lock.lock();
    // Setting done under the lock also makes the compressed bytes visible to the driving thread,
    // the only one waiting on block_done_.
    at(i).done = true;
    block_done_.notify_one();
  }
}

// The head slot is done and no other thread looks at it: it is written
// without the lock.
int block_pipeline::write_head(bigwig_file* fp, std::unique_lock<std::mutex>& lock) {
  slot& s = at(head_);
  lock.unlock();
  // Taken before the write, as the index needs the block's first byte.
  const uint64_t offset = bwTell(fp);
  int status = 0;
  if (!s.compressed) {
    status = 9;
  } else if (!write_here(fp, s.out.data(), s.out_length)) {
    status = 10;
  } else if (add_index_entry(fp, s.place.tid, s.place.tid, s.place.start, s.place.end, offset,
                             s.out_length)) {
    status = 11;
  } else {
    fp->writer->n_blocks += 1;
  }
  lock.lock();
  // After a failure head_ stays put, so the block still counts as pending.
  if (status == 0) {
    s.done = false;
    ++head_;
  }
  return status;
}

// Callers make sure that a section is unwritten; otherwise the final wait might never end. A
// wake-up may come from a side item or a later section, so true only means "check again".
bool block_pipeline::step(bigwig_file* fp, std::unique_lock<std::mutex>& lock, int& status) {
  if (head_ < filled_ && at(head_).done) {
    status = write_head(fp, lock);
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

int block_pipeline::submit(bigwig_file* fp, uint8_t** section, uint32_t length,
                           block_place place) {
  std::unique_lock<std::mutex> lock(mutex_);
  int status = 0;
  // When full, the next slot is still the head's: with 16 slots, head_ 5 and filled_ 21, 21 % 16 =
  // 5.
  while (filled_ - head_ == ring_.size()) {
    if (!step(fp, lock, status)) return status;
  }
  slot& s = at(filled_);
  // The caller's buffer joins the ring and is later released with std::free, so it must come from
  // malloc or calloc and hold a full section.
  std::swap(s.section, *section);
  s.section_length = length;
  s.place = place;
  s.done = false;
  ++filled_;
  if (team_.empty()) {
    // Without a team the section is compressed and written right away.
    while (head_ < filled_) {
      if (!step(fp, lock, status)) return status;
    }
    return 0;
  }
  work_ready_.notify_one();
  while (head_ < filled_ && at(head_).done) {
    if ((status = write_head(fp, lock)) != 0) return status;
  }
  return 0;
}

// A failed write returns before the side work is completed. Side failures aren't returned here but
// kept for side_status().
int block_pipeline::drain(bigwig_file* fp) {
  std::unique_lock<std::mutex> lock(mutex_);
  int status = 0;
  while (head_ < filled_) {
    if (!step(fp, lock, status)) return status;
  }
  while (side_done_ < side_n_) {
    if (side_taken_ < side_n_) {
      run_side_item(lock, *deflaters_.back());
    } else {
      // Every side item is taken, but some are still running in the team.
      block_done_.wait(lock);
    }
  }
  return 0;
}

uint64_t block_pipeline::pending() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return filled_ - head_;
}

}  // namespace bw
