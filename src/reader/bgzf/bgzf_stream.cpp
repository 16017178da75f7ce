// Decompression passes: the whole BGZF blocks that the block source holds (a
// pass of compressed bytes, read beside the previous pass) are split into one run
// per thread by compressed bytes, and every thread inflates its run straight
// into its precomputed place in dec_buf.
#include <libdeflate.h>
#include <omp.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "reader/bgzf/bgzf_stream.h"

#include "reader/bgzf/bgzf_block.h"
#include "reader/records/little_endian.h"

namespace {
// The file and decompression buffers are hundreds of megabytes, and giving
// their pages back to the kernel one by one at free() takes a single thread
// a tenth of a second. Threads can drop the pages of disjoint pieces of a
// buffer at the same time, so they do that first and free() is left with
// an empty mapping.
constexpr uint64_t page_size = 4096;
constexpr uint64_t release_piece = uint64_t(4) << 20;
constexpr uint64_t parallel_release_threshold = uint64_t(16) << 20;

void release_pages(char* buffer, uint64_t size, unsigned threads) {
#ifdef MADV_DONTNEED
  if (!buffer || size < parallel_release_threshold || threads < 2) return;
  uintptr_t start = (reinterpret_cast<uintptr_t>(buffer) + page_size - 1) & ~(page_size - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(buffer) + size) & ~(page_size - 1);
  if (end <= start) return;
  const long pieces = long((end - start + release_piece - 1) / release_piece);
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
  for (long k = 0; k < pieces; ++k) {
    uintptr_t from = start + uintptr_t(k) * release_piece;
    uintptr_t to = end - from > release_piece ? from + release_piece : end;
    madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
  }
#else
  (void)buffer;
  (void)size;
  (void)threads;
#endif
}

// Runs per thread in a pass with several threads, dealt out dynamically.
constexpr uint32_t runs_per_thread = 4;

// Where each run of a pass of `total` compressed bytes ends. The last round
// of runs is cut into smaller ones (a half, then two quarters): the threads
// end the pass within a small run of each other, and the last slots, which
// wait for the last runs, are ready sooner.
std::vector<uint64_t> run_ends(uint64_t total, unsigned threads) {
  if (threads < 2) return {total};
  std::vector<uint64_t> ends;
  const uint64_t share = total / (uint64_t(threads) * runs_per_thread) + 1;
  uint64_t at = 0;
  auto round = [&](uint64_t size) {
    for (unsigned t = 0; t < threads; ++t) ends.push_back(at = std::min(total, at + size));
  };
  for (uint32_t r = 0; r + 1 < runs_per_thread; ++r) round(share);
  round(share / 2);
  round(share / 4);
  round(share / 4);
  ends.back() = total;
  return ends;
}

// zlib's codes for the same failures, printed so that messages stay familiar.
constexpr int z_mem_error = -4;
constexpr int z_data_error = -3;
constexpr int z_buf_error = -5;

// Inflates one block into out and checks its CRC. A block whose ISIZE is 0
// is inflated too, into no room: its deflate data must be empty and its CRC
// that of no bytes.
inflate_fault inflate_block(libdeflate_decompressor* d, const char* block, uint64_t length,
                            uint32_t data_offset, char* out, uint32_t isize) {
  if (!d) return inflate_fault::no_memory;
  size_t produced = 0;
  libdeflate_result r = libdeflate_deflate_decompress(
      d, block + data_offset, length - data_offset - block_trailer_size, out, isize, &produced);
  if (r == LIBDEFLATE_BAD_DATA) return inflate_fault::bad_data;
  if (r != LIBDEFLATE_SUCCESS || produced != isize) return inflate_fault::wrong_size;
  if (libdeflate_crc32(0, out, isize) != block_crc(block, length))
    return inflate_fault::crc_mismatch;
  return inflate_fault::none;
}

// The familiar line of each failure, then what it means for the block.
std::string inflate_fault_line(inflate_fault f) {
  switch (f) {
    case inflate_fault::no_memory:
      return "Exception during BAM decompression - inflateInit2() fail: (" +
             std::to_string(z_mem_error) + ") \n";
    case inflate_fault::bad_data:
      return "Exception during BAM decompression - inflate() fail: (" +
             std::to_string(z_data_error) + ") \n";
    case inflate_fault::wrong_size:
      return "Exception during BAM decompression - inflate() fail: (" +
             std::to_string(z_buf_error) + ") \n";
    case inflate_fault::crc_mismatch:
      return "CRC fail during BAM decompression\n";
    case inflate_fault::none:
      break;
  }
  return "";
}

std::string inflate_fault_cause(inflate_fault f, uint32_t isize) {
  switch (f) {
    case inflate_fault::no_memory:
      return "no memory for a decompressor";
    case inflate_fault::bad_data:
      return "its deflate data is invalid";
    case inflate_fault::wrong_size:
      return "its deflate data does not inflate to its uncompressed size (ISIZE) of " +
             std::to_string(isize) + " bytes";
    case inflate_fault::crc_mismatch:
      return "the CRC32 of its inflated data differs from the one it stores";
    case inflate_fault::none:
      break;
  }
  return "";
}
}  // namespace

block_layout_result block_layout(const char* block, uint64_t available, uint64_t& length,
                    uint32_t& data_offset) {
  if (available < block_fixed_header_size) return block_layout_result::incomplete;
  const uint64_t xlen = load_u16(block + 10);
  if (available < block_fixed_header_size + xlen) return block_layout_result::incomplete;
  const char* extra = block + block_fixed_header_size;
  bool found = false;
  if (xlen == 6 && extra[0] == 'B' && extra[1] == 'C' && load_u16(extra + 2) == 2) {
    length = uint64_t(load_u16(extra + 4)) + 1;
    found = true;
  } else {
    for (uint64_t p = 0; p + 4 <= xlen;) {
      uint64_t slen = load_u16(extra + p + 2);
      if (p + 4 + slen > xlen) return block_layout_result::no_bc_subfield;
      if (extra[p] == 'B' && extra[p + 1] == 'C' && slen == 2) {
        length = uint64_t(load_u16(extra + p + 4)) + 1;
        found = true;
        break;
      }
      p += 4 + slen;
    }
  }
  data_offset = uint32_t(block_fixed_header_size + xlen);
  if (!found) return block_layout_result::no_bc_subfield;
  if (length < data_offset + empty_deflate_size + block_trailer_size) return block_layout_result::too_short;
  return block_layout_result::whole;
}

void bgzf_stream::close() {
  blocks.close();
  release_pages(dec_buf, dec_cap, threads);
  std::free(dec_buf);
  dec_buf = nullptr;
  dec_cap = dec_end = dec_pos = 0;
  release_decompressors();
  std::vector<record_chain>().swap(chains);
  chains_ready = false;
  std::vector<pass_block>().swap(pass_blocks);
  run_first.clear();
  std::vector<block_mark>().swap(marks);
  data_end_offset = 0;
}

const bgzf_stream::block_mark* bgzf_stream::mark_of(uint64_t out) const {
  auto after = std::upper_bound(marks.begin(), marks.end(), out,
                                [](uint64_t at, const block_mark& m) { return at < m.out; });
  return after == marks.begin() ? nullptr : &*(after - 1);
}

void bgzf_stream::release_decompressors() {
  for (libdeflate_decompressor*& d : decompressors) {
    if (d) libdeflate_free_decompressor(d);
    d = nullptr;
  }
  decompressors.clear();
}

// Drops the marks of blocks whose output lies wholly before `first` and
// makes the rest relative to it (the kept bytes move to the front).
void bgzf_stream::keep_marks_from(uint64_t first) {
  size_t keep = 0;
  while (keep + 1 < marks.size() && marks[keep + 1].out <= first) ++keep;
  marks.erase(marks.begin(), marks.begin() + std::ptrdiff_t(keep));
  for (block_mark& m : marks) m.out = m.out > first ? m.out - first : 0;
}

// File offset of the block whose output holds dec_buf offset `out`.
uint64_t bgzf_stream::block_offset_of(uint64_t out) const {
  uint64_t offset = 0;
  for (const block_mark& m : marks) {
    if (m.out > out) break;
    offset = m.file_offset;
  }
  return offset;
}

// Takes the whole blocks of this pass into pass_blocks (their offsets
// relative to blocks.data()): all that the block source holds, bounded by `want` output bytes (but at least one
// block). Returns 0, or -1 after printing why the blocks are corrupt.
int bgzf_stream::scan_pass(uint64_t want, uint64_t rem, uint64_t& produced) {
  pass_blocks.clear();
  uint64_t taken = 0;
  produced = 0;
  const uint64_t pass_offset = blocks.position();
  auto corrupt = [&](uint64_t q, const std::string& what) {
    say("BGZF blocks corrupt: the block at compressed offset " +
                  std::to_string(blocks.file_offset(pass_offset + q)) + " has " + what + "\n");
    return -1;
  };
  for (;;) {
    if (pass_block_limit && pass_blocks.size() >= pass_block_limit) break;
    const uint64_t q = taken;
    const uint64_t available = blocks.held() - q;
    if (available < min_block_size) break;
    const char* block = blocks.data() + q;
    if (const char* fault = block_signature_fault(block)) return corrupt(q, fault);
    uint64_t length = 0;
    uint32_t data_offset = 0;
    block_layout_result l = block_layout(block, available, length, data_offset);
    if (l == block_layout_result::no_bc_subfield)
      return corrupt(q, "no BC subfield with its size in the extra field");
    if (l == block_layout_result::too_short)
      return corrupt(q, "a size (BSIZE) too small for a block");
    if (l == block_layout_result::incomplete || length > available) break;
    // A BGZF block holds at most 64 KiB of data; a larger ISIZE is damage,
    // and trusting it would size the output buffer by it.
    uint32_t isize = block_isize(block, length);
    if (isize > max_block_data)
      return corrupt(q, "an uncompressed size (ISIZE) of " + std::to_string(isize) +
                        ", more than a block holds");
    if (produced > 0 && produced + isize > want) break;
    pass_blocks.push_back(pass_block{q, rem + produced, uint32_t(length), data_offset, isize});
    taken += length;
    produced += isize;
  }
  return 0;
}

void bgzf_stream::keep_unread() {
  chains_ready = false;
  const uint64_t rem = dec_end - dec_pos;
  if (rem && dec_pos) std::memmove(dec_buf, dec_buf + dec_pos, rem);
  keep_marks_from(dec_pos);
  dec_end = rem;
  dec_pos = 0;
}

uint64_t bgzf_stream::inflate(uint64_t target, const record_walk& walk) {
  // Keep the bytes not yet handed out at the front of dec_buf.
  keep_unread();
  target = std::min(target, max_size);
  if (dec_end >= target) return 0;
  for (;;) {
    uint64_t produced = 0;
    if (!start_pass(target, walk, produced)) return 0;
    const bool ok = inflate_runs();
    if (!finish_pass(ok)) return 0;
    // A pass of empty blocks only (valid, if unusual) is not the end.
    if (produced > 0 || blocks.exhausted()) return produced;
  }
}

bool bgzf_stream::start_pass(uint64_t target, const record_walk& walk, uint64_t& produced) {
  produced = 0;
  const uint64_t rem = dec_end;
  pass_rem = rem;
  target = std::min(target, max_size);
  const uint64_t want = target > rem ? target - rem : 0;
  if (!blocks.supply(pass_size, target)) {
    const std::string cause = blocks.read_failure();
    say("Could not read compressed data from " + path + (cause.empty() ? "" : ": " + cause) + "\n");
    return false;
  }
  if (scan_pass(want, rem, produced) != 0 || pass_blocks.empty()) {
    produced = 0;
    return false;
  }

  // dec_buf grows to hold the pass, and shrinks back after a giant record.
  const uint64_t need = rem + produced;
  const uint64_t usual = std::max(need, fill_size);
  if (dec_cap < need + 1 || dec_cap > 2 * usual + 1) {
    uint64_t size = dec_cap < need + 1 ? std::max(need, dec_cap + dec_cap / 4) : usual;
    if (!resize_buffer(dec_buf, dec_cap, size)) {
      say("Could not allocate memory for BAM decompression\n");
      produced = 0;
      return false;
    }
  }

  // Runs of whole blocks, split by compressed bytes: a run ends after the
  // first block that passes its end in run_ends.
  const uint64_t first = pass_blocks.front().at;
  pass_taken = pass_blocks.back().at + pass_blocks.back().length - first;
  const std::vector<uint64_t> ends = run_ends(pass_taken, threads);
  const uint32_t n_runs = uint32_t(ends.size());
  run_first.assign(n_runs + 1, pass_blocks.size());
  run_first[0] = 0;
  uint32_t runs = 1;
  for (size_t b = 0; b < pass_blocks.size() && runs < n_runs; ++b) {
    uint64_t w = pass_blocks[b].at + pass_blocks[b].length - first;
    while (runs < n_runs && w > ends[runs - 1]) run_first[runs++] = b + 1;
  }
  if (decompressors.size() != threads) {
    release_decompressors();
    decompressors.assign(threads, nullptr);
  }
  stopped_at.assign(n_runs, 0);
  faults.assign(n_runs, inflate_fault::none);
  chains.resize(n_runs);
  chains_ready = false;
  runs_failed.store(false, std::memory_order_relaxed);
  pass_walk = walk;

  // The marks are there before any run starts, so that a record handed on
  // while later runs inflate can name its block.
  marks_before_pass = marks.size();
  const uint64_t pass_offset = blocks.position();
  for (const pass_block& b : pass_blocks) {
    if (b.isize == 0) continue;
    const uint64_t file_offset = blocks.file_offset(pass_offset + b.at);
    marks.push_back(block_mark{b.out, file_offset, uint32_t(blocks.span_of(pass_offset + b.at))});
  }
  pass_produced = produced;
  return true;
}

bool bgzf_stream::finish_pass(bool ok) {
  if (!ok) {
    report_first_damaged_block();
    marks.resize(marks_before_pass);
    dec_end = pass_rem;
    return false;
  }
  if (marks.size() > marks_before_pass) {
    const pass_block* last = nullptr;
    for (const pass_block& b : pass_blocks)
      if (b.isize) last = &b;
    data_end_offset = marks.back().file_offset + last->length;
  }
  blocks.consume(pass_taken);
  dec_end = pass_rem + pass_produced;
  chains_ready = true;
  return true;
}

uint64_t bgzf_stream::run_output(size_t b) const {
  return b < pass_blocks.size() ? pass_blocks[b].out
                                : pass_blocks.back().out + pass_blocks.back().isize;
}

// The runs are dealt out dynamically: a thread that the system holds back
// (the machine is shared) leaves its next runs to the others instead of
// holding up the whole pass. Every run writes its own precomputed part of
// dec_buf, so which thread inflates it changes nothing.
bool bgzf_stream::inflate_runs() {
  const uint32_t n_runs = run_count();
  if (threads == 1) {  // no team of one (see scan_records)
    for (uint32_t i = 0; i < n_runs; ++i) inflate_run(i);
  } else {
#pragma omp parallel for num_threads(threads) schedule(dynamic, 1)
    for (uint32_t i = 0; i < n_runs; ++i) inflate_run(i);
  }
  return !runs_failed.load();
}

// On a failure the first damaged block of the pass is the one reported, so
// that the lines do not depend on the thread count: a run stops at its
// failure and the others at the next block, so blocks before the failure
// that no run reached are inflated afterwards, in order, to find it.
bool bgzf_stream::inflate_run(uint32_t i) {
  // A single thread may run this outside any team of ours, inside a team of
  // the caller's, where omp_get_thread_num() numbers the caller's threads.
  libdeflate_decompressor*& d = decompressors[threads == 1 ? 0 : omp_get_thread_num()];
  const size_t begin = run_first[i], end = run_first[i + 1];
  uint64_t out = run_output(begin);
  const uint64_t out_end = run_output(end);
  record_chain& chain = chains[i];
  // Records are checked in the walk only once the header gives their lengths.
  const std::vector<uint32_t>* known_lengths = pass_walk.known_lengths;
  const uint32_t n_ref = pass_walk.n_ref;
  // The first run's output follows the kept bytes, which begin with a record.
  if (!pass_walk.walk) {
    chain.begin_search(out, out);
  } else if (i == 0) {
    chain.begin_known(dec_pos, out_end);
    chain.advance(dec_buf, out, n_ref, known_lengths);
  } else {
    chain.begin_search(out, out_end);
  }
  size_t b = begin;
  for (; b < end && !runs_failed.load(std::memory_order_relaxed); ++b) {
    const pass_block& pb = pass_blocks[b];
    if (!d) d = libdeflate_alloc_decompressor();
    const inflate_fault fault =
        inflate_block(d, blocks.data() + pb.at, pb.length, pb.data_offset, dec_buf + out, pb.isize);
    if (fault != inflate_fault::none) {
      faults[i] = fault;
      runs_failed.store(true, std::memory_order_relaxed);
      break;
    }
    out += pb.isize;
    if (pass_walk.walk) chain.advance(dec_buf, out, n_ref, known_lengths);
  }
  stopped_at[i] = b;
  return b == end;
}

void bgzf_stream::report_first_damaged_block() {
  if (decompressors.empty()) decompressors.assign(1, nullptr);
  libdeflate_decompressor*& d = decompressors[0];
  if (!d) d = libdeflate_alloc_decompressor();
  for (size_t i = 0; i + 1 < run_first.size(); ++i) {
    size_t damaged = run_first[i + 1];
    inflate_fault fault = inflate_fault::none;
    for (size_t b = stopped_at[i]; b < run_first[i + 1]; ++b) {
      if (b == stopped_at[i] && faults[i] != inflate_fault::none) {
        fault = faults[i];
      } else {
        const pass_block& pb = pass_blocks[b];
        fault = inflate_block(d, blocks.data() + pb.at, pb.length, pb.data_offset,
                              dec_buf + pb.out, pb.isize);
      }
      if (fault != inflate_fault::none) {
        damaged = b;
        break;
      }
    }
    if (fault == inflate_fault::none) continue;
    const pass_block& pb = pass_blocks[damaged];
    say(inflate_fault_line(fault));
    say("Decompression failed at " +
                  std::to_string(blocks.file_offset(blocks.position() + pb.at)) +
                  " bytes, the compressed offset of the damaged BGZF block: " +
                  inflate_fault_cause(fault, pb.isize) + "\n");
    return;
  }
}
