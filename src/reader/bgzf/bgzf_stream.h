// bgzf_stream: the BGZF blocks of a block_source, checked and inflated in
// parallel passes into one buffer of inflated bytes. It knows blocks, not
// records: the record batches (bam_reader) take complete records from the
// front of the buffer and say how far they have taken them.
//
// Contract (every call on the owner's thread, outside parallel regions; the
// passes open parallel regions of their own):
//   bgzf_stream(log)           the log its failure lines go to (call_log.h)
//   configure(threads, path, pass, fill, most)  before the first inflate()
//   blocks                     opened by the owner (it also reads the
//                              file's first and last bytes through it)
//   inflate(target, walk)      keeps the bytes from dec_pos on at the front
//                              of dec_buf (dec_pos becomes 0), then inflates
//                              whole passes until about `target` bytes are
//                              held; returns the bytes added: 0 at the end
//                              of the blocks or on a failure, whose line it
//                              has appended to its log (a damaged
//                              block: "BGZF blocks corrupt: ...", an
//                              inflate failure with the block's offset)
//   dec_buf[dec_pos, dec_end)  the inflated bytes not taken yet; the owner
//                              moves dec_pos forward as it takes records
//   keep_unread()              the same compaction alone, for bytes that
//                              come from elsewhere (a record source)
//   start_pass(target, walk, produced)      inflate() in steps, for an owner
//     inflate_run(i) for i < run_count()    that hands records on while the
//     finish_pass(ok)                       pass inflates: start_pass (after
//                              keep_unread) reads and lays out one pass
//                              (false at the end of the blocks or on a
//                              failure, with its line); then each run is
//                              inflated once, by any thread of one parallel
//                              region of the owner's (at most `threads`
//                              threads), chains[i] ready when its run
//                              returns true; finish_pass, on the owner's
//                              thread after the region, with whether every
//                              run succeeded, reports the first damaged
//                              block (false) or takes the pass in (true)
//   block_offset_of(out) ...   where a byte of the buffer came from
//   close()                    releases everything; the stream can open again
//
// The runs of a pass (a few per thread, split by compressed bytes, the last
// round in smaller runs) are dealt
// out dynamically and each writes its own precomputed part of dec_buf, so
// the bytes never depend on the thread count. With `walk` set, each run
// walks the records of its output while it is in cache (record_chain.h);
// the chains are ready for the owner after a successful inflate.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "call/call_log.h"
#include "reader/blocks/block_source.h"
#include "reader/bgzf/record_chain.h"

struct libdeflate_decompressor;
// How inflating one BGZF block can fail.
// `unreadable`: the block's bytes in memory could not be read (the file
// shrank while it was read; mapped_bytes.h).
enum class inflate_fault { none, no_memory, bad_data, wrong_size, crc_mismatch, unreadable };

class bgzf_stream {
 public:
  // How the runs walk records: the header's reference count, its lengths
  // once it is read (null: records are not checked), and whether to walk at
  // all (not when reading ranges, whose records are picked by offset).
  struct record_walk {
    uint32_t n_ref = 0;
    const std::vector<uint32_t>* known_lengths = nullptr;
    bool walk = true;
    uint64_t known_start = 0;  // where the first run's records begin
  };
  // Where the output of a block with data begins in dec_buf, the file
  // offset of that block and the block source's span that holds it, for
  // the blocks whose output dec_buf still holds.
  struct block_mark {
    uint64_t out;
    uint64_t file_offset;
    uint32_t span;
  };

  explicit bgzf_stream(call_log& log) : log_(log) {}
  ~bgzf_stream() { close(); }
  bgzf_stream(const bgzf_stream&) = delete;
  bgzf_stream& operator=(const bgzf_stream&) = delete;

  void configure(unsigned n_threads, const std::string& file_path, uint64_t pass, uint64_t fill,
                 uint64_t most) {
    threads = n_threads;
    path = file_path;
    pass_size = pass;
    fill_size = fill;
    max_size = most;
    pass_block_limit = 0;
  }
  // At most this many blocks per pass (0: no limit). A single thread
  // reading index ranges inflates a block at a time, so that a range that
  // ends early leaves the blocks behind it uninflated.
  void limit_pass_blocks(size_t limit) { pass_block_limit = limit; }
  uint64_t inflate(uint64_t target, const record_walk& walk);
  void keep_unread();
  bool start_pass(uint64_t target, const record_walk& walk, uint64_t& produced);
  uint32_t run_count() const {
    return now_->run_first.empty() ? 0 : uint32_t(now_->run_first.size() - 1);
  }
  // Where run i's output ends in dec_buf.
  uint64_t run_end(uint32_t i) const { return run_output(*now_, now_->run_first[i + 1]); }
  bool inflate_run(uint32_t i);
  // Every run of the pass, in a parallel region of its own; whether all succeeded.
  bool inflate_runs();
  bool finish_pass(bool ok);
  void close();

  // The pass after this one, inflated while this one's records are still
  // being read (a second buffer, its own runs and chains), so that threads
  // done with this pass's records need not wait for the rest:
  //   start_ahead(kept_from, target, walk)  once every run of this pass has
  //     succeeded (from any one thread, while the other threads still read
  //     this pass's records): takes this pass's compressed bytes in, copies
  //     the bytes from kept_from on (the record cut by the pass's end) to
  //     the front of the second buffer and lays out the next pass behind
  //     them as start_pass does, with no line written (the lines of a
  //     failure are said by the next start_pass, which then fails); false
  //     when there is no pass to lay out
  //   inflate_ahead_run(i) for i < ahead_run_count(): as inflate_run
  //   take_ahead()  on the owner's thread, after this pass's finish_pass:
  //     the pass ahead becomes this pass, as if start_pass had laid it out
  //     (its finished runs need not run again); or, when the pass ahead is
  //     not wanted, nothing is done and start_pass lays out the same pass
  //     again
  bool start_ahead(uint64_t kept_from, uint64_t target, const record_walk& walk);
  uint32_t ahead_run_count() const {
    return ahead_->run_first.empty() ? 0 : uint32_t(ahead_->run_first.size() - 1);
  }
  bool inflate_ahead_run(uint32_t i);
  // Bytes the pass taken ahead adds behind the kept ones, and whether any of
  // its runs failed.
  uint64_t take_ahead();
  bool pass_failed() const { return now_->failed.load(); }

  // File offset of the block whose output holds dec_buf offset `out`.
  uint64_t block_offset_of(uint64_t out) const;
  // The mark of the block whose output holds `out`, or null.
  const block_mark* mark_of(uint64_t out) const;

  block_source blocks;
  char* dec_buf = nullptr;
  uint64_t dec_end = 0;
  uint64_t dec_pos = 0;
  uint64_t dec_cap = 0;  // allocated size of dec_buf
  std::vector<block_mark> marks;
  uint64_t data_end_offset = 0;  // file offset after the last block with data
  // The record starts each run of the last pass found (see record_walk).
  std::vector<record_chain> chains;
  bool chains_ready = false;

 private:
  // One BGZF block of the current pass: where it lies from blocks.data(),
  // where its deflate data starts, and where its output goes in dec_buf.
  struct pass_block {
    uint64_t at;
    uint64_t out;
    uint32_t length;
    uint32_t data_offset;
    uint32_t isize;
  };

  // A pass laid out: its blocks, its runs (run i holds the blocks
  // run_first[i] .. run_first[i + 1] - 1), the first block each run did not
  // inflate and how that block failed, if it did.
  struct pass_state {
    std::vector<pass_block> blocks;
    std::vector<size_t> run_first;
    std::vector<size_t> stopped_at;
    std::vector<inflate_fault> faults;
    std::atomic<bool> failed{false};
    record_walk walk;
    uint64_t rem = 0, produced = 0, taken = 0;
    size_t marks_before = 0;
    bool settled = false;  // its compressed bytes taken in (settle_pass)
  };

  call_log& log_;
  // Laying out a pass ahead: its lines are held, and said by the next
  // start_pass instead of laying that pass out (a failed read is not tried
  // twice), so that they come where a plain pass would say them.
  bool quiet_ = false;
  std::string held_lines_;
  void say(const std::string& text) {
    if (quiet_) held_lines_ += text;
    else log_.write(text);
  }
  unsigned threads = 1;
  std::string path;
  uint64_t pass_size = 0, fill_size = 0, max_size = 0;
  size_t pass_block_limit = 0;
  std::vector<libdeflate_decompressor*> decompressors;

  // The pass being read (laid out by start_pass, or taken ahead) and the
  // pass ahead, with the second buffer, its marks and its chains.
  std::unique_ptr<pass_state> now_ = std::make_unique<pass_state>();
  std::unique_ptr<pass_state> ahead_ = std::make_unique<pass_state>();
  char* ahead_buf_ = nullptr;
  uint64_t ahead_cap_ = 0;
  std::vector<block_mark> ahead_marks_;
  std::vector<record_chain> ahead_chains_;
  bool ahead_laid_ = false;

  bool lay_out(pass_state& p, char*& buf, uint64_t& cap, std::vector<block_mark>& mk,
               std::vector<record_chain>& ch, uint64_t rem, uint64_t target,
               const record_walk& walk, uint64_t& produced);
  void settle_pass();
  bool run_in(pass_state& p, char* buf, std::vector<record_chain>& ch, uint64_t known_start,
              uint32_t i);
  int scan_pass(std::vector<pass_block>& out, uint64_t want, uint64_t rem, uint64_t& produced);
  int scan_blocks(std::vector<pass_block>& out, uint64_t want, uint64_t rem, uint64_t& produced);
  inflate_fault inflate_pass_block(libdeflate_decompressor* d, const pass_block& pb, char* buf);
  void keep_marks_from(uint64_t first);
  uint64_t run_output(const pass_state& p, size_t b) const;
  void report_first_damaged_block();
  void release_decompressors();
};
