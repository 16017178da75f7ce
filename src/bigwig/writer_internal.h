// Operations shared between the writer's source files; not part of the
// public interface.
#pragma once
#include <cstdint>
#include <cstring>

#include "bigwig/bigwig.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the bigWig writer stores items in host byte order and needs a little-endian host"
#endif

namespace bw {

constexpr uint32_t BIGWIG_MAGIC = 0x888FFC26u;
constexpr uint32_t CHROM_TREE_MAGIC = 0x78CA8C91u;
constexpr uint32_t RTREE_MAGIC = 0x2468ACE0u;
constexpr uint16_t BIGWIG_VERSION = 4;
constexpr uint32_t SECTION_BUFFER_SIZE = 32768;
constexpr uint32_t SECTION_HEADER_SIZE = 24;
constexpr uint32_t BEDGRAPH_ITEM_SIZE = 12;
constexpr uint32_t SPAN_ITEM_SIZE = 8;
constexpr uint32_t STEP_ITEM_SIZE = 4;
constexpr uint32_t INDEX_BLOCK_SIZE = 64;
constexpr uint32_t ZOOM_RECORD_SIZE = 32;
constexpr uint32_t HEADER_SIZE = 64;
constexpr uint32_t ZOOM_HEADER_SIZE = 24;
constexpr uint32_t SUMMARY_SIZE = 40;
constexpr uint32_t RTREE_HEADER_SIZE = 48;
constexpr uint64_t MAX_CHROMOSOMES = 1073676289ull;  // 32767 squared
constexpr uint32_t CHROM_TREE_MAX_BLOCK = 32767;

// File offsets of the header fields that are filled in after the fact.
constexpr uint64_t OFFSET_ZOOM_COUNT = 6;
constexpr uint64_t OFFSET_CHROM_TREE = 8;
constexpr uint64_t OFFSET_FULL_DATA = 16;
constexpr uint64_t OFFSET_FULL_INDEX = 24;
constexpr uint64_t OFFSET_SUMMARY = 44;
constexpr uint64_t OFFSET_BUFFER_SIZE = 52;
constexpr uint64_t OFFSET_ZOOM_HEADERS = 64;

// One zoom record as it lies in memory and on disk.
struct zoom_record {
  uint32_t tid;
  uint32_t start;
  uint32_t end;
  uint32_t valid;
  float min;
  float max;
  float sum;
  float sum_squared;
};
static_assert(sizeof(zoom_record) == ZOOM_RECORD_SIZE, "zoom records are 32 bytes");

inline void put_u16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void put_u64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }
inline void put_f32(uint8_t* p, float v) { std::memcpy(p, &v, 4); }
inline void put_f64(uint8_t* p, double v) { std::memcpy(p, &v, 8); }
inline uint16_t get_u16(const uint8_t* p) { uint16_t v; std::memcpy(&v, p, 2); return v; }
inline uint32_t get_u32(const uint8_t* p) { uint32_t v; std::memcpy(&v, p, 4); return v; }
inline uint64_t get_u64(const uint8_t* p) { uint64_t v; std::memcpy(&v, p, 8); return v; }
inline float get_f32(const uint8_t* p) { float v; std::memcpy(&v, p, 4); return v; }

// Writes bytes at an absolute offset and returns to the current position:
// 0, or 1 if the first seek fails, 2 if the write fails, 3 if seeking back fails.
int write_at(bigwig_file* fp, const void* data, size_t length, uint64_t offset);
// Writes bytes at the current position as one item; true when written whole.
bool write_here(bigwig_file* fp, const void* data, size_t length);

// Data sections (data_blocks.cpp).
// The total summary and the averages that size the zoom levels, per item.
inline void update_summary_stats(bigwig_file* fp, uint32_t width, float value) {
  bigwig_header* hdr = fp->hdr;
  double v = value;
  if (v < hdr->min_val) hdr->min_val = v;
  if (v > hdr->max_val) hdr->max_val = v;
  hdr->n_bases_covered += width;
  hdr->sum_data += static_cast<double>(static_cast<float>(width) * value);
  hdr->sum_squared += static_cast<double>(width) * v * v;
  fp->writer->n_entries += 1;
  fp->writer->width_sum += width;
}
int flush_section(bigwig_file* fp);

// Compression of one block into a zlib stream (libdeflate's compressor at
// the level, the same bytes whichever thread makes them), with the
// compressor of the calling thread's slot in the handle's team
// (parallel_compression.cpp). `*out_len` is the room at `out` on entry and
// the stream's length on return; false when the room was too small or the
// compressor could not be made.
bool compress_block(bigwig_file* fp, uint8_t* out, unsigned long* out_len, const uint8_t* in,
                    uint32_t in_len);
// The same with a given kept compressor (made anew for another level).
bool deflate_block(thread_deflater& d, int level, uint8_t* out, unsigned long* out_len,
                   const uint8_t* in, uint32_t in_len);
// Room that the compressed stream of any `in_len` bytes always fits in.
size_t compressed_capacity(uint32_t in_len);
// Sizes the handle's deflate states for its team; false when out of memory.
bool make_deflaters(bigwig_file* fp);

// Parallel block queue (parallel_compression.cpp): the section in the
// write state goes to the handle's compression team; 9 when the team cannot
// be set up, else the pipeline's status.
int enqueue_section(bigwig_file* fp);
// The handle's compression team, made on first use; NULL when it cannot be.
block_compressor* pipeline_of(bigwig_file* fp);
// Writes every queued section in queue order and waits for the team's other
// work; 0 or non-zero.
int drain_block_queue(bigwig_file* fp);
// Sections queued and not written yet.
uint64_t queued_blocks(const bigwig_file* fp);
// True when the handle's stop check asks the writer to stop.
inline bool stop_asked(const bigwig_file* fp) {
  return fp->settings.should_stop && fp->settings.should_stop();
}
constexpr int STOPPED = 10;
// Blocks compressed one at a time between two stop checks.
constexpr uint32_t STOP_CHECK_BLOCKS = 64;

// R-tree (rtree_index.cpp).
int add_index_entry(bigwig_file* fp, uint32_t tid_start, uint32_t tid_end, uint32_t start,
                    uint32_t end, uint64_t offset, uint64_t size);
rtree_node* build_index_tree(leaf_cell** cursor, uint64_t* size, uint64_t n_leaves,
                             uint32_t block_size);
// Turns the write state's leaf list into a tree, stores it in `index` and
// writes header, root and deeper nodes at the current position. Returns 0,
// 4 if the tree cannot be built, 5 header, 16 root node, 23 deeper nodes.
int write_rtree(bigwig_file* fp, rtree_index* index, uint64_t n_items,
                uint32_t items_per_slot);
void release_leaf_list(write_state* wb, bool with_nodes);

// Name lookup (chrom_tree.cpp).
void destroy_chrom_name_index(chrom_name_index* index);
void destroy_chrom_list(chrom_list* cl);

// Zoom buffers (zoom_records.cpp).
// Releases every zoom buffer list and the per-level tables of the write state.
void release_zoom_buffers(write_state* wb);
void release_level_buffers(write_state* wb, uint32_t level);

}  // namespace bw
