// The life of a handle: opening on a stream, positioned writes, closing and
// releasing everything a handle owns.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bigwig/bigwig.h"
#include "bigwig/writer_internal.h"

char* bwStrdup(const char* s) {
  // NULL in gives NULL out, so callers cannot tell a missing string from a failed allocation by
  // the result.
  if (!s) return NULL;
  size_t n = std::strlen(s) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) std::memcpy(copy, s, n);
  return copy;
}

// Returns 0 both at the start of the file and on failure.
uint64_t bwTell(bigwig_file* fp) {
  if (!fp || !fp->stream) return 0;
  off_t pos = ftello(fp->stream);
  return pos < 0 ? 0 : static_cast<uint64_t>(pos);
}

int bwSetPos(bigwig_file* fp, uint64_t pos) {
  // Larger positions would turn negative when cast to the signed off_t.
  if (!fp || !fp->stream || pos > static_cast<uint64_t>(INT64_MAX)) return -1;
  if (fseeko(fp->stream, static_cast<off_t>(pos), SEEK_SET) != 0) return -1;
  errno = 0;
  return 0;
}

// Takes over the stream even on failure: it is closed on the error paths here, so the caller must
// not close it again.
bigwig_file* bwOpenStream(FILE* stream, const writer_settings& settings) {
  if (!stream) return NULL;
  bigwig_file* fp = new (std::nothrow) bigwig_file();
  if (!fp) {
    std::fclose(stream);
    return NULL;
  }
  fp->stream = stream;
  fp->settings = settings;
  fp->writer = static_cast<write_state*>(std::calloc(1, sizeof(write_state)));
  if (!fp->writer || !bw::make_deflaters(fp)) {
    // is_write is still 0 at this point, so bwFinalize does nothing and bwClose just closes the
    // stream and frees the parts made so far.
    bwClose(fp);
    return NULL;
  }
  fp->is_write = 1;
  // The fill counts the section header too, so an empty section starts at this value, not at 0.
  fp->writer->fill = bw::SECTION_HEADER_SIZE;
  return fp;
}

namespace {

// The number of tables is passed in because bwFinalize may have set n_levels to 0 while the tables
// still exist.
void destroy_header(bigwig_header* hdr, uint32_t n_tables) {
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

void destroy_write_state(write_state* wb) {
  if (!wb) return;
  bw::release_zoom_buffers(wb);
  // Leaves still in the list were never taken over by a tree.
  bw::release_leaf_list(wb, true);
  bw::destroy_chrom_name_index(wb->name_index);
  std::free(wb->section_buffer);
  std::free(wb->compress_buffer);
  std::free(wb);
}

}  // namespace

// Finishes the file, then releases the handle whatever the outcome; fp is invalid afterwards even
// if the result is nonzero.
int bwClose(bigwig_file* fp) {
  if (!fp) return 0;
  int status = bwFinalize(fp);
  if (status != 0) {
    bw_message(fp,
               "[bwClose] There was an error while finishing writing a bigWig file! The output "
               "is likely truncated.");
  }
  fp->pipeline.reset();  // stops the compression team
  fp->early.reset();
  // fclose flushes buffered output and can be the first to notice a full disk. Its failure is
  // reported as 12 unless an earlier error is already being returned.
  if (fp->stream && std::fclose(fp->stream) != 0 && status == 0) status = 12;
  fp->stream = NULL;
  // A written file may report fewer zoom levels than its tables were made for.
  uint32_t n_tables = 0;
  if (fp->writer) {
    // Must be read before the write state is destroyed below.
    n_tables = fp->writer->n_zoom_tables;
  } else if (fp->hdr) {
    n_tables = fp->hdr->n_levels;
  }
  destroy_write_state(fp->writer);
  destroy_header(fp->hdr, n_tables);
  bw::destroy_chrom_list(fp->cl);
  bwDestroyIndex(fp->idx);
  delete fp;
  return status;
}

namespace bw {

bool write_here(bigwig_file* fp, const void* data, size_t length) {
  // fwrite returns 0 for an empty item, which would otherwise look like a failure.
  if (length == 0) return true;
  return std::fwrite(data, length, 1, fp->stream) == 1;
}

// Overwrites bytes at an earlier offset and goes back to where the stream was. After a nonzero
// result the position is not restored, so nothing should be appended.
int write_at(bigwig_file* fp, const void* data, size_t length, uint64_t offset) {
  uint64_t here = bwTell(fp);
  if (bwSetPos(fp, offset) != 0) return 1;
  if (!write_here(fp, data, length)) return 2;
  if (bwSetPos(fp, here) != 0) return 3;
  return 0;
}

}  // namespace bw
