// The R-tree over data or zoom blocks: one leaf entry per block as it is
// written, a tree built over the leaves once the level is complete, and its
// layout on disk (root first, then level by level, child offsets last).
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"

namespace bw {
namespace {

// Four 32-bit bounds, a 64-bit block offset and a 64-bit block size.
constexpr uint32_t LEAF_ITEM_SIZE = 32;
// The same four bounds and a 64-bit child offset.
constexpr uint32_t INNER_ITEM_SIZE = 24;
// Leaf flag, a zero byte and a 16-bit item count.
constexpr uint32_t NODE_HEADER_SIZE = 4;

rtree_node* new_node(uint8_t is_leaf, uint32_t capacity) {
  rtree_node* node = static_cast<rtree_node*>(std::calloc(1, sizeof(rtree_node)));
  if (!node) return NULL;
  node->is_leaf = is_leaf;
  node->chr_idx_start = static_cast<uint32_t*>(std::calloc(capacity, sizeof(uint32_t)));
  node->base_start = static_cast<uint32_t*>(std::calloc(capacity, sizeof(uint32_t)));
  node->chr_idx_end = static_cast<uint32_t*>(std::calloc(capacity, sizeof(uint32_t)));
  node->base_end = static_cast<uint32_t*>(std::calloc(capacity, sizeof(uint32_t)));
  node->data_offset = static_cast<uint64_t*>(std::calloc(capacity, sizeof(uint64_t)));
  if (is_leaf) {
    node->x.size = static_cast<uint64_t*>(std::calloc(capacity, sizeof(uint64_t)));
  } else {
    node->x.child = static_cast<rtree_node**>(std::calloc(capacity, sizeof(rtree_node*)));
  }
  // Checking x.size covers inner nodes too, because x.size and x.child share storage.
  if (!node->chr_idx_start || !node->base_start || !node->chr_idx_end || !node->base_end ||
      !node->data_offset || !node->x.size) {
    // Works on a partly allocated node: is_leaf is already set and the count is still 0, so no
    // child is visited.
    bwDestroyIndexNode(node);
    return NULL;
  }
  return node;
}

// After a failed build: the leaves still belong to the leaf list.
void release_inner_nodes(rtree_node* node) {
  if (!node || node->is_leaf) return;
  for (uint16_t i = 0; i < node->count; ++i) release_inner_nodes(node->x.child[i]);
  // The inner children are freed by now and the leaves must survive, so bwDestroyIndexNode must
  // not find either of them.
  node->count = 0;
  bwDestroyIndexNode(node);
}

// Takes the start of the child's first item and the end of its last, which bounds the child if its
// items are in ascending order. The child must not be empty, or last would wrap around.
void copy_bounds(rtree_node* parent, uint32_t i, const rtree_node* child) {
  uint32_t last = child->count - 1u;
  parent->chr_idx_start[i] = child->chr_idx_start[0];
  parent->base_start[i] = child->base_start[0];
  parent->chr_idx_end[i] = child->chr_idx_end[last];
  parent->base_end[i] = child->base_end[last];
}

// Serialises a node: leaf items carry block offset and size, inner items
// a zero child offset that writeIndexOffsets fills in later.
bool write_node(FILE* f, const rtree_node* node) {
  uint32_t item_size = node->is_leaf ? LEAF_ITEM_SIZE : INNER_ITEM_SIZE;
  // Just the used items are written, not the full capacity. A leaf of three items takes 4 + 3 * 32
  // = 100 bytes.
  size_t length = NODE_HEADER_SIZE + static_cast<size_t>(node->count) * item_size;
  uint8_t* bytes = static_cast<uint8_t*>(std::calloc(length, 1));
  if (!bytes) return false;
  bytes[0] = node->is_leaf;
  bytes[1] = 0;
  put_u16(bytes + 2, node->count);
  for (uint32_t i = 0; i < node->count; ++i) {
    uint8_t* item = bytes + NODE_HEADER_SIZE + i * item_size;
    put_u32(item, node->chr_idx_start[i]);
    put_u32(item + 4, node->base_start[i]);
    put_u32(item + 8, node->chr_idx_end[i]);
    put_u32(item + 12, node->base_end[i]);
    if (node->is_leaf) {
      put_u64(item + 16, node->data_offset[i]);
      put_u64(item + 24, node->x.size[i]);
    }
  }
  bool ok = std::fwrite(bytes, length, 1, f) == 1;
  std::free(bytes);
  return ok;
}

bool write_at_stream(FILE* f, const void* data, size_t length, uint64_t offset) {
  off_t here = ftello(f);
  if (here < 0 || fseeko(f, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  if (std::fwrite(data, length, 1, f) != 1) return false;
  return fseeko(f, here, SEEK_SET) == 0;
}

// Everything below the root: one breadth-first pass per level, then the
// child offsets; ends at the end of the tree.
int write_tree_below_root(FILE* f, rtree_node* root, uint64_t root_offset) {
  uint8_t wrote = 1;
  // With a root over inner nodes over leaves, the first pass writes the inner nodes, the second
  // the leaves, and the third finds nothing to write and ends the loop.
  while (wrote) {
    wrote = 0;
    if (int status = writeIndexTreeNode(f, root, &wrote, 0)) return status;
  }
  off_t end = ftello(f);
  if (end < 0) return 2;
  // Has to wait until the passes are done, because a child's position is known only once it is
  // written.
  if (writeIndexOffsets(f, root, root_offset)) return 2;
  return fseeko(f, end, SEEK_SET) == 0 ? 0 : 2;
}

uint64_t count_leaves(const leaf_cell* cell) {
  uint64_t n = 0;
  for (; cell; cell = cell->next) ++n;
  return n;
}

}  // namespace

// Frees the list cells, and the leaf nodes too if with_nodes is set. Pass false once a tree has
// taken the nodes over, or they would be freed twice.
void release_leaf_list(write_state* wb, bool with_nodes) {
  leaf_cell* cell = wb->first_leaf;
  while (cell) {
    leaf_cell* next = cell->next;
    if (with_nodes) bwDestroyIndexNode(cell->node);
    std::free(cell);
    cell = next;
  }
  // An empty list makes add_index_entry start a new leaf for the next set of blocks.
  wb->first_leaf = NULL;
  wb->last_leaf = NULL;
}

// Appends to the last leaf, so blocks must be added in the order in which they should appear in
// the index. A nonzero result means that no entry was added.
int add_index_entry(bigwig_file* fp, uint32_t tid_start, uint32_t tid_end, uint32_t start,
                    uint32_t end, uint64_t offset, uint64_t size) {
  write_state* wb = fp->writer;
  rtree_node* leaf = wb->last_leaf ? wb->last_leaf->node : NULL;
  // The count is a 16-bit field, so block_size must not exceed 65535.
  if (!leaf || leaf->count >= wb->block_size) {
    leaf_cell* cell = static_cast<leaf_cell*>(std::calloc(1, sizeof(leaf_cell)));
    if (!cell) return 1;
    cell->node = new_node(1, wb->block_size);
    if (!cell->node) {
      std::free(cell);
      return 2;
    }
    if (wb->last_leaf) {
      wb->last_leaf->next = cell;
    } else {
      wb->first_leaf = cell;
    }
    wb->last_leaf = cell;
    leaf = cell->node;
  }
  uint16_t i = leaf->count++;
  leaf->chr_idx_start[i] = tid_start;
  leaf->base_start[i] = start;
  leaf->chr_idx_end[i] = tid_end;
  leaf->base_end[i] = end;
  leaf->data_offset[i] = offset;
  leaf->x.size[i] = size;
  return 0;
}

// Builds the tree depth first and takes leaves from the cursor as it reaches them, which keeps
// them in list order. Adds the bytes of the nodes to *size. On failure the leaves still belong to
// the list.
rtree_node* build_index_tree(leaf_cell** cursor, uint64_t* size, uint64_t n_leaves,
                             uint32_t block_size) {
  rtree_node* node = new_node(0, block_size);
  if (!node) return NULL;
  if (n_leaves > block_size) {
    for (uint32_t i = 0; i < block_size; ++i) {
      // Divides the remaining leaves evenly over the remaining slots, rounding up. Ten leaves with
      // a block size of 4 are split 3, 3, 2, 2. No child is left empty, since there are more
      // leaves than slots.
      uint64_t x = static_cast<uint64_t>(
          std::ceil(static_cast<double>(n_leaves) / static_cast<double>(block_size - i)));
      rtree_node* child = build_index_tree(cursor, size, x, block_size);
      if (!child) {
        release_inner_nodes(node);
        return NULL;
      }
      node->x.child[i] = child;
      // Raised child by child, so that release_inner_nodes sees just the slots already filled if a
      // later child fails.
      node->count = static_cast<uint16_t>(i + 1);
      copy_bounds(node, i, child);
      n_leaves -= x;
    }
  } else {
    for (uint64_t i = 0; i < n_leaves; ++i) {
      if (!*cursor) {
        release_inner_nodes(node);
        return NULL;
      }
      rtree_node* leaf = (*cursor)->node;
      *cursor = (*cursor)->next;
      node->x.child[i] = leaf;
      node->count = static_cast<uint16_t>(i + 1);
      copy_bounds(node, static_cast<uint32_t>(i), leaf);
      *size += NODE_HEADER_SIZE + static_cast<uint64_t>(LEAF_ITEM_SIZE) * leaf->count;
    }
  }
  *size += NODE_HEADER_SIZE + static_cast<uint64_t>(INNER_ITEM_SIZE) * node->count;
  return node;
}

int write_rtree(bigwig_file* fp, rtree_index* index, uint64_t n_items,
                uint32_t items_per_slot) {
  write_state* wb = fp->writer;
  rtree_node* root = NULL;
  uint64_t size = 0;
  // Three shapes are possible: an empty leaf, a single leaf as the root, or inner nodes above the
  // listed leaves.
  if (!wb->first_leaf) {
    root = new_node(1, wb->block_size);  // no blocks: an empty leaf
    if (!root) return 4;
    size = NODE_HEADER_SIZE;
  } else if (wb->first_leaf == wb->last_leaf) {
    root = wb->first_leaf->node;
    size = NODE_HEADER_SIZE + static_cast<uint64_t>(INNER_ITEM_SIZE) * root->count;
  } else {
    leaf_cell* cursor = wb->first_leaf;
    root = build_index_tree(&cursor, &size, count_leaves(wb->first_leaf), wb->block_size);
    if (!root) return 4;
  }
  release_leaf_list(wb, false);  // the leaves now belong to the tree
  index->block_size = wb->block_size;
  index->n_items = n_items;
  index->items_per_slot = items_per_slot;
  index->root = root;
  // An empty root has no first or last item, so the bounds keep the values they came with.
  if (root->count > 0) {
    index->chr_idx_start = root->chr_idx_start[0];
    index->base_start = root->base_start[0];
    index->chr_idx_end = root->chr_idx_end[root->count - 1];
    index->base_end = root->base_end[root->count - 1];
  }
  index->index_end = size;

  uint8_t header[RTREE_HEADER_SIZE] = {0};
  put_u32(header, RTREE_MAGIC);
  put_u32(header + 4, index->block_size);
  put_u64(header + 8, n_items);
  put_u32(header + 16, index->chr_idx_start);
  put_u32(header + 20, index->base_start);
  put_u32(header + 24, index->chr_idx_end);
  put_u32(header + 28, index->base_end);
  put_u64(header + 32, size);
  put_u32(header + 40, items_per_slot);
  if (!write_here(fp, header, sizeof header)) return 5;

  index->root_offset = bwTell(fp);
  // A zero offset marks a child as not yet written; the passes of writeIndexTreeNode depend on
  // that.
  if (!root->is_leaf) std::memset(root->data_offset, 0, root->count * sizeof(uint64_t));
  if (!write_node(fp->stream, root)) return 16;
  if (write_tree_below_root(fp->stream, root, index->root_offset)) return 23;
  return 0;
}

}  // namespace bw

// A file without data blocks still gets an index, of no items: readers
// look for the index of every file they query and reject offset 0.
int writeIndex(bigwig_file* fp) {
  write_state* wb = fp->writer;
  rtree_index* index = static_cast<rtree_index*>(std::calloc(1, sizeof(rtree_index)));
  if (!index) return 2;
  bwDestroyIndex(fp->idx);
  // Attached to the handle before anything is written, so that bwClose frees it if a write fails.
  fp->idx = index;
  // The index starts at the current end of the output, and its position is then patched into the
  // file header.
  fp->hdr->index_offset = bwTell(fp);
  if (bw::write_at(fp, &fp->hdr->index_offset, 8, bw::OFFSET_FULL_INDEX)) return 3;
  return bw::write_rtree(fp, index, wb->n_blocks, 1);
}

// One pass over the tree: writes children whose parent is on disk but which are not there
// themselves, and sets *wrote if it wrote any. A root that is a leaf has nothing below it, so the
// pass ends at once.
int writeIndexTreeNode(FILE* f, rtree_node* node, uint8_t* wrote, int depth) {
  if (!node || node->is_leaf || node->count == 0) return 0;
  for (uint16_t i = 0; i < node->count; ++i) {
    rtree_node* child = node->x.child[i];
    // A nonzero offset means the child was written by an earlier pass, so this pass looks further
    // down instead.
    if (node->data_offset[i] != 0) {
      if (writeIndexTreeNode(f, child, wrote, depth + 1)) return 1;
      continue;
    }
    off_t here = ftello(f);
    if (here < 0) return 1;
    node->data_offset[i] = static_cast<uint64_t>(here);
    if (child && !child->is_leaf) {
      // Clears the marks of the child's own children, so that the next pass writes them.
      std::memset(child->data_offset, 0, child->count * sizeof(uint64_t));
    }
    if (!child || !bw::write_node(f, child)) return 1;
    *wrote = 1;
  }
  return 0;
}

// offset is the node's own position in the file. Children are handled first, each with the
// position recorded when it was written; leaves hold no child offsets and are skipped.
int writeIndexOffsets(FILE* f, rtree_node* node, uint64_t offset) {
  if (!node || node->is_leaf) return 0;
  for (uint16_t i = 0; i < node->count; ++i) {
    if (writeIndexOffsets(f, node->x.child[i], node->data_offset[i])) return 1;
    // The child offset follows the 16 bytes of bounds in its item. For item 2 of a node at 1000
    // that is 1000 + 4 + 2 * 24 + 16 = 1068.
    uint64_t slot = offset + bw::NODE_HEADER_SIZE + bw::INNER_ITEM_SIZE * i + 16;
    if (!bw::write_at_stream(f, &node->data_offset[i], 8, slot)) return 2;
  }
  return 0;
}

// Frees the node and everything below it, so a node that is still in the leaf list must not be
// reachable from here.
void bwDestroyIndexNode(rtree_node* node) {
  if (!node) return;
  std::free(node->chr_idx_start);
  std::free(node->base_start);
  std::free(node->chr_idx_end);
  std::free(node->base_end);
  std::free(node->data_offset);
  if (node->is_leaf) {
    std::free(node->x.size);
  } else if (node->x.child) {
    for (uint16_t i = 0; i < node->count; ++i) bwDestroyIndexNode(node->x.child[i]);
    std::free(node->x.child);
  }
  std::free(node);
}

void bwDestroyIndex(rtree_index* idx) {
  if (!idx) return;
  bwDestroyIndexNode(idx->root);
  std::free(idx);
}

