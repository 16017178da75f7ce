// The file layer and the life of a handle: opening, positioned writes,
// closing and releasing everything a handle owns.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bigwig/bigwig.h"
#include "bigwig/messages.h"
#include "bigwig/read_open.h"
#include "bigwig/writer_internal.h"

extern "C" {

uint64_t GLOBAL_DEFAULTBUFFERSIZE = 0;

int bwInit(uint64_t buffer_size) {
  GLOBAL_DEFAULTBUFFERSIZE = buffer_size;
  return 0;
}

void bwCleanup(void) {}

url_stream* urlOpen(const char* fname, void* /*ignored*/, const char* mode) {
  url_stream* u = static_cast<url_stream*>(std::calloc(1, sizeof(url_stream)));
  if (!u) return NULL;
  bool writing = mode && std::strchr(mode, 'w');
  u->type = 0;
  u->fname = fname;
  u->x = fname ? std::fopen(fname, writing ? mode : "rb") : NULL;
  if (!u->x) {
    bw_message(writing ? "[urlOpen] Couldn't open %s for writing\n"
                       : "[urlOpen] Couldn't open %s for reading\n",
               fname ? fname : "(null)");
    std::free(u);
    return NULL;
  }
  return u;
}

size_t urlRead(url_stream* u, void* buf, size_t length) {
  if (!u || !u->x) return 0;
  if (length == 0) return 0;
  return std::fread(buf, length, 1, u->x) == 1 ? length : 0;
}

int urlSeek(url_stream* u, uint64_t pos) {
  if (!u || !u->x || pos > static_cast<uint64_t>(INT64_MAX)) return 1;
  if (fseeko(u->x, static_cast<off_t>(pos), SEEK_SET) != 0) return 1;
  errno = 0;
  return 0;
}

void urlClose(url_stream* u) {
  if (!u) return;
  if (u->x) std::fclose(u->x);
  std::free(u);
}

char* bwStrdup(const char* s) {
  if (!s) return NULL;
  size_t n = std::strlen(s) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, s, n);
  return copy;
}

uint64_t bwTell(bigwig_file* fp) {
  if (!fp || !fp->url || !fp->url->x) return 0;
  off_t pos = ftello(fp->url->x);
  return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

int bwSetPos(bigwig_file* fp, uint64_t pos) {
  if (!fp || !fp->url) return -1;
  return urlSeek(fp->url, pos) == 0 ? 0 : -1;
}

size_t bwRead(void* data, size_t size, size_t n, bigwig_file* fp) {
  if (!fp || !fp->url) return 0;
  uint8_t* out = static_cast<uint8_t*>(data);
  size_t items = 0;
  for (; items < n; ++items) {
    if (urlRead(fp->url, out + items * size, size) != size) break;
  }
  return items;
}

bigwig_file* bwOpen(const char* fname, void* /*callback*/, const char* mode) {
  if (!mode || !std::strchr(mode, 'w')) return bw::open_for_reading(fname);

  bigwig_file* fp = static_cast<bigwig_file*>(std::calloc(1, sizeof(bigwig_file)));
  if (!fp) {
    bw_message("[bwOpen] Couldn't allocate space to create the output object!\n");
    return NULL;
  }
  fp->is_write = 1;
  fp->url = urlOpen(fname, NULL, "w+b");
  if (!fp->url) {
    std::free(fp);
    return NULL;
  }
  fp->writer = static_cast<write_state*>(std::calloc(1, sizeof(write_state)));
  if (!fp->writer) {
    urlClose(fp->url);
    std::free(fp);
    return NULL;
  }
  fp->writer->fill = bw::SECTION_HEADER_SIZE;
  return fp;
}

static void destroy_header(bigwig_header* hdr, uint32_t n_tables) {
  if (!hdr) return;
  if (zoom_header_table* z = hdr->zoom_hdrs) {
    if (z->idx) {
      for (uint32_t k = 0; k < n_tables; ++k) bwDestroyIndex(z->idx[k]);
    }
    std::free(z->level);
    std::free(z->data_offset);
    std::free(z->index_offset);
    std::free(z->idx);
    std::free(z);
  }
  std::free(hdr);
}

static void destroy_write_state(write_state* wb) {
  if (!wb) return;
  bw::release_zoom_buffers(wb);
  // Leaves still in the list were never taken over by a tree.
  bw::release_leaf_list(wb, true);
  bw::destroy_chrom_name_index(wb->name_index);
  std::free(wb->section_buffer);
  std::free(wb->compress_buffer);
  std::free(wb);
}

void bwClose(bigwig_file* fp) {
  if (!fp) return;
  if (bwFinalize(fp) != 0) {
    bw_message(
        "[bwClose] There was an error while finishing writing a bigWig file! The output "
        "is likely truncated.\n");
  }
  urlClose(fp->url);
  // A written file may report fewer zoom levels than its tables were made for.
  uint32_t n_tables = 0;
  if (fp->writer) {
    n_tables = fp->writer->n_zoom_tables;
  } else if (fp->hdr) {
    n_tables = fp->hdr->n_levels;
  }
  destroy_write_state(fp->writer);
  destroy_header(fp->hdr, n_tables);
  bw::destroy_chrom_list(fp->cl);
  bwDestroyIndex(fp->idx);
  std::free(fp);
}

}  // extern "C"

namespace bw {

bool write_here(bigwig_file* fp, const void* data, size_t length) {
  if (length == 0) return true;
  return std::fwrite(data, length, 1, fp->url->x) == 1;
}

int write_at(bigwig_file* fp, const void* data, size_t length, uint64_t offset) {
  uint64_t here = bwTell(fp);
  if (bwSetPos(fp, offset) != 0) return 1;
  if (!write_here(fp, data, length)) return 2;
  if (bwSetPos(fp, here) != 0) return 3;
  return 0;
}

}  // namespace bw
