// The in-memory header, the chromosome list and everything bwWriteHdr puts
// in front of the data: header, zoom and summary placeholders and the
// chromosome B+ tree.
#include <algorithm>
#include <cfloat>
#include <cstdlib>
#include <cstring>

#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"

// Chromosome ids ordered by name (then id). Serves bwGetTid once the list is
// fixed, and gives the key order of a chromosome tree with several leaves.
struct chrom_name_index {
  // The list the ids refer to. It is borrowed, not owned, and serves as the identity check in
  // name_index_matches.
  const chrom_list* cl;
  int64_t n;
  // Owned array of list positions. Names {chr2, chr10, chr1} give {2, 1, 0}, since strcmp places
  // "chr1" before "chr10" before "chr2".
  uint32_t* sorted_ids;
};

namespace bw {

// Frees the sorted ids and the index but leaves the chromosome list alone, because that belongs to
// the handle.
void destroy_chrom_name_index(chrom_name_index* index) {
  if (!index) return;
  std::free(index->sorted_ids);
  std::free(index);
}

void destroy_chrom_list(chrom_list* cl) {
  if (!cl) return;
  if (cl->chrom) {
    // Also works on a half-built list: bwCreateChromList zeroes the name array before filling it,
    // and freeing NULL does nothing.
    for (int64_t i = 0; i < cl->n_keys; ++i) std::free(cl->chrom[i]);
  }
  std::free(cl->chrom);
  std::free(cl->len);
  std::free(cl);
}

namespace {

chrom_name_index* build_name_index(const chrom_list* cl) {
  chrom_name_index* index =
      static_cast<chrom_name_index*>(std::calloc(1, sizeof(chrom_name_index)));
  if (!index) return NULL;
  size_t n = static_cast<size_t>(cl->n_keys);
  // At least one element is requested, so that a NULL result means failure even when the list is
  // empty.
  index->sorted_ids = static_cast<uint32_t*>(std::malloc((n ? n : 1) * sizeof(uint32_t)));
  if (!index->sorted_ids) {
    std::free(index);
    return NULL;
  }
  for (size_t i = 0; i < n; ++i) index->sorted_ids[i] = static_cast<uint32_t>(i);
  char* const* names = cl->chrom;
  // Equal names are ordered by id. The binary search then lands on the lowest id of a duplicated
  // name, the same answer the plain scan in bwGetTid gives.
  std::sort(index->sorted_ids, index->sorted_ids + n, [names](uint32_t a, uint32_t b) {
    int c = std::strcmp(names[a], names[b]);
    return c != 0 ? c < 0 : a < b;
  });
  index->cl = cl;
  index->n = cl->n_keys;
  return index;
}

// Compares the list's address and length, not its names. A list must therefore not be renamed or
// reordered in place once it has been indexed.
bool name_index_matches(const chrom_name_index* index, const chrom_list* cl) {
  return index && index->cl == cl && index->n == cl->n_keys;
}

uint32_t find_in_name_index(const chrom_name_index* index, const char* chrom) {
  char* const* names = index->cl->chrom;
  const uint32_t* first = index->sorted_ids;
  const uint32_t* last = first + index->n;
  const uint32_t* it = std::lower_bound(first, last, chrom, [names](uint32_t id, const char* key) {
    return std::strcmp(names[id], key) < 0;
  });
  // lower_bound stops at the first name that is not smaller than the key, which may be a different
  // name or the end, so equality still has to be tested.
  if (it == last || std::strcmp(names[*it], chrom) != 0) return UINT32_MAX;
  return *it;
}

// One node of the chromosome tree: 4-byte node header, then `bs` item slots.
struct tree_node_buffer {
  uint8_t* bytes;
  size_t size;
};

// Writes the whole buffer whatever the count, so that nodes have one fixed size; the leaf offsets
// in the root are computed from that size. Clearing the buffer afterwards keeps old items out of
// the unused slots of the next node.
bool write_chrom_tree_node(bigwig_file* fp, tree_node_buffer& node, uint8_t is_leaf,
                           uint16_t count) {
  node.bytes[0] = is_leaf;
  node.bytes[1] = 0;
  put_u16(node.bytes + 2, count);
  bool ok = write_here(fp, node.bytes, node.size);
  std::memset(node.bytes, 0, node.size);
  return ok;
}

// Copies the name without a terminator. Shorter names end up padded with zeros because the slot
// was cleared beforehand; a name of exactly key_size bytes has no zero after it.
void put_key(uint8_t* slot, const char* name, uint32_t key_size) {
  size_t len = std::strlen(name);
  std::memcpy(slot, name, len < key_size ? len : key_size);
}

// Item order of the tree. Up to one leaf the items are in list order; with
// several leaves they are in byte order of their keys, because readers find
// the leaf of a name by comparing it with the keys of the root.
const uint32_t* item_order(bigwig_file* fp, uint64_t leaves) {
  // NULL has two meanings here: list order for a single leaf, and a failed allocation for several.
  // The caller tells them apart by the number of leaves.
  if (leaves <= 1) return NULL;
  write_state* wb = fp->writer;
  // An index built for another list, or for another length of this one, is replaced. The new one
  // stays in the write state, where bwWriteHdr and bwGetTid reuse it.
  if (!name_index_matches(wb->name_index, fp->cl)) {
    destroy_chrom_name_index(wb->name_index);
    wb->name_index = build_name_index(fp->cl);
  }
  return wb->name_index ? wb->name_index->sorted_ids : NULL;
}

// Writes the tree at the current position as a header, a root if there are several leaves, then
// the leaves. Returns 0, or 7 for any failure.
int write_chrom_tree(bigwig_file* fp) {
  const chrom_list* cl = fp->cl;
  if (!cl || cl->n_keys < 0) return 7;
  uint64_t n = static_cast<uint64_t>(cl->n_keys);
  // The tree has at most one root above its leaves, and the root is built in a buffer of bs slots.
  // The number of leaves must therefore not exceed bs, and this cap on n is what bounds it.
  if (n > MAX_CHROMOSOMES) {
    bw_message(fp, "[writeChromList] Error: Currently only 1,073,676,289 contigs are supported.");
    return 7;
  }
  // An empty list gets one empty leaf, so the tree stays well formed.
  uint32_t bs = n == 0 ? 1 : static_cast<uint32_t>(std::min<uint64_t>(n, CHROM_TREE_MAX_BLOCK));
  // Rounds up. With 250 names and a bs of 100 there are three leaves, holding 100, 100 and 50
  // items.
  uint64_t leaves = n == 0 ? 1 : n / bs + (n % bs ? 1 : 0);
  // Keys have one fixed width, that of the longest name.
  uint32_t ks = 0;
  for (uint64_t i = 0; i < n; ++i) {
    size_t len = std::strlen(cl->chrom[i]);
    // Leaves room for the 8 value bytes, so that key and value together still fit in 32 bits.
    if (len > UINT32_MAX - 8) return 7;
    if (len > ks) ks = static_cast<uint32_t>(len);
  }
  const uint32_t* order = item_order(fp, leaves);
  if (leaves > 1 && !order) return 7;
  auto id_at = [order](uint64_t position) {
    return order ? order[position] : static_cast<uint32_t>(position);
  };

  uint8_t tree_header[32] = {0};
  put_u32(tree_header, CHROM_TREE_MAGIC);
  put_u32(tree_header + 4, bs);
  put_u32(tree_header + 8, ks);
  // Size of the value after each key: id and length in a leaf, a 64-bit child offset in the root.
  put_u32(tree_header + 12, 8);
  put_u64(tree_header + 16, n);
  if (!write_here(fp, tree_header, sizeof tree_header)) return 7;

  uint64_t item_size = static_cast<uint64_t>(ks) + 8;
  tree_node_buffer node;
  node.size = 4 + static_cast<size_t>(bs) * item_size;
  // One zeroed buffer serves the root and the leaves in turn, as write_chrom_tree_node clears it
  // after use.
  node.bytes = static_cast<uint8_t*>(std::calloc(node.size, 1));
  if (!node.bytes) return 7;

  int status = 0;
  if (leaves > 1) {
    // Taken before the root is written, so the position is that of the root itself and the first
    // leaf starts one full node later. With ks 5 and bs 100 an item takes 13 bytes and a node
    // 1304; a root at 1000 puts the leaves at 2304, 3608 and so on.
    uint64_t first_leaf = bwTell(fp) + 4 + bs * item_size;
    for (uint64_t l = 0; l < leaves; ++l) {
      uint8_t* slot = node.bytes + 4 + l * item_size;
      // A leaf is represented in the root by the name of its first item, found at position l * bs
      // of the item order.
      put_key(slot, cl->chrom[id_at(l * bs)], ks);
      put_u64(slot + ks, first_leaf + l * (bs * item_size + 4));
    }
    if (!write_chrom_tree_node(fp, node, 0, static_cast<uint16_t>(leaves))) status = 7;
  }
  for (uint64_t l = 0, position = 0; status == 0 && l < leaves; ++l) {
    // The last leaf takes what remains. For an empty list this is 0, and the loop still writes its
    // one leaf.
    uint64_t count = std::min<uint64_t>(bs, n - position);
    for (uint64_t k = 0; k < count; ++k, ++position) {
      // The stored id is the list position, not the place in the tree. Data blocks carry the same
      // ids, so sorting the names does not disturb them.
      uint32_t id = id_at(position);
      uint8_t* slot = node.bytes + 4 + k * item_size;
      put_key(slot, cl->chrom[id], ks);
      put_u32(slot + ks, id);
      put_u32(slot + ks + 4, cl->len[id]);
    }
    if (!write_chrom_tree_node(fp, node, 1, static_cast<uint16_t>(count))) status = 7;
  }
  std::free(node.bytes);
  return status;
}

}  // namespace
}  // namespace bw

int bwCreateHdr(bigwig_file* fp, uint32_t max_zooms) {
  if (!fp || !fp->is_write || !fp->writer) return 1;
  bigwig_header* hdr = static_cast<bigwig_header*>(std::calloc(1, sizeof(bigwig_header)));
  if (!hdr) return 2;
  hdr->version = bw::BIGWIG_VERSION;
  // The level count is a 16-bit field. A request that does not fit, such as 70000, becomes 10,
  // while 65535 is kept.
  hdr->n_levels = static_cast<uint16_t>(max_zooms < 65536 ? max_zooms : 10);
  hdr->buf_size = bw::SECTION_BUFFER_SIZE;
  // Starts at the largest double so that the first smaller value replaces it.
  hdr->min_val = DBL_MAX;
  hdr->max_val = DBL_MIN;
  std::free(fp->hdr);
  fp->hdr = hdr;

  write_state* wb = fp->writer;
  wb->block_size = bw::INDEX_BLOCK_SIZE;
  // Must not be zero for compressed output: flush_section takes a zero size as the sign to write
  // sections uncompressed.
  wb->compress_size = static_cast<uint32_t>(bw::compressed_capacity(hdr->buf_size));
  std::free(wb->compress_buffer);
  wb->compress_buffer = static_cast<uint8_t*>(std::malloc(wb->compress_size));
  if (!wb->compress_buffer) return 3;
  std::free(wb->section_buffer);
  wb->section_buffer = static_cast<uint8_t*>(std::calloc(hdr->buf_size, 1));
  if (!wb->section_buffer) return 4;
  return 0;
}

chrom_list* bwCreateChromList(const char* const* chroms, const uint32_t* lengths, int64_t n) {
  // A count of zero is valid even with null arrays and gives an empty list.
  if (n < 0 || (n > 0 && (!chroms || !lengths))) return NULL;
  chrom_list* cl = static_cast<chrom_list*>(std::calloc(1, sizeof(chrom_list)));
  if (!cl) return NULL;
  size_t count = static_cast<size_t>(n);
  cl->chrom = static_cast<char**>(std::calloc(count ? count : 1, sizeof(char*)));
  cl->len = static_cast<uint32_t*>(std::malloc((count ? count : 1) * sizeof(uint32_t)));
  if (!cl->chrom || !cl->len) {
    bw::destroy_chrom_list(cl);
    return NULL;
  }
  // Set before the names are copied, so that destroy_chrom_list reaches the names copied so far if
  // a later copy fails.
  cl->n_keys = n;
  for (size_t i = 0; i < count; ++i) {
    // bwStrdup returns NULL for a null name as well as for lack of memory, so either one discards
    // the whole list.
    cl->chrom[i] = bwStrdup(chroms[i]);
    if (!cl->chrom[i]) {
      bw::destroy_chrom_list(cl);
      return NULL;
    }
    cl->len[i] = lengths[i];
  }
  return cl;
}

// Returns the list position of the name, or UINT32_MAX if it is unknown. The sorted index is used
// when it matches the current list; otherwise the list is scanned.
uint32_t bwGetTid(const bigwig_file* fp, const char* chrom) {
  if (!fp || !chrom || !fp->cl || fp->cl->n_keys <= 0) return UINT32_MAX;
  const chrom_list* cl = fp->cl;
  if (fp->writer && bw::name_index_matches(fp->writer->name_index, cl)) {
    return bw::find_in_name_index(fp->writer->name_index, chrom);
  }
  for (int64_t i = 0; i < cl->n_keys; ++i) {
    if (std::strcmp(cl->chrom[i], chrom) == 0) return static_cast<uint32_t>(i);
  }
  return UINT32_MAX;
}

int bwWriteHdr(bigwig_file* fp) {
  if (!fp || !fp->is_write) return 1;
  if (!fp->stream) return 2;
  bigwig_header* hdr = fp->hdr;
  if (!hdr || !fp->writer) return 1;
  // The offsets recorded below are file positions, so the header must start at byte 0.
  if (bwSetPos(fp, 0) != 0) return 3;

  uint8_t start[8] = {0};
  bw::put_u32(start, bw::BIGWIG_MAGIC);
  bw::put_u16(start + 4, bw::BIGWIG_VERSION);
  if (!bw::write_here(fp, start, 4)) return 4;
  if (!bw::write_here(fp, start + 4, 2)) return 5;
  // This zero block is also the source for the zoom headers and the summary, so HEADER_SIZE must
  // not be smaller than either of them.
  uint8_t zeros[bw::HEADER_SIZE] = {0};
  // Six bytes of the header, magic and version, are already written.
  if (!bw::write_here(fp, zeros, bw::HEADER_SIZE - 6)) return 6;
  // Reserves one slot per level now, because the data follows directly and the space cannot grow
  // later.
  for (uint32_t k = 0; k < hdr->n_levels; ++k) {
    if (!bw::write_here(fp, zeros, bw::ZOOM_HEADER_SIZE)) return 9;
  }

  // The summary is known only after the last interval. Its position is kept so that writeSummary
  // can fill the space then.
  hdr->summary_offset = bwTell(fp);
  if (!bw::write_here(fp, zeros, bw::SUMMARY_SIZE)) return 10;
  // write_at returns to the end of the output after patching the header, so the next part is
  // appended where it belongs.
  if (bw::write_at(fp, &hdr->summary_offset, 8, bw::OFFSET_SUMMARY)) return 11;

  hdr->ct_offset = bwTell(fp);
  if (bw::write_chrom_tree(fp)) return 7;
  if (bw::write_at(fp, &hdr->ct_offset, 8, bw::OFFSET_CHROM_TREE)) return 8;

  // The list is final from here on: answer name lookups from a sorted index.
  write_state* wb = fp->writer;
  // A tree with several leaves has already built the index in item_order; it is then kept rather
  // than sorted again.
  if (fp->cl && !bw::name_index_matches(wb->name_index, fp->cl)) {
    bw::destroy_chrom_name_index(wb->name_index);
    wb->name_index = bw::build_name_index(fp->cl);  // NULL: lookups scan the list
  }

  hdr->dataOffset = bwTell(fp);
  if (bw::write_at(fp, &hdr->dataOffset, 8, bw::OFFSET_FULL_DATA)) return 12;
  // Space for the block count, which bwFinalize writes at dataOffset. The first data block comes
  // right after these 8 bytes.
  if (!bw::write_here(fp, zeros, 8)) return 13;
  return 0;
}

