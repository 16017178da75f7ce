// The rows of a pileup as the engine hands them over: chunks of rows of one
// reference and one region, each chunk's columns in one block of memory of
// exactly its size.
//
// A pileup can make hundreds of millions of rows, which the caller copies
// into its own columns chunk by chunk. So that the two copies are never
// held in full at once, released chunks must give their pages back to the
// system as the copy goes, which memory freed to the heap does not do. So
// chunks are cut from mapped slabs of their own (row_arena), one slab at a
// time per thread, and a slab is unmapped when its last chunk is released:
// the caller copies chunks in the order they were made (`sequence`), which
// empties the slabs one after the other.
#pragma once
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Mapped memory of a fixed size, unmapped when destroyed.
class row_memory {
 public:
  explicit row_memory(size_t bytes) : bytes_(bytes) {
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(at);
  }
  row_memory(const row_memory&) = delete;
  row_memory& operator=(const row_memory&) = delete;
  ~row_memory() { munmap(data_, bytes_); }
  char* data() const { return data_; }

 private:
  char* data_;
  size_t bytes_;
};

// Memory for one chunk: where it starts, and the slab it keeps alive.
struct row_space {
  std::shared_ptr<row_memory> slab;
  char* data = nullptr;
};

// Cuts the chunks of one thread from slabs of `slab_bytes`, each chunk's
// space 8-byte aligned; a chunk larger than a quarter slab gets a mapping of
// its own. Not thread-safe: one arena per thread.
class row_arena {
 public:
  static constexpr size_t slab_bytes = size_t(4) << 20;
  row_space take(size_t bytes) {
    bytes = (bytes + 7) & ~size_t(7);
    if (bytes > slab_bytes / 4) {
      auto own = std::make_shared<row_memory>(bytes);
      char* data = own->data();
      return {std::move(own), data};
    }
    if (!slab_ || used_ + bytes > slab_bytes) {
      slab_ = std::make_shared<row_memory>(slab_bytes);
      used_ = 0;
    }
    row_space space{slab_, slab_->data() + used_};
    used_ += bytes;
    return space;
  }

 private:
  std::shared_ptr<row_memory> slab_;
  size_t used_ = 0;
};

// Rows being written: growing columns, reused from chunk to chunk.
struct row_builder {
  std::vector<int32_t> pos, bin, count;
  std::vector<uint8_t> strand, base;
  void clear() {
    pos.clear();
    bin.clear();
    count.clear();
    strand.clear();
    base.clear();
  }
};

// Rows of one reference and one region, in the order they are reported:
// by position, then base (in character order: "+", "-", "=", A, C, G, N,
// T), strand and bin.
class row_chunk {
 public:
  int32_t ref = 0;     // header index
  int32_t region = 0;  // 0-based index into the kept regions (0 without regions)

  uint64_t sequence = 0;  // the order in which chunks were made

  row_chunk() = default;
  // Copies the builder's rows (its bins only when `binned`) into space
  // taken from `arena`.
  row_chunk(int32_t ref_index, int32_t region_index, const row_builder& rows, bool binned,
            row_arena& arena)
      : ref(ref_index), region(region_index), n_(rows.pos.size()), binned_(binned) {
    memory_ = arena.take(n_ * (ints() * 4 + 2));
    put(rows.pos.data(), 0, 4);
    put(rows.count.data(), 4, 4);
    if (binned) put(rows.bin.data(), 8, 4);
    put(rows.strand.data(), ints() * 4, 1);
    put(rows.base.data(), ints() * 4 + 1, 1);
  }
  size_t size() const { return n_; }
  const int32_t* pos() const { return column<int32_t>(0); }        // 1-based
  const int32_t* count() const { return column<int32_t>(4); }
  // 1-based bins; nullptr without bins.
  const int32_t* bin() const { return binned_ ? column<int32_t>(8) : nullptr; }
  // 1 "+", 2 "-" (0 when strands are not told apart).
  const uint8_t* strand() const { return column<uint8_t>(ints() * sizeof(int32_t)); }
  // pileup_base (0 when bases are not told apart).
  const uint8_t* base() const { return column<uint8_t>(ints() * sizeof(int32_t) + 1); }

 private:
  size_t ints() const { return binned_ ? 3 : 2; }
  // The columns lie one after the other: pos, count, (bin,) strand, base.
  // A column starts at n times `before`, the bytes per row of the columns
  // before it.
  template <class T>
  const T* column(size_t before) const {
    return reinterpret_cast<const T*>(memory_.data + n_ * before);
  }
  void put(const void* from, size_t before, size_t width) {
    if (n_) std::memcpy(memory_.data + n_ * before, from, n_ * width);
  }
  size_t n_ = 0;
  bool binned_ = false;
  row_space memory_;
};
