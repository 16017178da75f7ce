// The bigWig file's structures and the writer's steps on one handle, shared
// by the writer's source files and by the tests that look inside a file
// being written. Callers outside src/bigwig/ use bigwig_writer
// (bigwig_writer.h), which drives these steps in their fixed order.
//
// Functions return integer status codes (0 success) or NULL and never throw.
// Everything a handle needs (settings, block queue, deflate states, the runs
// the zoom levels are built from, diagnostic lines) is in the handle: two
// handles may be driven from two threads at once.
#pragma once
#include <cstdint>
#include <cstdio>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libdeflate.h>

#include "outputs/block_deflater.h"

// ---- R-tree ---------------------------------------------------------------

struct rtree_node {
  uint8_t is_leaf;
  uint8_t reserved;
  uint16_t count;
  uint32_t* chr_idx_start;
  uint32_t* base_start;
  uint32_t* chr_idx_end;
  uint32_t* base_end;
  // Leaf: file offset of each block. Inner: file offset of each child node,
  // 0 until that child has been written (or read).
  uint64_t* data_offset;
  union {
    uint64_t* size;       // leaf: compressed block sizes
    rtree_node** child;   // inner: child nodes, NULL until in memory
  } x;
};

struct rtree_index {
  uint32_t block_size;
  uint64_t n_items;
  uint32_t chr_idx_start;
  uint32_t base_start;
  uint32_t chr_idx_end;
  uint32_t base_end;
  uint64_t index_end;
  uint32_t items_per_slot;
  uint64_t root_offset;
  rtree_node* root;
};

// ---- header and chromosome list -------------------------------------------

struct zoom_header_table {
  uint32_t* level;
  uint64_t* data_offset;
  uint64_t* index_offset;
  rtree_index** idx;
};

struct bigwig_header {
  uint16_t version;
  uint16_t n_levels;
  uint64_t ct_offset;
  uint64_t dataOffset;
  uint64_t index_offset;
  uint16_t field_count;
  uint16_t defined_field_count;
  uint64_t sql_offset;
  uint64_t summary_offset;
  uint32_t buf_size;
  uint64_t extension_offset;
  zoom_header_table* zoom_hdrs;
  uint64_t n_bases_covered;
  double min_val;
  double max_val;
  double sum_data;
  double sum_squared;
};

struct chrom_list {
  int64_t n_keys;
  char** chrom;
  uint32_t* len;
};

// ---- write state ----------------------------------------------------------

struct leaf_cell {
  rtree_node* node;
  leaf_cell* next;
};

struct zoom_buffer {
  void* p;       // records, 32 bytes each
  uint32_t l;    // bytes used
  uint32_t m;    // capacity in bytes
  zoom_buffer* next;
};

struct chrom_name_index;  // lookup table behind bwGetTid, built on first use

struct write_state {
  uint64_t n_blocks;
  uint32_t block_size;
  uint64_t n_entries;
  uint64_t width_sum;
  uint32_t tid;
  uint32_t start;
  uint32_t end;
  uint32_t span;
  uint32_t step;
  uint8_t type;
  uint32_t fill;
  uint8_t* section_buffer;
  leaf_cell* first_leaf;
  leaf_cell* last_leaf;
  zoom_buffer** first_zoom_buffer;
  zoom_buffer** last_zoom_buffer;
  uint64_t* zoom_buffer_count;
  uint32_t compress_size;
  uint8_t* compress_buffer;
  chrom_name_index* name_index;
  uint32_t n_zoom_tables;  // levels the zoom tables were made for
};

// How one handle writes: all of it is the handle's own.
struct writer_settings {
  int threads = 1;        // team size of the handle's parallel regions
  bool parallel = false;  // compress sections apart from the thread adding intervals
  int level = -1;         // compression level 1 to 9; anything else: 6, zlib's default
  bool verbose = false;   // timing lines among the handle's messages
  // Asked between the long steps of finishing a file, on the thread that
  // drives the handle and outside parallel regions; true makes bwFinalize
  // stop with code 10. Empty: never stop.
  std::function<bool()> should_stop;
};

// The runs the zoom levels are built from: per chromosome of the list, the
// run values (whole numbers standing for value x scale, or real values) and
// lengths, from base 0; runs of value 0 or less are gaps.
struct zoom_runs {
  const int32_t* const* values = nullptr;      // whole-number values, or NULL
  const float* const* real_values = nullptr;   // set instead of `values`
  const int32_t* const* lengths = nullptr;
  const int32_t* counts = nullptr;
  double scale = 1;  // of `values`: value x scale as a double, rounded to float
  bool zeros = false;  // runs of value 0 are in the file too, and so in the zooms
  bool given() const { return (values || real_values) && lengths && counts; }
};

class block_compressor;
namespace bw {
// Deletes the compressor where its type is complete (parallel_compression.cpp).
struct pipeline_deleter {
  void operator()(block_compressor* p) const;
};
struct early_zoom;
// Deletes early zoom levels where their type is complete (zoom_construction.cpp).
struct early_zoom_deleter {
  void operator()(early_zoom* e) const;
};
// A compressor kept per thread of the handle's team and used for every
// block of that thread, rather than allocated for each block.
using thread_deflater = block_deflater;
}  // namespace bw

struct bigwig_file {
  FILE* stream = nullptr;  // owned: closed with the handle
  bigwig_header* hdr = nullptr;
  chrom_list* cl = nullptr;
  rtree_index* idx = nullptr;
  write_state* writer = nullptr;  // NULL for a handle opened for reading
  int is_write = 0;               // 1 until the file is finished or abandoned
  writer_settings settings;
  zoom_runs runs;  // handed over by the caller before bwFinalize
  // Every diagnostic line of the handle, without its final newline.
  std::vector<std::string> messages;
  // Parallel mode: the compression team and its sections on their way to
  // the file, made with the first full section.
  std::unique_ptr<block_compressor, bw::pipeline_deleter> pipeline;
  // Zoom levels being filled by the compression team (bwsBeginZoomLevels).
  std::unique_ptr<bw::early_zoom, bw::early_zoom_deleter> early;
  // One per thread of the handle's team, indexed by omp_get_thread_num().
  std::vector<std::unique_ptr<bw::thread_deflater>> deflaters;
};

// ---- file handle, header, chromosome list (file_handle.cpp, chrom_tree.cpp)

// A handle writing to `stream` (opened for reading and writing, positioned
// at 0), which it owns from here on; NULL (the stream closed) when memory
// runs out. The settings size the handle's deflate states.
bigwig_file* bwOpenStream(FILE* stream, const writer_settings& settings);
// Finishes the file unless finished or abandoned (is_write set to 0), then
// closes the stream and releases everything; 0, or the status of the
// finishing or 12 when closing the stream fails.
int bwClose(bigwig_file* fp);
int bwCreateHdr(bigwig_file* fp, uint32_t max_zooms);
chrom_list* bwCreateChromList(const char* const* chroms, const uint32_t* lengths,
                              int64_t n);
int bwWriteHdr(bigwig_file* fp);
char* bwStrdup(const char* s);
uint32_t bwGetTid(const bigwig_file* fp, const char* chrom);
uint64_t bwTell(bigwig_file* fp);
int bwSetPos(bigwig_file* fp, uint64_t pos);
// Formats one diagnostic line printf-style into fp->messages.
void bw_message(bigwig_file* fp, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

// ---- intervals and data blocks (data_blocks.cpp, step_sections.cpp) -------

int bwAddIntervals(bigwig_file* fp, const char* const* chrom, const uint32_t* start,
                   const uint32_t* end, const float* values, uint32_t n);
int bwAppendIntervals(bigwig_file* fp, const uint32_t* start, const uint32_t* end,
                      const float* values, uint32_t n);
int bwAddIntervalSpans(bigwig_file* fp, const char* chrom, const uint32_t* start,
                       uint32_t span, const float* values, uint32_t n);
int bwAppendIntervalSpans(bigwig_file* fp, const uint32_t* start, const float* values,
                          uint32_t n);
int bwAddIntervalSpanSteps(bigwig_file* fp, const char* chrom, uint32_t start,
                           uint32_t span, uint32_t step, const float* values, uint32_t n);
int bwAppendIntervalSpanSteps(bigwig_file* fp, const float* values, uint32_t n);

// ---- parallel compression (parallel_compression.cpp) ----------------------

// Compresses blocks in[0..n) into out[0..n) with a team of fp's threads and
// its deflate states; 0, or 1 when a block does not compress.
int bwCompressBlocks(bigwig_file* fp, uint8_t** out, uint32_t* out_len, int out_capacity,
                     const uint8_t* const* in, const uint32_t* in_len, uint64_t n);

// ---- R-tree index (rtree_index.cpp) ---------------------------------------

int writeIndex(bigwig_file* fp);
int writeIndexTreeNode(FILE* f, rtree_node* node, uint8_t* wrote, int depth);
int writeIndexOffsets(FILE* f, rtree_node* node, uint64_t offset);
void bwDestroyIndexNode(rtree_node* node);
void bwDestroyIndex(rtree_index* idx);

// ---- finishing, summary, zoom levels (finalize.cpp, zoom_*.cpp) -----------

// In parallel mode with a team, before the first interval: chooses the zoom
// levels for the items `runs` predict (one per run of positive value) and
// has the team fill them from `runs`, and compress their blocks, while the
// intervals are written, so that bwFinalize finds them made. bwFinalize must be given the same runs; if the
// items written differ from the prediction, it drops these levels and builds
// them anew, so the file is the same either way. Does nothing otherwise.
// The arrays of `runs` must stay valid until the handle is finished or
// closed. 0, or 1 when the team cannot be set up.
int bwsBeginZoomLevels(bigwig_file* fp, const zoom_runs& runs);
// For a caller that writes the chromosomes one after another and has each
// one's runs once it is written: after the first items, the zoom levels are
// chosen from the items so far (their average width, which the whole file
// usually shares), and bwsAddZoomRuns fills them with each chromosome's
// runs in turn, from chromosome 0, with a team of the handle's threads.
// bwFinalize keeps them when the file's items choose the same levels and
// every chromosome was filled, and makes them anew otherwise: the file is
// the same either way. Both return 0, or 1 when the levels cannot be kept
// (they are then dropped), or 10 when the stop check asked to stop.
int bwsGuessZoomLevels(bigwig_file* fp);
int bwsAddZoomRuns(bigwig_file* fp, const zoom_runs& runs, uint32_t chrom);
int bwFinalize(bigwig_file* fp);
int writeSummary(bigwig_file* fp);
int makeZoomLevels(bigwig_file* fp);
int constructZoomLevels(bigwig_file* fp);
int writeZoomLevels(bigwig_file* fp);


