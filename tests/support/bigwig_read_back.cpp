// Reading intervals back out of data blocks: the blocks of a region are
// found through the R-tree, decompressed and decoded, in batches when an
// iterator is used. Block contents are checked against their own lengths
// before any item is read.
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "bigwig_read.h"
#include "bigwig/writer_internal.h"

namespace {

// overlaps_node starts the root at depth 0, so 65 levels pass and the next fails. The limit ends
// the descent when a damaged file has a child offset that leads back to an ancestor.
constexpr int MAX_TREE_DEPTH = 64;
// No block of a sound file is larger: a compressed block stays within the
// zlib bound of the buffer size, and raw sections within 64 MiB.
constexpr uint64_t MAX_RAW_BLOCK = 64ull << 20;

// Tests item i against the half-open region [start, end) on chromosome tid. An item may span
// several chromosomes, and then its first base counts only on the first one and its end base only
// on the last. For an item from chromosome 2, base 500, to chromosome 4, base 100: tid 2 needs end
// > 500, tid 4 needs start < 100, and tid 3 matches whatever the bases are.
bool item_overlaps(const rtree_node* node, uint32_t i, uint32_t tid, uint32_t start,
                   uint32_t end) {
  uint32_t cs = node->chr_idx_start[i], ce = node->chr_idx_end[i];
  if (tid < cs || tid > ce) return false;
  if (cs == ce) return node->base_start[i] < end && start < node->base_end[i];
  if (tid == cs) return node->base_start[i] < end;
  if (tid == ce) return start < node->base_end[i];
  return true;
}

// Parallel arrays that grow as leaves are searched. bwGetOverlappingBlocks owns them: it hands
// them to its result on success and frees them when the search fails.
struct block_collector {
  uint64_t n;
  uint64_t capacity;
  uint64_t* offset;
  uint64_t* size;
};

// Capacity goes 0, 64, 128 and so on. Each pointer is stored as soon as its realloc succeeds,
// because the old one is then invalid; if the second realloc fails, both members still point to
// memory the caller can free. The capacity changes only once both arrays have the new size.
bool append_block(block_collector& c, uint64_t offset, uint64_t size) {
  if (c.n == c.capacity) {
    uint64_t capacity = c.capacity ? 2 * c.capacity : 64;
    uint64_t* offsets = static_cast<uint64_t*>(std::realloc(c.offset, capacity * sizeof(uint64_t)));
    if (!offsets) return false;
    c.offset = offsets;
    uint64_t* sizes = static_cast<uint64_t*>(std::realloc(c.size, capacity * sizeof(uint64_t)));
    if (!sizes) return false;
    c.size = sizes;
    c.capacity = capacity;
  }
  c.offset[c.n] = offset;
  c.size[c.n] = size;
  ++c.n;
  return true;
}

bool overlaps_leaf(bigwig_file* fp, const rtree_node* leaf, uint32_t tid, uint32_t start, uint32_t end,
                   block_collector& out) {
  uint64_t expected = 0;
  for (uint32_t i = 0; i < leaf->count; ++i) expected += item_overlaps(leaf, i, tid, start, end);
  uint64_t found = 0;
  for (uint32_t i = 0; i < leaf->count; ++i) {
    if (!item_overlaps(leaf, i, tid, start, end)) continue;
    if (!append_block(out, leaf->data_offset[i], leaf->x.size[i])) return false;
    ++found;
  }
  if (found != expected) {
    bw_message(fp, "[overlapsLeaf] Mismatch between number of overlaps calculated and found!");
    return false;
  }
  return true;
}

// Walks the tree depth first and appends matching blocks in item order. Children are read from the
// file on first use and stay attached to their node, so later queries on the same handle reuse
// them, even after a search that failed halfway.
bool overlaps_node(bigwig_file* fp, rtree_node* node, uint32_t tid, uint32_t start,
                   uint32_t end, block_collector& out, int depth) {
  if (depth > MAX_TREE_DEPTH) return false;
  if (node->is_leaf) return overlaps_leaf(fp, node, tid, start, end, out);
  for (uint32_t i = 0; i < node->count; ++i) {
    // Relies on items being sorted by start chromosome: once one starts after tid, the rest of the
    // node does too.
    if (node->chr_idx_start[i] > tid) break;
    if (!item_overlaps(node, i, tid, start, end)) continue;
    if (!node->x.child[i]) {
      node->x.child[i] = read_rtree_node(fp, node->data_offset[i]);
      if (!node->x.child[i]) return false;
    }
    if (!overlaps_node(fp, node->x.child[i], tid, start, end, out, depth + 1)) return false;
  }
  return true;
}

// Picks the smallest power of two above l: l = 0 gives 1, l = 4 gives 8. From 2^31 on no such
// power fits in 32 bits and the shift loop would not end, hence the refusal up front. m is raised
// last, so after a partial failure it still holds for all three arrays.
bool grow_intervals(interval_list* list) {
  if (list->l >= (1u << 31)) return false;
  uint32_t capacity = 1;
  while (capacity <= list->l) capacity <<= 1;
  uint32_t* starts = static_cast<uint32_t*>(std::realloc(list->start, capacity * sizeof(uint32_t)));
  if (!starts) return false;
  list->start = starts;
  uint32_t* ends = static_cast<uint32_t*>(std::realloc(list->end, capacity * sizeof(uint32_t)));
  if (!ends) return false;
  list->end = ends;
  float* values = static_cast<float*>(std::realloc(list->value, capacity * sizeof(float)));
  if (!values) return false;
  list->value = values;
  list->m = capacity;
  return true;
}

// True also when the interval lies outside the region and is dropped; false means only that the
// list could not grow. Both ranges are half-open: for region 100 to 200, the interval 50 to 100 is
// dropped and 199 to 200 is kept. Intervals are stored whole, so 50 to 150 is not cut to start at
// 100.
bool keep_interval(interval_list* list, uint32_t s, uint32_t e, float v, uint32_t start,
                   uint32_t end) {
  if (!(s < end && e > start)) return true;
  if (list->l == list->m && !grow_intervals(list)) return false;
  list->start[list->l] = s;
  list->end[list->l] = e;
  list->value[list->l] = v;
  ++list->l;
  return true;
}

// Decodes one section; false on a malformed section or an allocation failure.
bool decode_section(const uint8_t* data, uint64_t length, uint32_t tid, uint32_t start,
                    uint32_t end, interval_list* list) {
  if (length < bw::SECTION_HEADER_SIZE) return false;
  uint32_t section_tid = bw::get_u32(data);
  uint32_t section_start = bw::get_u32(data + 4);
  uint32_t step = bw::get_u32(data + 12);
  uint32_t span = bw::get_u32(data + 16);
  uint8_t type = data[20];
  uint16_t count = bw::get_u16(data + 22);
  // The type sets the item layout: type 1 stores start, end and value, type 2 start and value,
  // type 3 the value alone. Any other type gets size 0 and is refused, even when the section
  // belongs to another chromosome.
  uint32_t item_size = type == 1 ? bw::BEDGRAPH_ITEM_SIZE
                     : type == 2 ? bw::SPAN_ITEM_SIZE
                     : type == 3 ? bw::STEP_ITEM_SIZE : 0;
  if (item_size == 0) return false;
  // Not an error: an index item can cover several chromosomes, so a block found for tid may hold a
  // section of another one. It adds nothing to the list.
  if (section_tid != tid) return true;
  // One check covers the whole item array, so the loop below can read without further bounds
  // tests.
  if (bw::SECTION_HEADER_SIZE + static_cast<uint64_t>(count) * item_size > length) return false;
  const uint8_t* p = data + bw::SECTION_HEADER_SIZE;
  for (uint32_t k = 0; k < count; ++k, p += item_size) {
    uint32_t s, e;
    float v;
    if (type == 1) {
      s = bw::get_u32(p);
      e = bw::get_u32(p + 4);
      v = bw::get_f32(p + 8);
    } else if (type == 2) {
      s = bw::get_u32(p);
      e = s + span;
      v = bw::get_f32(p + 4);
    } else {
      // Positions are implied by the item's index. With section start 1000, step 10 and span 5,
      // item k = 2 covers 1020 to 1025.
      s = section_start + k * step;
      e = s + span;
      v = bw::get_f32(p);
    }
    if (!keep_interval(list, s, e, v, start, end)) return false;
  }
  return true;
}

// Reads n blocks in the given order and appends their intervals to list. The first failure stops
// the loop, and list may then hold part of the result, which the callers discard. Both work
// buffers are shared by all blocks and freed on the single way out.
bool decode_blocks(bigwig_file* fp, const uint64_t* offsets, const uint64_t* sizes, uint64_t n,
                   uint32_t tid, uint32_t start, uint32_t end, interval_list* list) {
  // A buffer size of 0 in the header marks the blocks as stored uncompressed; otherwise it is the
  // largest size a block may inflate to.
  const uint32_t buffer_size = fp->hdr ? fp->hdr->buf_size : 0;
  const bool compressed = buffer_size != 0;
  const uint64_t max_block = compressed ? compressBound(buffer_size) : MAX_RAW_BLOCK;
  uint8_t* inflated = compressed ? static_cast<uint8_t*>(std::malloc(buffer_size)) : NULL;
  uint8_t* input = NULL;
  uint64_t input_capacity = 0;
  bool ok = !compressed || inflated;
  for (uint64_t b = 0; ok && b < n; ++b) {
    uint64_t size = sizes[b];
    if (size > max_block || bwSetPos(fp, offsets[b]) != 0) {
      ok = false;
      break;
    }
    // The input buffer only grows. With block sizes 300, 200 and 500 it is reallocated for the
    // first and the third.
    if (size > input_capacity) {
      uint8_t* grown = static_cast<uint8_t*>(std::realloc(input, size));
      if (!grown) {
        ok = false;
        break;
      }
      input = grown;
      input_capacity = size;
    }
    if (size && std::fread(input, 1, size, fp->stream) != size) {
      ok = false;
      break;
    }
    const uint8_t* section = input;
    uint64_t length = size;
    if (compressed) {
      // On entry this is the room in the output buffer, on return the number of bytes produced. A
      // block that inflates to more than buffer_size makes uncompress fail rather than write past
      // the end.
      uLongf inflated_length = buffer_size;
      if (uncompress(inflated, &inflated_length, input, size) != Z_OK) {
        ok = false;
        break;
      }
      section = inflated;
      length = inflated_length;
    }
    ok = decode_section(section, length, tid, start, end, list);
  }
  std::free(inflated);
  std::free(input);
  return ok;
}

// Decodes blocks first to first + count - 1 of the iterator's block list into a new list owned by
// the caller. With no blocks the list is empty but not NULL, which lets the iterator tell an empty
// batch from a failure.
interval_list* decode_batch(interval_iterator* iter, uint64_t first, uint64_t count) {
  interval_list* list = static_cast<interval_list*>(std::calloc(1, sizeof(interval_list)));
  if (!list) return NULL;
  const overlap_blocks* blocks = iter->blocks;
  if (!decode_blocks(iter->bw, blocks->offset + first, blocks->size + first, count, iter->tid,
                     iter->start, iter->end, list)) {
    bw_message(iter->bw, "[bwGetOverlappingIntervalsCore] Got an error");
    bwDestroyOverlappingIntervals(list);
    return NULL;
  }
  return list;
}

}  // namespace

void destroyBWOverlapBlock(overlap_blocks* b) {
  if (!b) return;
  std::free(b->offset);
  std::free(b->size);
  std::free(b);
}

// NULL means an unknown chromosome or a failure; a region without data gives a result with n = 0.
// The index and its root are loaded on first use and kept in the handle, so fp is changed by a
// query. The caller frees the result with destroyBWOverlapBlock.
overlap_blocks* bwGetOverlappingBlocks(bigwig_file* fp, const char* chrom, uint32_t start,
                                       uint32_t end) {
  uint32_t tid = bwGetTid(fp, chrom);
  if (tid == UINT32_MAX) {
    bw_message(fp, "[bwGetOverlappingBlocks] Non-existent contig: %s", chrom ? chrom : "(null)");
    return NULL;
  }
  overlap_blocks* result = static_cast<overlap_blocks*>(std::calloc(1, sizeof(overlap_blocks)));
  if (!result) return NULL;
  if (!fp->idx) {
    // A file without data blocks has no index.
    if (!fp->hdr || fp->hdr->index_offset == 0) return result;
    fp->idx = bwReadIndex(fp, fp->hdr->index_offset);
    if (!fp->idx) {
      destroyBWOverlapBlock(result);
      return NULL;
    }
  }
  if (!fp->idx->root) {
    fp->idx->root = read_rtree_node(fp, fp->idx->root_offset);
    if (!fp->idx->root) {
      destroyBWOverlapBlock(result);
      return NULL;
    }
  }
  block_collector c = {0, 0, NULL, NULL};
  if (!overlaps_node(fp, fp->idx->root, tid, start, end, c, 0)) {
    std::free(c.offset);
    std::free(c.size);
    destroyBWOverlapBlock(result);
    return NULL;
  }
  result->n = c.n;
  result->offset = c.offset;
  result->size = c.size;
  return result;
}

// tid, start and end should be those the blocks were found for: blocks are only a coarse match,
// and the exact filtering happens here, interval by interval. Missing or zero blocks give an empty
// list.
interval_list* bwGetOverlappingIntervalsCore(bigwig_file* fp, overlap_blocks* blocks,
                                             uint32_t tid, uint32_t start, uint32_t end) {
  interval_list* list = static_cast<interval_list*>(std::calloc(1, sizeof(interval_list)));
  if (!list) return NULL;
  if (!blocks || blocks->n == 0) return list;
  if (!decode_blocks(fp, blocks->offset, blocks->size, blocks->n, tid, start, end, list)) {
    bw_message(fp, "[bwGetOverlappingIntervalsCore] Got an error");
    bwDestroyOverlappingIntervals(list);
    return NULL;
  }
  return list;
}

interval_list* bwGetOverlappingIntervals(bigwig_file* fp, const char* chrom, uint32_t start,
                                         uint32_t end) {
  overlap_blocks* blocks = bwGetOverlappingBlocks(fp, chrom, start, end);
  if (!blocks) return NULL;
  interval_list* list = bwGetOverlappingIntervalsCore(fp, blocks, bwGetTid(fp, chrom), start, end);
  destroyBWOverlapBlock(blocks);
  return list;
}

void bwDestroyOverlappingIntervals(interval_list* list) {
  if (!list) return;
  std::free(list->start);
  std::free(list->end);
  std::free(list->value);
  std::free(list);
}

// Has three outcomes. NULL means bad arguments, an unknown chromosome or a failed first batch; an
// iterator with data NULL means the block search failed; otherwise the first batch is already
// decoded. A region without blocks still gets non-NULL data with l = 0, so loops should test data,
// not l.
interval_iterator* bwOverlappingIntervalsIterator(bigwig_file* fp, const char* chrom,
                                                  uint32_t start, uint32_t end,
                                                  uint32_t blocks_per_iteration) {
  if (!fp || !chrom || !fp->cl || fp->cl->n_keys <= 0) return NULL;
  uint32_t tid = bwGetTid(fp, chrom);
  if (tid == UINT32_MAX) return NULL;
  interval_iterator* iter =
      static_cast<interval_iterator*>(std::calloc(1, sizeof(interval_iterator)));
  if (!iter) return NULL;
  iter->bw = fp;
  iter->tid = tid;
  iter->start = start;
  iter->end = end;
  // A batch of 0 blocks would never move on; take all blocks at once instead.
  iter->blocks_per_iteration = blocks_per_iteration ? blocks_per_iteration : UINT32_MAX;
  iter->blocks = bwGetOverlappingBlocks(fp, chrom, start, end);
  if (!iter->blocks) return iter;  // the block search failed: no current data

  uint64_t count = iter->blocks->n < iter->blocks_per_iteration ? iter->blocks->n
                                                                 : iter->blocks_per_iteration;
  iter->intervals = decode_batch(iter, 0, count);
  if (!iter->intervals) {
    bwIteratorDestroy(iter);
    return NULL;
  }
  iter->offset = count;
  iter->data = iter->intervals;
  return iter;
}

// Frees the previous batch, so pointers into it end with this call. With 5 blocks and 2 per batch,
// offset goes 2, 4, 5, and the call after that leaves data NULL. When decoding fails the iterator
// itself is destroyed and NULL returned, so the caller must drop its old pointer.
interval_iterator* bwIteratorNext(interval_iterator* iter) {
  if (!iter) return NULL;
  bwDestroyOverlappingIntervals(iter->intervals);
  iter->intervals = NULL;
  iter->data = NULL;
  if (!iter->blocks || iter->offset >= iter->blocks->n) return iter;
  uint64_t left = iter->blocks->n - iter->offset;
  uint64_t count = left < iter->blocks_per_iteration ? left : iter->blocks_per_iteration;
  iter->intervals = decode_batch(iter, iter->offset, count);
  if (!iter->intervals) {
    bwIteratorDestroy(iter);
    return NULL;
  }
  iter->offset += count;
  iter->data = iter->intervals;
  return iter;
}

void bwIteratorDestroy(interval_iterator* iter) {
  if (!iter) return;
  destroyBWOverlapBlock(iter->blocks);
  bwDestroyOverlappingIntervals(iter->intervals);
  std::free(iter);
}

