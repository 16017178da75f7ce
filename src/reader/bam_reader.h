// pbam_in: the BAM reader. Opens a file, checks its end-of-file block, reads
// the header, then decompresses the BGZF stream in parallel passes and hands
// the complete records out in one contiguous range per thread.
#pragma once
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "reader/record_chain.h"
#include "reader/record_view.h"
#include "reader/span_reader.h"
#include "reader/thread_offsets.h"

struct libdeflate_decompressor;

class pbam_in {
 public:
  // Buffer sizes follow the thread count: a pass inflates pass_quantum
  // compressed bytes per thread, a fill holds at most fill_passes passes'
  // worth of decompressed bytes, and only a record larger than that grows
  // the fill, up to max_decompress bytes.
  uint64_t pass_quantum = uint64_t(2) << 20;
  uint32_t fill_passes = 4;
  uint64_t max_decompress = 1000000000;
  // Worker threads that read each span of the file beside the pass.
  uint32_t read_slices = 1;
  uint32_t threads = 1;
  std::string file_path;
  std::ifstream* file_stream = nullptr;
  uint64_t file_size = 0;
  char* header_magic = nullptr;
  uint32_t l_text = 0;
  char* header_text = nullptr;
  uint32_t n_ref = 0;
  std::vector<std::string> ref_names;
  std::vector<uint32_t> ref_lengths;
  char* comp_buf = nullptr;
  uint64_t comp_end = 0;
  uint64_t comp_pos = 0;
  char* ahead_buf = nullptr;
  uint64_t ahead_len = 0;
  char* dec_buf = nullptr;
  uint64_t dec_end = 0;
  uint64_t dec_pos = 0;
  thread_offsets read_cursor;
  std::vector<uint64_t> read_ptr_ends;
  int32_t status = 0;

  pbam_in() = default;
  ~pbam_in();
  pbam_in(const pbam_in&) = delete;
  pbam_in& operator=(const pbam_in&) = delete;

  int openFile(const std::string& path, unsigned n_threads);
  int readHeader();
  int obtainChrs(std::vector<std::string>& names, std::vector<uint32_t>& lengths);
  void clear_buffers();

  uint64_t decompress(uint64_t target);
  int fillReads();
  pbam1_t supplyRead(unsigned thread);

  // Lines that supplyRead and the views of slot t raised during a parallel
  // region; flush_slot_messages writes them, in slot order, on the calling
  // thread once the region has ended.
  std::vector<std::string> slot_messages;
  std::string stray_messages;
  void flush_slot_messages();

  // Bytes of the compressed file consumed so far (decompressed or handed to
  // a pass); with file_size, how far a read has come.
  uint64_t compressed_position() const { return compressed_offset(); }

  // Compressed bytes one pass takes, and decompressed bytes a fill asks for.
  uint64_t pass_bytes() const { return uint64_t(threads) * pass_quantum; }
  uint64_t fill_bytes() const { return uint64_t(fill_passes) * pass_bytes(); }

 private:
  // One BGZF block of the current pass: where it lies in comp_buf, where its
  // deflate data starts, and where its output goes in dec_buf.
  struct pass_block {
    uint64_t at;
    uint64_t out;
    uint32_t length;
    uint32_t data_offset;
    uint32_t isize;
  };
  // Where the output of a block with data begins in dec_buf, and the file
  // offset of that block, for the blocks whose output dec_buf still holds.
  struct block_mark {
    uint64_t out;
    uint64_t file_offset;
  };

  // Allocated sizes of the three buffers (their contents end at comp_end,
  // ahead_len and dec_end).
  uint64_t comp_cap = 0;
  uint64_t ahead_cap = 0;
  uint64_t dec_cap = 0;
  // Position of file_stream, kept here so that it is never asked of the stream.
  uint64_t stream_pos = 0;
  std::vector<libdeflate_decompressor*> decompressors;
  span_reader spans;
  std::vector<pass_block> pass_blocks;
  std::vector<block_mark> marks;
  uint64_t data_end_offset = 0;  // file offset after the last block with data
  // Record starts the inflating threads found in their runs of the last
  // pass, then every record start of the fill, and for each thread the
  // index in record_starts of its next record.
  std::vector<record_chain> chains;
  bool chains_ready = false;
  std::vector<uint64_t> record_starts;
  thread_offsets read_index;

  bool header_bytes_available(uint64_t n);
  bool read_header_bytes(char* destination, uint64_t n);
  bool read_header_u32(uint32_t& value);
  bool supply_compressed(uint64_t target);
  bool start_read_ahead(uint64_t n);
  bool take_read_ahead();
  void release_compressed_supply();
  int scan_pass(uint64_t want, uint64_t rem, uint64_t& produced);
  uint64_t compressed_offset() const;
  void keep_marks_from(uint64_t first);
  uint64_t block_offset_of(uint64_t out) const;
  bool inflate_runs(const std::vector<size_t>& run_first);
  void split_records();
  void release_decompressors();
};

// Grows or shrinks a malloc'ed buffer to `size` bytes plus one spare byte.
// Returns false, leaving the buffer as it was, when memory is short.
bool resize_buffer(char*& buffer, uint64_t& capacity, uint64_t size);
