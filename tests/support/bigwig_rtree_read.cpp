// Reading an R-tree from the file: the 48-byte header and single nodes, for
// handles whose tree is not (or not wholly) in memory.
#include <cstdlib>

#include "bigwig_read.h"
#include "bigwig/writer_internal.h"

namespace {

// Both kinds of item begin with four 4-byte range fields and an 8-byte offset, 24 bytes in all; a
// leaf item adds the 8-byte block size.
constexpr uint32_t LEAF_ITEM_SIZE = 32;
constexpr uint32_t INNER_ITEM_SIZE = 24;

// The node's count stays 0 here, and read_rtree_node sets it only when the items are filled in, so
// a node dropped on the way is destroyed as an empty one. Child pointers start as NULL, which
// overlaps_node takes as "not read yet".
rtree_node* allocate_read_node(uint8_t is_leaf, uint16_t count) {
  rtree_node* node = static_cast<rtree_node*>(std::calloc(1, sizeof(rtree_node)));
  if (!node) return NULL;
  size_t n = count ? count : 1;
  node->is_leaf = is_leaf;
  node->chr_idx_start = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  node->base_start = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  node->chr_idx_end = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  node->base_end = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  node->data_offset = static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
  if (is_leaf) {
    node->x.size = static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
  } else {
    node->x.child = static_cast<rtree_node**>(std::calloc(n, sizeof(rtree_node*)));
  }
  // x.size and x.child share storage, so testing x.size covers inner nodes as well.
  if (!node->chr_idx_start || !node->base_start || !node->chr_idx_end || !node->base_end ||
      !node->data_offset || !node->x.size) {
    bwDestroyIndexNode(node);
    return NULL;
  }
  return node;
}

}  // namespace

// Reads the header only and leaves root NULL; bwReadIndex adds the root node.
rtree_index* readRTreeIdx(bigwig_file* fp, uint64_t offset) {
  if (!fp || !fp->stream) return NULL;
  uint8_t header[bw::RTREE_HEADER_SIZE];
  if (bwSetPos(fp, offset) != 0 || std::fread(header, 1, sizeof header, fp->stream) != sizeof header) {
    return NULL;
  }
  if (bw::get_u32(header) != bw::RTREE_MAGIC) {
    bw_message(fp, "[readRTreeIdx] Mismatch in the magic number!");
    return NULL;
  }
  rtree_index* idx = static_cast<rtree_index*>(std::calloc(1, sizeof(rtree_index)));
  if (!idx) return NULL;
  idx->block_size = bw::get_u32(header + 4);
  idx->n_items = bw::get_u64(header + 8);
  idx->chr_idx_start = bw::get_u32(header + 16);
  idx->base_start = bw::get_u32(header + 20);
  idx->chr_idx_end = bw::get_u32(header + 24);
  idx->base_end = bw::get_u32(header + 28);
  idx->index_end = bw::get_u64(header + 32);
  idx->items_per_slot = bw::get_u32(header + 40);
  // The root node directly follows the header: a tree at offset 1000 has its root at 1048.
  idx->root_offset = offset + bw::RTREE_HEADER_SIZE;
  return idx;
}

rtree_index* bwReadIndex(bigwig_file* fp, uint64_t offset) {
  rtree_index* idx = readRTreeIdx(fp, offset);
  if (!idx) return NULL;
  idx->root = read_rtree_node(fp, idx->root_offset);
  if (!idx->root) {
    bwDestroyIndex(idx);
    return NULL;
  }
  return idx;
}

// Reads a single node; children of an inner node stay in the file until a search reaches them. The
// caller owns the result.
rtree_node* read_rtree_node(bigwig_file* fp, uint64_t offset) {
  if (!fp || !fp->stream) return NULL;
  uint8_t head[4];
  if (bwSetPos(fp, offset) != 0 || std::fread(head, 1, 4, fp->stream) != 4) return NULL;
  if (head[0] > 1) return NULL;
  const uint8_t is_leaf = head[0];
  const uint16_t count = bw::get_u16(head + 2);
  const uint32_t item_size = is_leaf ? LEAF_ITEM_SIZE : INNER_ITEM_SIZE;
  // The count has 16 bits, so even a corrupt one asks for at most 65535 * 32 bytes, just under 2
  // MiB.
  const size_t length = static_cast<size_t>(count) * item_size;

  uint8_t* items = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  rtree_node* node = items ? allocate_read_node(is_leaf, count) : NULL;
  if (!node || (length && std::fread(items, 1, length, fp->stream) != length)) {
    std::free(items);
    bwDestroyIndexNode(node);
    return NULL;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* item = items + static_cast<size_t>(i) * item_size;
    node->chr_idx_start[i] = bw::get_u32(item);
    node->base_start[i] = bw::get_u32(item + 4);
    node->chr_idx_end[i] = bw::get_u32(item + 8);
    node->base_end[i] = bw::get_u32(item + 12);
    // In a leaf this is where the data block starts, in an inner node where the child node starts.
    node->data_offset[i] = bw::get_u64(item + 16);
    if (is_leaf) node->x.size[i] = bw::get_u64(item + 24);
  }
  node->count = count;
  std::free(items);
  return node;
}

