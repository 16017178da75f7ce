// The BAI or CSI index of a BAM file, built from its records as they are
// written, so that no second pass over the file is needed.
//
// The writer adds every record in file order with its place on the
// reference and its start and end in the output as stream positions (see
// bgzf_output.h); once the file is complete, bytes() gives the index with
// those positions turned into virtual offsets. Per reference the index
// holds, as the formats define them: the records' bins (the smallest bin
// of the binning scheme that holds the record) with their chunks (runs of
// consecutive records of one bin; runs of one bin that meet in a BGZF
// block are joined), the pseudo-bin with the reference's first and last
// offset and its mapped and unmapped counts, and (BAI) the linear index:
// per 16 kbp window the offset of the first record that overlaps it. CSI
// keeps that offset per bin instead (the first record that overlaps the
// bin's span). Unplaced records (refID -1) are only counted.
//
// The records must be sorted by coordinate: references in header order,
// unplaced records last, starts never decreasing within a reference. add()
// returns false on the first record that breaks that (error() says how);
// the index is then unusable. Calling thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

enum class index_kind { bai, csi };

class bam_index_builder {
 public:
  // `reference_lengths` in header order; CSI goes deeper than 5 levels when
  // a reference is longer than its 5 levels reach (2^29 bases), as BAI cannot.
  bam_index_builder(index_kind kind, const std::vector<uint32_t>& reference_lengths);

  // One record: refID (-1: unplaced), 0-based start and exclusive end on
  // the reference, whether it is unmapped, and where it starts and ends in
  // the output (stream positions).
  bool add(int32_t ref, int64_t begin, int64_t end, bool unmapped, uint64_t start,
           uint64_t stop);

  // The index file's bytes (for CSI before its BGZF compression), with
  // stream positions turned into virtual offsets by `to_virtual`.
  std::vector<uint8_t> bytes(const std::function<uint64_t(uint64_t)>& to_virtual);

  const std::string& error() const { return error_; }

  // The bin of [begin, end) in a scheme of `depth` levels below the root
  // whose smallest bins hold 2^min_shift bases.
  static uint32_t bin_of(int64_t begin, int64_t end, int min_shift, int depth);

 private:
  struct chunk {
    uint64_t begin;
    uint64_t end;
  };
  struct reference_index {
    std::map<uint32_t, std::vector<chunk>> bins;
    // Per window of 2^min_shift bases, the start of the first record that
    // overlaps it; no_offset where none does.
    std::vector<uint64_t> first_in_window;
    uint64_t first = 0;
    uint64_t last = 0;
    uint64_t mapped = 0;
    uint64_t unmapped = 0;
    bool seen = false;
  };

  void close_run();
  void note_windows(reference_index& r, int64_t begin, int64_t end, uint64_t start);
  uint64_t bin_offset(const reference_index& r, uint32_t bin) const;
  void put_reference(std::vector<uint8_t>& out, reference_index& r,
                     const std::function<uint64_t(uint64_t)>& to_virtual) const;

  index_kind kind_;
  int min_shift_ = 14;
  int depth_ = 5;
  std::vector<reference_index> refs_;
  uint64_t unplaced_ = 0;
  // The run of records of one bin being added.
  int32_t run_ref_ = -1;
  uint32_t run_bin_ = 0;
  uint64_t run_begin_ = 0;
  uint64_t run_end_ = 0;
  bool in_run_ = false;
  // Order checks.
  int32_t last_ref_ = -1;
  int64_t last_begin_ = -1;
  bool unplaced_seen_ = false;
  std::string error_;
};
