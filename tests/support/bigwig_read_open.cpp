/*
 * Builds a handle from a file in a fixed order: the header first, as it holds the offsets and
 * counts the rest depends on, then the zoom headers, then the chromosome tree. Each structure is
 * attached to the handle as soon as it is allocated, so the readers just return false and
 * bwOpenForReading cleans up in one place with bwClose. The block index is not touched here; it is
 * read by the first query that needs it.
 */
#include "bigwig_read.h"

#include <cstdlib>
#include <cstring>

#include "bigwig/writer_internal.h"

namespace bw {
namespace {

constexpr uint32_t MAX_KEY_SIZE = 1u << 16;
constexpr uint32_t MAX_BUFFER_SIZE = 64u << 20;
constexpr int MAX_CHROM_TREE_DEPTH = 8;

// State shared by the recursive calls of read_chrom_node; nodes_left counts down over the whole
// tree, not per branch.
struct chrom_tree_reader {
  bigwig_file* fp;
  uint64_t file_size;
  uint32_t key_size;
  chrom_list* cl;
  int64_t assigned;
  uint64_t nodes_left;  // a sound tree has at most two nodes per leaf
};

bool read_exact(bigwig_file* fp, uint64_t offset, void* buffer, size_t length) {
  return bwSetPos(fp, offset) == 0 && std::fread(buffer, 1, length, fp->stream) == length;
}

// A failed seek or tell gives 0, a size in which no chromosome item fits. The stream is left at
// its end, which does no harm because read_exact sets the position before each read.
uint64_t file_size_of(bigwig_file* fp) {
  if (fseeko(fp->stream, 0, SEEK_END) != 0) return 0;
  off_t size = ftello(fp->stream);
  return size < 0 ? 0 : static_cast<uint64_t>(size);
}

// Reads one node and, for an inner one, everything below it. The depth and node budgets together
// stop trees that loop or share children.
bool read_chrom_node(chrom_tree_reader& r, uint64_t offset, int depth) {
  if (depth > MAX_CHROM_TREE_DEPTH || r.nodes_left == 0) return false;
  --r.nodes_left;
  uint8_t head[4];
  if (!read_exact(r.fp, offset, head, 4) || head[0] > 1) return false;
  uint16_t count = get_u16(head + 2);
  // A leaf item is the key, a 4-byte id and a 4-byte length; an inner item is the key and an
  // 8-byte child offset. Both are thus key size + 8: a key of 5 gives 13 bytes.
  uint64_t item_size = static_cast<uint64_t>(r.key_size) + 8;
  uint64_t length = count * item_size;
  if (offset + 4 + length > r.file_size) return false;
  uint8_t* items = static_cast<uint8_t*>(std::malloc(length ? length : 1));
  if (!items || (length && !read_exact(r.fp, offset + 4, items, length))) {
    std::free(items);
    return false;
  }
  bool ok = true;
  for (uint32_t i = 0; ok && i < count; ++i) {
    const uint8_t* item = items + i * item_size;
    if (head[0] == 0) {
      ok = read_chrom_node(r, get_u64(item + r.key_size), depth + 1);
      continue;
    }
    uint32_t id = get_u32(item + r.key_size);
    // Each id must be below the announced count and not yet taken; a repeated id would overwrite,
    // and so leak, the earlier name.
    if (id >= r.cl->n_keys || r.cl->chrom[id]) {
      ok = false;
      break;
    }
    // A name that fills the whole key has no terminating zero in the file, so the scan is bounded
    // and the terminator added to the copy.
    size_t name_length = strnlen(reinterpret_cast<const char*>(item), r.key_size);
    char* name = static_cast<char*>(std::malloc(name_length + 1));
    if (!name) {
      ok = false;
      break;
    }
    std::memcpy(name, item, name_length);
    name[name_length] = '\0';
    r.cl->chrom[id] = name;
    r.cl->len[id] = get_u32(item + r.key_size + 4);
    ++r.assigned;
  }
  std::free(items);
  return ok;
}

bool read_chrom_list(bigwig_file* fp, uint64_t file_size) {
  uint8_t head[32];
  if (!read_exact(fp, fp->hdr->ct_offset, head, sizeof head)) return false;
  if (get_u32(head) != CHROM_TREE_MAGIC || get_u32(head + 12) != 8) return false;
  uint32_t key_size = get_u32(head + 8);
  uint64_t n = get_u64(head + 16);
  if (key_size > MAX_KEY_SIZE || n > MAX_CHROMOSOMES) return false;
  // Every chromosome takes one item of the file: a count beyond that is false.
  if (n * (static_cast<uint64_t>(key_size) + 8) > file_size) return false;

  chrom_list* cl = static_cast<chrom_list*>(std::calloc(1, sizeof(chrom_list)));
  if (!cl) return false;
  fp->cl = cl;
  // Asking for at least one element keeps a NULL return unambiguous: calloc may return NULL for a
  // size of 0.
  cl->chrom = static_cast<char**>(std::calloc(n ? n : 1, sizeof(char*)));
  cl->len = static_cast<uint32_t*>(std::calloc(n ? n : 1, sizeof(uint32_t)));
  if (!cl->chrom || !cl->len) return false;
  cl->n_keys = static_cast<int64_t>(n);
  // For n = 3 the budget is 8 nodes.
  chrom_tree_reader r = {fp, file_size, key_size, cl, 0, 2 * n + 2};
  // As ids are in range and distinct, an assigned count equal to n_keys proves that every slot got
  // a name.
  return read_chrom_node(r, fp->hdr->ct_offset + sizeof head, 0) &&
         r.assigned == cl->n_keys;
}

bool read_zoom_headers(bigwig_file* fp) {
  bigwig_header* hdr = fp->hdr;
  uint32_t n = hdr->n_levels;
  if (n == 0) return true;
  zoom_header_table* z = static_cast<zoom_header_table*>(std::calloc(1, sizeof(zoom_header_table)));
  if (!z) return false;
  hdr->zoom_hdrs = z;
  // The arrays are zeroed, and idx stays NULL for every level: only the offsets are read here.
  z->level = static_cast<uint32_t*>(std::calloc(n, sizeof(uint32_t)));
  z->data_offset = static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
  z->index_offset = static_cast<uint64_t*>(std::calloc(n, sizeof(uint64_t)));
  z->idx = static_cast<rtree_index**>(std::calloc(n, sizeof(rtree_index*)));
  if (!z->level || !z->data_offset || !z->index_offset || !z->idx) return false;
  for (uint32_t k = 0; k < n; ++k) {
    uint8_t slot[ZOOM_HEADER_SIZE];
    if (!read_exact(fp, OFFSET_ZOOM_HEADERS + k * ZOOM_HEADER_SIZE, slot, sizeof slot)) {
      return false;
    }
    z->level[k] = get_u32(slot);
    z->data_offset[k] = get_u64(slot + 8);
    z->index_offset[k] = get_u64(slot + 16);
  }
  return true;
}

bool read_header(bigwig_file* fp) {
  uint8_t h[HEADER_SIZE];
  if (!read_exact(fp, 0, h, sizeof h) || get_u32(h) != BIGWIG_MAGIC) return false;
  bigwig_header* hdr = static_cast<bigwig_header*>(std::calloc(1, sizeof(bigwig_header)));
  if (!hdr) return false;
  fp->hdr = hdr;
  hdr->version = get_u16(h + 4);
  hdr->n_levels = get_u16(h + 6);
  hdr->ct_offset = get_u64(h + 8);
  hdr->dataOffset = get_u64(h + 16);
  hdr->index_offset = get_u64(h + 24);
  hdr->field_count = get_u16(h + 32);
  hdr->defined_field_count = get_u16(h + 34);
  hdr->sql_offset = get_u64(h + 36);
  hdr->summary_offset = get_u64(h + 44);
  hdr->buf_size = get_u32(h + 52);
  hdr->extension_offset = get_u64(h + 56);
  // decode_blocks allocates an inflate buffer of this size, so the limit keeps a corrupt header
  // from demanding up to 4 GiB.
  if (hdr->buf_size > MAX_BUFFER_SIZE) return false;
  // Offset 0 means there is no summary; the fields then keep their zeros from calloc.
  if (hdr->summary_offset) {
    uint8_t s[SUMMARY_SIZE];
    if (!read_exact(fp, hdr->summary_offset, s, sizeof s)) return false;
    hdr->n_bases_covered = get_u64(s);
    std::memcpy(&hdr->min_val, s + 8, 8);
    std::memcpy(&hdr->max_val, s + 16, 8);
    std::memcpy(&hdr->sum_data, s + 24, 8);
    std::memcpy(&hdr->sum_squared, s + 32, 8);
  }
  return read_zoom_headers(fp);
}

}  // namespace
}  // namespace bw

bigwig_file* bwOpenForReading(const char* fname, std::vector<std::string>* messages) {
  FILE* stream = fname ? std::fopen(fname, "rb") : NULL;
  if (!stream) {
    if (messages) messages->push_back(std::string("[urlOpen] Couldn't open ") + (fname ? fname : "(null)") + " for reading");
    return NULL;
  }
  bigwig_file* fp = new (std::nothrow) bigwig_file();
  if (!fp) {
    std::fclose(stream);
    return NULL;
  }
  fp->stream = stream;
  uint64_t size = bw::file_size_of(fp);
  if (!bw::read_header(fp) || !bw::read_chrom_list(fp, size)) {
    if (messages) messages->push_back(std::string("[bwOpen] ") + fname + " is not a readable bigWig file");
    bwClose(fp);
    return NULL;
  }
  return fp;
}
