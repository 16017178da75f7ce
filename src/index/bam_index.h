// A coordinate-sorted BAM file's index (BAI or CSI) and the question it
// answers: which stretches of the file can hold records that overlap a set
// of regions. An index is outside input like the BAM file itself, so the
// parser checks every length and count against the bytes that are left
// before it reads them, and refuses values no writer produces.
//
// Both layouts are a binning scheme: a record sits in the smallest bin that
// holds its whole span, every bin lists the virtual-offset chunks of its
// records, and a region meets only the bins on the paths from the root to
// the leaves it touches. BAI fixes min_shift = 14 and depth = 5 and adds a
// linear index (per 16 kb window, the lowest virtual offset of the records
// that overlap it); CSI has min_shift and depth in its header and stores a
// bin's "loffset" instead. Either gives a lower bound below which no record
// of a region can start, so chunks that end before it are skipped and the
// others are cut to begin there. The first chunk of a bin that lies wholly
// after the region gives an upper bound the same way (the file is sorted).
//
// Contract: parsing and reading an index run on the calling thread and
// return false, with `why`, on a file that is not a well-formed index of
// this kind; they never throw on bad bytes. A parsed index is then only
// read. ranges_for_regions opens its own parallel region of up to
// `threads` threads; call it from one thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "reader/blocks/remote_file.h"
#include "reader/blocks/virtual_range.h"
#include "regions/reference_interval.h"

enum class index_format { bai, csi };

struct index_chunk {
  uint64_t begin = 0;
  uint64_t end = 0;
};

struct index_bin {
  uint32_t id = 0;
  uint64_t loffset = 0;  // CSI only
  std::vector<index_chunk> chunks;  // sorted by begin
  // Whether the chunks' ends rise with their begins, as they do when the
  // chunks are disjoint (any index samtools writes): the chunks that meet
  // an offset range can then be found by binary search.
  bool ends_sorted = true;
};

// What the pseudo-bin of a reference says of it: the virtual offsets where
// its records begin and end, and how many of them are mapped and unmapped.
// Indexes of old writers have no pseudo-bin.
struct index_summary {
  bool present = false;
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t mapped = 0;
  uint64_t unmapped = 0;

  uint64_t records() const { return mapped + unmapped; }
};

struct index_reference {
  std::vector<index_bin> bins;    // sorted by id, the pseudo-bin left out
  std::vector<uint64_t> linear;   // BAI only
  index_summary summary;          // from the pseudo-bin
};

struct bam_index {
  index_format format = index_format::bai;
  int min_shift = 14;
  int depth = 5;
  std::vector<index_reference> references;

  // One past the last position the binning scheme can address.
  int64_t max_position() const { return int64_t(1) << (min_shift + 3 * depth); }
};


// Parses the inflated bytes of an index (a BAI file as it is, a CSI file
// after its BGZF layer is removed). False, with `why` saying what is wrong,
// on anything that is not a well-formed index.
bool parse_bam_index(const std::string& bytes, bam_index& out, std::string& why);

// Checks the index against its own summaries, the pseudo-bins: a
// reference that has records has chunks and one that has none has no
// chunks, every chunk and every lower bound (linear index, CSI loffset)
// lies within the span of the reference's records, and the spans of the
// references follow one another in the file. An index that breaks one of
// these names the wrong parts of the file, though each of its parts is
// well-formed. False, with `why`, for the first reference that breaks one.
bool index_agrees_with_summaries(const bam_index& index, std::string& why);

// Reads and parses the index file at `path`; CSI files are BGZF-compressed,
// BAI files are not, and either is recognised by its magic.
bool read_bam_index(const std::string& path, bam_index& out, std::string& why);

// The sorted, merged virtual-offset ranges that hold every record
// overlapping one of `regions` (more records may come with them; the caller
// filters by overlap). Regions on references the index does not have, or
// empty ones, contribute nothing. Ranges that touch the same BGZF block are
// merged, so no block is read twice. Each range knows the last region it
// serves (virtual_range::last_reference, last_end), where its reading may
// stop. Many regions on several references are worked on by up to
// `threads` threads; the result is the same for any count.
std::vector<virtual_range> ranges_for_regions(const bam_index& index,
                                              const std::vector<reference_interval>& regions,
                                              unsigned threads = 1);

// About how many compressed bytes reading `ranges` costs: each range's
// whole blocks, with one more block of `block_size` bytes for where it ends.
uint64_t compressed_bytes_of(const std::vector<virtual_range>& ranges, uint64_t block_size);

// The mean compressed size of a few of the blocks the ranges begin at (at
// most `samples`, spread over the list), read from their headers; 64 KiB,
// the largest a block can be, when none can be read.
uint64_t typical_block_size(const std::string& bam_path, const std::vector<virtual_range>& ranges,
                            size_t samples = 16);

// Checks, without reading the file, that every range lies within the
// file's `file_size` bytes. False, with `why`, for the first that does not.
bool ranges_inside_file(uint64_t file_size, const std::vector<virtual_range>& ranges,
                        std::string& why);

// Checks ranges about to be read against the BAM file they are for: every
// range ends within the file's `file_size` bytes and begins at the start
// of a BGZF block. False, with `why`, for the first that does not.
bool check_ranges_against_file(const std::string& bam_path, uint64_t file_size,
                               const std::vector<virtual_range>& ranges, std::string& why,
                               const remote_settings& remote = remote_settings());
