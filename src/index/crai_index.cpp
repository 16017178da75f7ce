/*
 * Reads a .crai index into rows and decides whether those rows describe a given CRAM file.
 * crai_problem runs the steps in order: file times, then read_crai for the text, then
 * crai_fits_cram, which walks the CRAM file's container headers and holds each row against the
 * container it names. Only container headers are parsed; the compressed records are not touched.
 * Failures travel up as false with a sentence in `why`, which crai_problem returns, and an empty
 * string from it means that no mismatch was found.
 */
#include "index/crai_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "index/file_age.h"
#include "reader/records/little_endian.h"

namespace {

// A .crai of a very large CRAM file inflates to some megabytes; a file
// that claims far more is not an index and must not exhaust memory.
constexpr size_t max_crai_text = size_t(1) << 30;
// "CRAM", major and minor version, a 20-byte file id.
constexpr uint64_t file_definition_bytes = 26;
// Slices per container: samtools writes one by default, a few when told.
constexpr int64_t max_landmarks = 1 << 20;
// The reference id CRAM gives a container whose slices cover several references; row_fits then
// accepts whatever reference a row names.
constexpr int32_t multiple_references = -2;

// gzread also passes plain text through unchanged, so an uncompressed .crai is read as well. The
// size limit is tested after each append, so the text exceeds it by at most one buffer before the
// read is refused.
bool read_text(const std::string& path, std::string& text, std::string& why) {
  std::unique_ptr<gzFile_s, int (*)(gzFile)> in(gzopen(path.c_str(), "rb"), gzclose);
  if (!in) {
    why = "it cannot be opened";
    return false;
  }
  char buffer[1 << 16];
  for (;;) {
    const int n = gzread(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      why = "its compressed data is damaged";
      return false;
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
    if (text.size() > max_crai_text) {
      why = "it is larger than any .crai needs";
      return false;
    }
  }
  return true;
}

// One row: six integers separated by tabs.
bool parse_row(const char* line, const char* end, crai_row& row) {
  int64_t values[6];
  const char* p = line;
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      // The tab is checked by hand because strtoll skips leading white space of its own accord and
      // would let other separators through.
      if (p >= end || *p != '\t') return false;
      ++p;
    }
    char* after = nullptr;
    // strtoll reports overflow only through errno and does not clear it on success, so a value
    // left by an earlier call would refuse a good row.
    errno = 0;
    values[i] = std::strtoll(p, &after, 10);
    // strtoll knows nothing of `end`: on a blank line or after a missing last field it skips the
    // newline and reads a number from the next line. `after > end` catches that.
    if (after == p || after > end || errno != 0) return false;
    p = after;
  }
  if (p != end) return false;
  // Only the reference id may be negative here, since unmapped slices carry -1; its range is
  // checked in crai_fits_cram. The last three values must not be negative before they are cast to
  // unsigned.
  if (values[3] < 0 || values[4] < 0 || values[5] < 0 || values[2] < 0 || values[1] < 0)
    return false;
  row = {values[0], values[1], values[2], uint64_t(values[3]), uint64_t(values[4]),
         uint64_t(values[5])};
  return true;
}

// Reads ITF8 and LTF8 integers (CRAM's variable-length encodings) from a
// buffer, never past its end.
class header_cursor {
 public:
  header_cursor(const unsigned char* data, size_t size) : data_(data), size_(size) {}
  size_t at() const { return at_; }
  bool i32(int32_t& v) {
    if (at_ + 4 > size_) return false;
    v = load_i32(data_ + at_);
    at_ += 4;
    return true;
  }
  bool itf8(int64_t& v) {
    if (at_ >= size_) return false;
    const unsigned first = data_[at_];
    // The leading one bits of the first byte tell how many bytes follow. For 0x81 0x02 one byte
    // follows, the mask 0x3f leaves 1, and 1 << 8 | 2 gives 258.
    const int extra = first < 0x80 ? 0 : first < 0xc0 ? 1 : first < 0xe0 ? 2 : first < 0xf0 ? 3 : 4;
    if (at_ + 1 + size_t(extra) > size_) return false;
    // The 5-byte form keeps 4 bits of the first byte and 4 of the last.
    uint32_t value = first & (extra == 4 ? 0x0fu : 0xffu >> (extra + 1));
    // For ff ff ff ff 0f the value grows from 0xf through 0xfff, 0xfffff and 0xfffffff to
    // 0xffffffff, which the cast to int32_t below makes -1.
    for (int k = 1; k <= extra; ++k)
      value = k < 4 ? value << 8 | data_[at_ + size_t(k)]
                    : value << 4 | (data_[at_ + size_t(k)] & 0xfu);
    at_ += 1 + size_t(extra);
    v = int32_t(value);  // 32 bits, negative ones included
    return true;
  }
  bool ltf8(int64_t& v) {
    if (at_ >= size_) return false;
    const unsigned first = data_[at_];
    // As in itf8, but with up to 8 bytes to follow. 0xc1 has two leading ones, so two bytes follow
    // and the mask 0x1f keeps 1 of it; 0xff keeps no bits and the value is the next 8 bytes whole.
    int extra = 0;
    while (extra < 8 && (first & (0x80u >> extra))) ++extra;
    if (at_ + 1 + size_t(extra) > size_) return false;
    uint64_t value = extra < 8 ? first & (0xffu >> (extra + 1)) : 0;
    for (int k = 1; k <= extra; ++k) value = value << 8 | data_[at_ + size_t(k)];
    at_ += 1 + size_t(extra);
    v = int64_t(value);
    return true;
  }

 private:
  const unsigned char* data_;
  size_t size_;
  size_t at_ = 0;
};

// One container as its header describes it. Both `landmarks` and `length` count from the end of
// the header, so the last slice ends at `length`. crai_fits_cram sets `has_row` when a row names
// the container and looks for unset ones at the end.
struct container_head {
  uint64_t offset = 0;
  uint64_t header_bytes = 0;
  int64_t length = 0;  // of the data after the header
  int64_t reference = 0;
  int64_t start = 0;
  int64_t span = 0;
  int64_t records = 0;
  std::vector<int64_t> landmarks;  // slice offsets from the end of the header
  bool has_row = false;

  uint64_t end() const { return offset + header_bytes + uint64_t(length); }
};

// Owns the file descriptor and closes it on every return path. It must not be copied, as both
// copies would close the same number.
struct descriptor {
  int fd;
  ~descriptor() {
    if (fd >= 0) close(fd);
  }
};

// Parses the container header at `offset`; with `crc` (CRAM 3) its CRC32
// must match, so that an offset that lands elsewhere is not taken for one.
bool parse_container(const std::vector<unsigned char>& bytes, uint64_t offset, bool crc,
                     container_head& head, bool& need_more) {
  header_cursor in(bytes.data(), bytes.size());
  int32_t length = 0;
  int64_t counter = 0, bases = 0, blocks = 0, n_landmarks = 0;
  // Tells the two kinds of failure apart: true means the buffer ended inside the header and a
  // longer read may help, false means the bytes are refused for good.
  need_more = false;
  if (!in.i32(length) || !in.itf8(head.reference) || !in.itf8(head.start) ||
      !in.itf8(head.span) || !in.itf8(head.records) || !in.ltf8(counter) || !in.ltf8(bases) ||
      !in.itf8(blocks) || !in.itf8(n_landmarks)) {
    need_more = true;
    return false;
  }
  // The landmark count is bounded before the resize below, so a damaged count cannot ask for a
  // huge allocation.
  if (length < 0 || n_landmarks < 0 || n_landmarks > max_landmarks || head.records < 0)
    return false;
  head.landmarks.resize(size_t(n_landmarks));
  for (int64_t& landmark : head.landmarks)
    if (!in.itf8(landmark)) {
      need_more = true;
      return false;
    }
  if (crc) {
    int32_t stored = 0;
    // The CRC covers every header byte before it, so the position is taken before the stored value
    // is read. header_bytes is taken after it and so includes those 4 bytes.
    const size_t covered = in.at();
    if (!in.i32(stored)) {
      need_more = true;
      return false;
    }
    if (uint32_t(stored) != uint32_t(crc32(0, bytes.data(), uInt(covered)))) return false;
  }
  head.offset = offset;
  head.header_bytes = in.at();
  head.length = length;
  return true;
}

// Needs offset < file_size, or the subtraction below would wrap; walk_containers keeps to that
// through its loop condition and the end() test here.
bool read_container(int fd, uint64_t offset, uint64_t file_size, bool crc,
                    container_head& head) {
  size_t want = 256;
  for (;;) {
    const size_t n = size_t(std::min<uint64_t>(want, file_size - offset));
    std::vector<unsigned char> bytes(n);
    if (pread(fd, bytes.data(), n, off_t(offset)) != ssize_t(n)) return false;
    bool need_more = false;
    if (parse_container(bytes, offset, crc, head, need_more)) return head.end() <= file_size;
    // A read shorter than `want` already reached the end of the file, so a larger one would bring
    // nothing new. Otherwise the header is parsed again from its start with 4096 bytes, then
    // 65536, and so on.
    if (!need_more || n < want) return false;
    want *= 16;
  }
}

// Every container of the file after the one that holds the SAM header, by
// walking from each container to the next; false, with `why`, when the
// chain breaks (the file is damaged, which its decoding then reports).
bool walk_containers(const std::string& cram_path, std::vector<container_head>& out,
                     std::string& why) {
  descriptor file{open(cram_path.c_str(), O_RDONLY | O_CLOEXEC)};
  struct stat st {};
  unsigned char definition[file_definition_bytes];
  if (file.fd < 0 || fstat(file.fd, &st) != 0 ||
      pread(file.fd, definition, sizeof definition, 0) != ssize_t(sizeof definition)) {
    why = "the CRAM file cannot be read to check it";
    return false;
  }
  const uint64_t file_size = uint64_t(st.st_size);
  // Byte 4, right after the four magic letters, is the major version; container headers carry a
  // CRC32 from version 3 on.
  const bool crc = definition[4] >= 3;
  uint64_t offset = file_definition_bytes;
  bool header_container = true;
  while (offset < file_size) {
    container_head head;
    if (!read_container(file.fd, offset, file_size, crc, head)) {
      why = "the CRAM file's containers cannot be followed past offset " +
            std::to_string(offset) + " to check it (the file is damaged)";
      return false;
    }
    // A header takes at least 12 bytes and its length is not negative, so the offset rises at each
    // step and the loop ends.
    offset = head.end();
    if (!header_container) out.push_back(std::move(head));
    header_container = false;
  }
  return true;
}

// Rows are counted from 1 in messages, which matches the line numbers of read_crai, since each
// line gives exactly one row.
std::string row_label(size_t i) { return "row " + std::to_string(i + 1); }

// Checks one row against the container it names.
bool row_fits(const crai_row& row, size_t i, const container_head& c, std::string& why) {
  if (c.reference != multiple_references && c.reference != row.reference) {
    why = row_label(i) + " gives reference id " + std::to_string(row.reference) +
          " to the container at offset " + std::to_string(row.container) +
          ", which holds reference id " + std::to_string(c.reference);
    return false;
  }
  for (size_t s = 0; s < c.landmarks.size(); ++s) {
    if (c.landmarks[s] < 0 || uint64_t(c.landmarks[s]) != row.slice_offset) continue;
    // A slice runs to the next landmark, the last one to the end of the container. With landmarks
    // 200 and 5200 and a length of 9000, the slices have 5000 and 3800 bytes.
    const int64_t next = s + 1 < c.landmarks.size() ? c.landmarks[s + 1] : c.length;
    if (next - c.landmarks[s] == int64_t(row.slice_size)) break;
    why = row_label(i) + " gives its slice " + std::to_string(row.slice_size) +
          " bytes where the container's slice has " + std::to_string(next - c.landmarks[s]);
    return false;
  }
  // The loop above ends the same way whether it found the slice with the right size or found none,
  // so this search tells the two apart.
  if (std::find(c.landmarks.begin(), c.landmarks.end(), int64_t(row.slice_offset)) ==
      c.landmarks.end()) {
    why = row_label(i) + " points to a slice at " + std::to_string(row.slice_offset) +
          " bytes into the container at offset " + std::to_string(row.container) +
          ", where no slice begins";
    return false;
  }
  // Containers of unmapped records (-1) or of several references (-2) have no single span to
  // compare with, so their rows skip the position test.
  const bool placed = c.reference >= 0 && c.span > 0;
  // Both sums are one past the last position. A container with start 100 and span 50 covers 100 to
  // 149: a row at 120 with span 30 fits, one with span 31 does not.
  if (placed && (row.start < c.start || row.start + row.span > c.start + c.span)) {
    why = row_label(i) + " gives positions " + std::to_string(row.start) + " to " +
          std::to_string(row.start + row.span - 1) + " outside its container's " +
          std::to_string(c.start) + " to " + std::to_string(c.start + c.span - 1);
    return false;
  }
  return true;
}

}  // namespace

bool read_crai(const std::string& path, std::vector<crai_row>& rows, std::string& why) {
  std::string text;
  if (!read_text(path, text, why)) return false;
  // Happens after the text is read, so a file that cannot be read leaves `rows` as it was; a bad
  // line leaves the rows parsed before it.
  rows.clear();
  size_t line_number = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    // A last line without a newline still counts as a row, and a final newline does not start
    // another. An empty file gives no rows and succeeds.
    if (end == std::string::npos) end = text.size();
    ++line_number;
    crai_row row;
    if (!parse_row(text.data() + at, text.data() + end, row)) {
      why = "line " + std::to_string(line_number) +
            " is not a .crai row of six whole numbers (not a CRAM index, or damaged)";
      return false;
    }
    rows.push_back(row);
    at = end + 1;
  }
  return true;
}

bool crai_fits_cram(const std::string& cram_path, const std::vector<crai_row>& rows,
                    size_t n_refs, std::string& why) {
  std::vector<container_head> containers;
  if (!walk_containers(cram_path, containers, why)) return false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const crai_row& row = rows[i];
    if (row.reference < -1 || row.reference >= int64_t(n_refs)) {
      why = row_label(i) + " names reference id " + std::to_string(row.reference) +
            ", but the CRAM header has " + std::to_string(n_refs) + " references";
      return false;
    }
    // Equal offsets are allowed, because a slice that covers several references has one row for
    // each of them.
    if (i > 0 && (row.container < rows[i - 1].container ||
                  (row.container == rows[i - 1].container &&
                   row.slice_offset < rows[i - 1].slice_offset))) {
      why = "its rows are out of file order (" + row_label(i) + " comes before " +
            row_label(i - 1) + ")";
      return false;
    }
    // The binary search relies on walk_containers adding containers in file order. It finds the
    // first one at or after the row's offset, so equality must still be tested.
    auto c = std::lower_bound(
        containers.begin(), containers.end(), row.container,
        [](const container_head& head, uint64_t offset) { return head.offset < offset; });
    if (c == containers.end() || c->offset != row.container || c->records == 0) {
      why = row_label(i) + " points to offset " + std::to_string(row.container) +
            ", where no container of records begins";
      return false;
    }
    if (!row_fits(row, i, *c, why)) return false;
    c->has_row = true;
  }
  // Containers without records, such as the end-of-file marker, need no row.
  for (const container_head& c : containers)
    if (c.records > 0 && !c.has_row) {
      why = "the container at offset " + std::to_string(c.offset) + " (" +
            std::to_string(c.records) + " records) has no row (rows left out, or an index "
            "of another file)";
      return false;
    }
  return true;
}

std::string crai_problem(const std::string& cram_path, const std::string& crai_path,
                         size_t n_refs) {
  struct stat cram_stat {}, crai_stat {};
  if (stat(cram_path.c_str(), &cram_stat) != 0) return "the CRAM file cannot be examined";
  if (stat(crai_path.c_str(), &crai_stat) != 0) return "it does not exist";
  if (modified_before(crai_stat, cram_stat)) return "it is older than the CRAM file";
  std::vector<crai_row> rows;
  std::string why;
  // read_crai must succeed before the rows are compared; whichever of the two fails has set `why`.
  if (!read_crai(crai_path, rows, why) || !crai_fits_cram(cram_path, rows, n_refs, why))
    return why;
  return std::string();
}
