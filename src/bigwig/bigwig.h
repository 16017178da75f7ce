// A bigWig writer: header and chromosome B+ tree, bedGraph and step sections
// compressed into zlib data blocks (one at a time or in parallel), the R-tree
// index over the blocks, zoom levels and the total summary. Functions return
// integer status codes (0 success) or NULL and never throw; diagnostic lines
// go through bw_message_sink (messages.h).
//
// One file is written at a time: the parallel block queue, the handed-over
// runs and the settings below are process-wide.
#pragma once
#include <cstdint>
#include <cstdio>

extern "C" {

// ---- file layer -----------------------------------------------------------

struct url_stream {
  FILE* x;
  int type;           // always 0: a local file
  int is_compressed;  // set only when reading
  const char* fname;  // borrowed from the caller
};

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

struct bigwig_file {
  url_stream* url;
  bigwig_header* hdr;
  chrom_list* cl;
  rtree_index* idx;
  write_state* writer;
  int is_write;
  int is_bigbed;
};

// ---- read-back structures -------------------------------------------------

struct overlap_blocks {
  uint64_t n;
  uint64_t* offset;
  uint64_t* size;
};

struct interval_list {
  uint32_t l;
  uint32_t m;
  uint32_t* start;
  uint32_t* end;
  float* value;
};

struct interval_iterator {
  bigwig_file* bw;
  uint32_t tid;
  uint32_t start;
  uint32_t end;
  uint64_t offset;  // blocks already consumed
  uint32_t blocks_per_iteration;
  int with_string;  // bigBed only
  overlap_blocks* blocks;
  interval_list* intervals;
  void* entries;  // bigBed only, always NULL here
  void* data;     // == intervals, or NULL once exhausted
};

// ---- process-wide settings ------------------------------------------------

extern uint64_t GLOBAL_DEFAULTBUFFERSIZE;
extern int bwsThreads;
extern int bwsParallel;
extern int bwsVerbose;
extern int bwCompressLevel;
// Asked between the long steps of finishing a file, on the thread that drives
// the handle and outside parallel regions; non-zero makes bwFinalize stop
// with code 10. NULL: never stop.
extern int (*bwsStopCheck)(void);

// ---- file handle, header, chromosome list (file_handle.cpp, chrom_tree.cpp)

int bwInit(uint64_t buffer_size);
void bwCleanup(void);
// A mode containing "w" creates (or truncates) a file to write; any other
// mode opens an existing file for reading (header and chromosome list only).
bigwig_file* bwOpen(const char* fname, void* callback, const char* mode);
void bwClose(bigwig_file* fp);
int bwCreateHdr(bigwig_file* fp, uint32_t max_zooms);
chrom_list* bwCreateChromList(const char* const* chroms, const uint32_t* lengths,
                              int64_t n);
int bwWriteHdr(bigwig_file* fp);
char* bwStrdup(const char* s);
uint32_t bwGetTid(const bigwig_file* fp, const char* chrom);
uint64_t bwTell(bigwig_file* fp);
int bwSetPos(bigwig_file* fp, uint64_t pos);
size_t bwRead(void* data, size_t size, size_t n, bigwig_file* fp);

url_stream* urlOpen(const char* fname, void* ignored, const char* mode);
size_t urlRead(url_stream* u, void* buf, size_t length);
int urlSeek(url_stream* u, uint64_t pos);
void urlClose(url_stream* u);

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

// ---- parallel compression, handed-over runs (parallel_compression.cpp, process_state.cpp)

int bwsBeginParallel(int flag);
void bwsSetRuns(const int32_t* const* values, const int32_t* const* lengths,
                const int32_t* counts);
// As bwsSetRuns, for runs whose values are not whole numbers (scaled or
// binned coverage). Either call replaces what the other handed over.
void bwsSetRealRuns(const float* const* values, const int32_t* const* lengths,
                    const int32_t* counts);
// Whole-number run values handed over with bwsSetRuns stand for value x
// scale (as a double, then rounded to single precision). bwsSetRuns resets
// the scale to 1.
void bwsSetRunScale(double scale);
int nivostra_compress_blocks(uint8_t** out, uint32_t* out_len, int out_capacity,
                             const uint8_t* const* in, const uint32_t* in_len,
                             uint64_t n, int level, int threads);

// ---- R-tree index (rtree_index.cpp) ---------------------------------------

int writeIndex(bigwig_file* fp);
int writeIndexTree(bigwig_file* fp);
int writeIndexTreeNode(FILE* f, rtree_node* node, uint8_t* wrote, int depth);
int writeIndexOffsets(FILE* f, rtree_node* node, uint64_t offset);
void bwDestroyIndexNode(rtree_node* node);
void bwDestroyIndex(rtree_index* idx);

// ---- finishing, summary, zoom levels (finalize.cpp, zoom_*.cpp) -----------

int bwFinalize(bigwig_file* fp);
int writeSummary(bigwig_file* fp);
int makeZoomLevels(bigwig_file* fp);
int constructZoomLevels(bigwig_file* fp);
int addIntervalValue(bigwig_file* fp, uint64_t* n_buffers, double* sum, double* sum_squared,
                     zoom_buffer* buffer, uint32_t records_per_buffer, uint32_t reduction,
                     uint32_t tid, uint32_t start, uint32_t end, float value);
uint32_t updateInterval(bigwig_file* fp, zoom_buffer* buffer, double* sum,
                        double* sum_squared, uint32_t reduction, uint32_t tid,
                        uint32_t start, uint32_t end, float value);
int writeZoomLevels(bigwig_file* fp);
uint32_t overlapsInterval(uint32_t tid1, uint32_t start1, uint32_t end1, uint32_t tid2,
                          uint32_t start2, uint32_t end2);

// ---- reading written blocks back (read_back.cpp, rtree_read.cpp) ----------

overlap_blocks* bwGetOverlappingBlocks(bigwig_file* fp, const char* chrom, uint32_t start,
                                       uint32_t end);
void destroyBWOverlapBlock(overlap_blocks* b);
interval_list* bwGetOverlappingIntervalsCore(bigwig_file* fp, overlap_blocks* blocks,
                                             uint32_t tid, uint32_t start, uint32_t end);
interval_list* bwGetOverlappingIntervals(bigwig_file* fp, const char* chrom,
                                         uint32_t start, uint32_t end);
void bwDestroyOverlappingIntervals(interval_list* list);
interval_iterator* bwOverlappingIntervalsIterator(bigwig_file* fp, const char* chrom,
                                                  uint32_t start, uint32_t end,
                                                  uint32_t blocks_per_iteration);
interval_iterator* bwIteratorNext(interval_iterator* iter);
void bwIteratorDestroy(interval_iterator* iter);
rtree_index* bwReadIndex(bigwig_file* fp, uint64_t offset);
rtree_index* readRTreeIdx(bigwig_file* fp, uint64_t offset);
rtree_node* read_rtree_node(bigwig_file* fp, uint64_t offset);

}  // extern "C"
