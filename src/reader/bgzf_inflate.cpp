// Decompression passes: compressed data is read in large spans (with a
// read-ahead one pass in front), the whole BGZF blocks of a pass are split
// into one run per thread by compressed bytes, and every thread inflates its
// run straight into its precomputed place in dec_buf.
#include <libdeflate.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "reader/bam_reader.h"
#include "reader/console.h"
#include "reader/little_endian.h"

namespace {
// A block is at least its 18-byte header, a 2-byte empty deflate stream and
// the 8-byte trailer: the size of the end-of-file block.
constexpr uint64_t min_block_size = 28;
// Fixed offset of the deflate data, which holds for blocks whose extra field is the 6-byte BC
// subfield alone: 12 + 6 = 18.
constexpr uint64_t block_header_size = 18;
constexpr uint64_t block_trailer_size = 8;
// Counted in blocks within one pass: blocks 0, 1000, 2000 and so on have their signature compared.
constexpr uint64_t signature_check_interval = 1000;
// zlib's codes for the same failures, printed so that messages stay familiar.
constexpr int z_mem_error = -4;
constexpr int z_data_error = -3;
constexpr int z_buf_error = -5;

bool has_block_signature(const char* block) {
  const unsigned char* b = reinterpret_cast<const unsigned char*>(block);
  return b[0] == 0x1f && b[1] == 0x8b && b[2] == 0x08 && b[3] == 0x04 && b[4] == 0x00;
}
// BSIZE is stored as the block size minus one, so the end-of-file block holds 27 and gives 28.
// Offset 16 is its place when BC is the first subfield.
uint64_t block_length(const char* block) { return uint64_t(load_u16(block + 16)) + 1; }
uint32_t block_isize(const char* block, uint64_t length) { return load_u32(block + length - 4); }
uint32_t block_crc(const char* block, uint64_t length) { return load_u32(block + length - 8); }

// Inflates one block into out; returns 0 or the zlib-style failure code.
int inflate_block(libdeflate_decompressor* d, const char* block, uint64_t length, char* out,
                  uint32_t isize) {
  size_t produced = 0;
  libdeflate_result r = libdeflate_deflate_decompress(
      d, block + block_header_size, length - block_header_size - block_trailer_size, out, isize,
      &produced);
  if (r == LIBDEFLATE_BAD_DATA) return z_data_error;
  // With a place given for the produced size, libdeflate reports success for a stream that ends
  // early, so the size must be compared with ISIZE too.
  if (r != LIBDEFLATE_SUCCESS || produced != isize) return z_buf_error;
  return 0;
}
}  // namespace

// File offset of the first byte not yet decompressed: what was read, less what still waits in both
// buffers. With stream_pos 1000, 200 bytes left in comp_buf and 300 in ahead_buf it is 500.
uint64_t pbam_in::compressed_offset() const {
  return stream_pos - (comp_end - comp_pos) - ahead_len;
}

void pbam_in::release_decompressors() {
  for (libdeflate_decompressor*& d : decompressors) {
    if (d) libdeflate_free_decompressor(d);
    d = nullptr;
  }
  decompressors.clear();
}

// Tops comp_buf up to n unprocessed bytes, not by n more: with 100 left and n = 1000 it reads 900.
// The goal is capped at chunk_size and the read at the end of the file. It reads at stream_pos, so
// ahead_buf must be empty or the bytes would land out of file order.
bool pbam_in::load_compressed(uint64_t n) {
  uint64_t unprocessed = comp_end - comp_pos;
  uint64_t left = file_size - stream_pos;
  uint64_t goal = std::min(chunk_size, std::max(unprocessed, n));
  uint64_t k = goal > unprocessed ? goal - unprocessed : 0;
  k = std::min(k, left);
  if (k == 0) return true;
  if (unprocessed && comp_pos) std::memmove(comp_buf, comp_buf + comp_pos, unprocessed);
  comp_pos = 0;
  comp_end = unprocessed;
  if (!resize_buffer(comp_buf, comp_cap, unprocessed + k)) return false;
  if (read_file_span(comp_buf + unprocessed, k) != 0) return false;
  comp_end += k;
  return true;
}

// Appends ahead_buf to the unprocessed bytes, which it directly follows in the file. Nothing moves
// while more than one pass is still waiting in comp_buf.
bool pbam_in::take_read_ahead() {
  const uint64_t pass_bytes = chunk_size / chunk_divisor;
  uint64_t unprocessed = comp_end - comp_pos;
  if (ahead_len == 0 || unprocessed > pass_bytes) return true;
  if (unprocessed && comp_pos) std::memmove(comp_buf, comp_buf + comp_pos, unprocessed);
  comp_pos = 0;
  comp_end = unprocessed;
  if (!resize_buffer(comp_buf, comp_cap, chunk_size)) return false;
  uint64_t space = chunk_size - unprocessed;
  if (ahead_len <= space) {
    std::memcpy(comp_buf + unprocessed, ahead_buf, ahead_len);
    comp_end += ahead_len;
    // Everything fitted, so the buffer is given up; a null ahead_buf makes the next
    // fill_read_ahead allocate a new one.
    std::free(ahead_buf);
    ahead_buf = nullptr;
    ahead_cap = ahead_len = 0;
  } else {
    std::memcpy(comp_buf + unprocessed, ahead_buf, space);
    comp_end = chunk_size;
    // Only the first part fitted. The rest slides to the front, so ahead_buf still starts with the
    // byte that follows comp_end.
    std::memmove(ahead_buf, ahead_buf + space, ahead_len - space);
    ahead_len -= space;
  }
  return true;
}

// ahead_target is the total length wanted in ahead_buf, not an amount to add. The buffer is
// allocated at chunk_size at once, so later calls append without growing it.
bool pbam_in::fill_read_ahead(uint64_t ahead_target) {
  if (ahead_target <= ahead_len || ahead_len >= chunk_size) return true;
  uint64_t n = std::min(chunk_size, ahead_target) - ahead_len;
  n = std::min(n, file_size - stream_pos);
  if (n == 0) return true;
  if (!ahead_buf && !resize_buffer(ahead_buf, ahead_cap, chunk_size)) return false;
  if (read_file_span(ahead_buf + ahead_len, n) != 0) return false;
  ahead_len += n;
  return true;
}

// Target counts all bytes wanted in dec_buf, kept ones included; the result counts only the new
// ones. Zero is returned both at the end of the data and on a failure, which prints a message
// first.
uint64_t pbam_in::decompress(uint64_t target) {
  const uint64_t pass_bytes = chunk_size / chunk_divisor;

  // Keep the bytes not yet handed out at the front of dec_buf.
  chains_ready = false;
  uint64_t rem = dec_end - dec_pos;
  if (rem && dec_pos) std::memmove(dec_buf, dec_buf + dec_pos, rem);
  dec_end = rem;
  dec_pos = 0;
  if (!resize_buffer(dec_buf, dec_cap, std::max(rem, target))) {
    console_write("Could not allocate memory for BAM decompression\n");
    return 0;
  }
  if (rem > target) return 0;
  target = std::min(target, max_decompress);
  // New output allowed in this pass: with target 1000 and 300 bytes kept, 700.
  uint64_t want = target > rem ? target - rem : 0;

  bool supplied = true;
  if (stream_pos < file_size) {
    if (ahead_len == 0) {
      if (want <= pass_bytes) {
        supplied = load_compressed(want);
      } else {
        supplied = load_compressed(chunk_size) &&
                   fill_read_ahead(std::min(pass_bytes, file_size - stream_pos));
      }
    } else {
      supplied = take_read_ahead();
      uint64_t ahead_target = comp_pos + pass_bytes;
      // True when fewer than two passes wait in comp_buf; read-ahead then goes for a full chunk.
      // With pass_bytes 10 and comp_end 40, comp_pos 25 gives 30 < 35 and a full chunk, while
      // comp_pos 10 gives a target of 20. The first test keeps the unsigned subtraction from
      // wrapping.
      if (comp_end >= pass_bytes && comp_end - pass_bytes < comp_pos + pass_bytes)
        ahead_target = chunk_size;
      supplied = supplied && fill_read_ahead(ahead_target);
    }
  } else {
    supplied = take_read_ahead();
    if (supplied && comp_pos == comp_end) return 0;
  }
  if (!supplied) {
    console_write("Could not read compressed data from " + file_path + "\n");
    return 0;
  }

  // Take whole blocks for this pass, bounded by compressed and output bytes.
  uint64_t taken = 0, produced = 0, scanned = 0;
  while (taken < pass_bytes) {
    uint64_t q = comp_pos + taken;
    if (comp_end - q < min_block_size) break;
    const char* block = comp_buf + q;
    if (scanned % signature_check_interval == 0 && !has_block_signature(block)) {
      console_write("BGZF blocks corrupt\n");
      return 0;
    }
    ++scanned;
    uint64_t length = block_length(block);
    // Also keeps the deflate length in inflate_block, length - 18 - 8, from wrapping below zero.
    if (length < min_block_size) {
      console_write("BGZF blocks corrupt\n");
      return 0;
    }
    // A block cut off by the end of comp_buf or of the pass stays unprocessed and is the first one
    // of a later pass.
    if (q + length > comp_end || taken + length > pass_bytes) break;
    uint32_t isize = block_isize(block, length);
    // Keeps rem + produced within target, the size dec_buf was given above.
    if (produced + isize > want) break;
    taken += length;
    produced += isize;
  }

  // Runs of whole blocks, one per thread, split by compressed bytes.
  const uint32_t n_runs = threads;
  std::vector<uint64_t> run_start(n_runs + 1), run_out(n_runs + 1);
  // A run ends after the first block that passes its boundary. Five blocks of 20000 bytes on 4
  // threads give a share of 25001 and runs starting at 0, 40000, 60000 and 80000.
  uint64_t share = taken / n_runs + 1, boundary = std::min(taken, share);
  uint32_t runs = 1;
  run_start[0] = comp_pos;
  run_out[0] = rem;
  uint64_t w = 0, s = 0;
  while (w < taken) {
    const char* block = comp_buf + comp_pos + w;
    uint64_t length = block_length(block);
    if (length < min_block_size) break;
    s += block_isize(block, length);
    w += length;
    if (w > boundary && runs < n_runs) {
      run_start[runs] = comp_pos + w;
      run_out[runs] = rem + s;
      ++runs;
      boundary = std::min(taken, boundary + share);
    }
  }
  // This second walk must reach the totals of the first, as the threads write to offsets computed
  // from it.
  if (w != taken || s != produced) {
    console_write("Error occurred during BGZF block counting\n");
    console_write("This should not have occurred. Please report it to the package maintainers\n");
    return 0;
  }
  // With fewer blocks than threads, the leftover runs start at the end and are empty.
  for (; runs < n_runs; ++runs) {
    run_start[runs] = comp_pos + w;
    run_out[runs] = rem + s;
  }
  // The extra entry closes the last run, so run i always spans entries i to i + 1.
  run_start[n_runs] = comp_pos + taken;
  run_out[n_runs] = rem + produced;

  if (!inflate_runs(run_start, run_out, comp_pos + taken)) {
    // comp_pos has not moved yet, so the offset printed is the start of the pass, not the damaged
    // block.
    console_write("Decompression failed at " + std::to_string(compressed_offset()) + " bytes\n");
    dec_end = rem;
    return 0;
  }
  comp_pos += taken;
  dec_end = rem + produced;
  return produced;
}

bool pbam_in::inflate_runs(const std::vector<uint64_t>& run_start,
                           const std::vector<uint64_t>& run_out, uint64_t pass_end) {
  const uint32_t n_runs = threads;
  // Decompressors belong to runs and are reused from pass to pass; a changed thread count replaces
  // the whole set.
  if (decompressors.size() != n_runs) {
    release_decompressors();
    decompressors.assign(n_runs, nullptr);
  }
  std::vector<std::string> messages(n_runs);
  chains.resize(n_runs);
  std::atomic<int> failed{0};
  auto set_failed = [&failed] {
#pragma omp critical(nivostra_inflate_failure)
    failed.store(1, std::memory_order_relaxed);
  };

#pragma omp parallel num_threads(n_runs)
  {
    // Steps by the team size, so every run is done even if OpenMP grants fewer threads: with 8
    // runs and 3 threads, thread 0 takes runs 0, 3 and 6.
    for (uint32_t i = omp_get_thread_num(); i < n_runs; i += omp_get_num_threads()) {
      uint64_t q = run_start[i], end = std::min(run_start[i + 1], pass_end), out = run_out[i];
      record_chain& chain = chains[i];
      // The first run's output follows the kept bytes, which begin with a record.
      if (i == 0) {
        chain.begin_known(dec_pos, run_out[1]);
        chain.advance(dec_buf, out, n_ref);
      } else {
        // A block boundary need not be a record boundary, so later runs have to search for where a
        // record starts.
        chain.begin_search(out, run_out[i + 1]);
      }
      // After a failure elsewhere, a run stops before its next block.
      while (q < end && !failed.load(std::memory_order_relaxed)) {
        const char* block = comp_buf + q;
        uint64_t length = block_length(block);
        uint32_t isize = block_isize(block, length);
        if (isize != 0) {
          if (!decompressors[i]) decompressors[i] = libdeflate_alloc_decompressor();
          if (!decompressors[i]) {
            messages[i] += "Exception during BAM decompression - inflateInit2() fail: (" +
                           std::to_string(z_mem_error) + ") \n";
            set_failed();
            break;
          }
          int code = inflate_block(decompressors[i], block, length, dec_buf + out, isize);
          if (code != 0) {
            messages[i] += "Exception during BAM decompression - inflate() fail: (" +
                           std::to_string(code) + ") \n";
            set_failed();
            break;
          }
          if (libdeflate_crc32(0, dec_buf + out, isize) != block_crc(block, length)) {
            messages[i] += "CRC fail during BAM decompression\n";
            set_failed();
            break;
          }
        }
        out += isize;
        q += length;
        // Called after each block, with out as the end of the bytes this run has inflated so far.
        chain.advance(dec_buf, out, n_ref);
      }
    }
  }
  // Each run fills its own string, so no lock is needed and the lines come out in run order.
  for (const std::string& m : messages)
    if (!m.empty()) console_write(m);
  chains_ready = !failed.load();
  return !failed.load();
}
