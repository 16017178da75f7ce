// The bare cost of reading a BAM file: load the whole file into memory, then
// inflate every BGZF block with T OpenMP threads and check its CRC-32,
// nothing else. Each thread inflates into a small scratch buffer of its own,
// and blocks are dealt out dynamically, so this is the floor any reader of
// the same file with the same inflater can reach.
//
//   inflate_baseline (--zlib | --libdeflate) <threads> <file.bam>
//
// Prints one line: wall seconds (read + inflate), then the two stages, the
// block count and the decompressed bytes. Exits 1 on any corrupt block.
#include <fcntl.h>
#include <libdeflate.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t header_size = 18, trailer_size = 8, max_isize = 65536;

double now() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

uint32_t load_u32(const unsigned char* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The file's bytes, in a buffer that is not zero-filled before the read.
struct file_bytes {
  unsigned char* bytes = nullptr;
  size_t length = 0;
  ~file_bytes() { std::free(bytes); }
  const unsigned char* data() const { return bytes; }
  size_t size() const { return length; }
};

// Reads the file as one slice per thread, as a parallel reader would.
bool read_file(const char* path, int threads, file_bytes& data) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  size_t size = size_t(st.st_size);
  data.bytes = static_cast<unsigned char*>(std::malloc(size ? size : 1));
  data.length = size;
  if (!data.bytes) return false;
  size_t share = size / threads + 1;
  int failed = 0;
#pragma omp parallel for num_threads(threads) reduction(| : failed)
  for (int k = 0; k < threads; ++k) {
    size_t begin = std::min(size, k * share), end = std::min(size, begin + share);
    while (begin < end) {
      ssize_t got = pread(fd, data.bytes + begin, end - begin, off_t(begin));
      if (got <= 0) {
        failed = 1;
        break;
      }
      begin += size_t(got);
    }
  }
  close(fd);
  return !failed;
}

// Offsets of the blocks, found by walking their BSIZE fields.
bool list_blocks(const file_bytes& data, std::vector<size_t>& blocks) {
  size_t q = 0;
  while (q + 28 <= data.size()) {
    const unsigned char* b = data.data() + q;
    if (b[0] != 0x1f || b[1] != 0x8b) return false;
    size_t length = size_t(b[16] | b[17] << 8) + 1;
    if (length < 28 || q + length > data.size()) return false;
    blocks.push_back(q);
    q += length;
  }
  return q == data.size();
}

struct block {
  const unsigned char* deflate;
  size_t deflate_size;
  uint32_t isize, crc;
};

block describe(const file_bytes& data, size_t q) {
  const unsigned char* b = data.data() + q;
  size_t length = size_t(b[16] | b[17] << 8) + 1;
  return {b + header_size, length - header_size - trailer_size,
          load_u32(b + length - 4), load_u32(b + length - 8)};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::strcmp(argv[1], "--zlib") && std::strcmp(argv[1], "--libdeflate"))) {
    std::fprintf(stderr, "usage: inflate_baseline (--zlib | --libdeflate) <threads> <file.bam>\n");
    return 2;
  }
  const bool use_zlib = std::strcmp(argv[1], "--zlib") == 0;
  const int threads = std::max(1, std::atoi(argv[2]));

  double t0 = now();
  file_bytes data;
  std::vector<size_t> blocks;
  if (!read_file(argv[3], threads, data) || !list_blocks(data, blocks)) {
    std::fprintf(stderr, "cannot read BGZF blocks of %s\n", argv[3]);
    return 1;
  }
  double t1 = now();

  const long n = long(blocks.size());
  int failed = 0;
  uint64_t total = 0;
#pragma omp parallel num_threads(threads) reduction(| : failed) reduction(+ : total)
  {
    std::vector<unsigned char> out(max_isize);
    libdeflate_decompressor* d = use_zlib ? nullptr : libdeflate_alloc_decompressor();
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (use_zlib && inflateInit2(&zs, -15) != Z_OK) failed = 1;
    if (!use_zlib && !d) failed = 1;
#pragma omp for schedule(dynamic, 64)
    for (long i = 0; i < n; ++i) {
      block b = describe(data, blocks[i]);
      if (b.isize == 0) continue;
      if (b.isize > max_isize) {
        failed = 1;
        continue;
      }
      uint32_t crc;
      if (use_zlib) {
        inflateReset(&zs);
        zs.next_in = const_cast<unsigned char*>(b.deflate);
        zs.avail_in = uInt(b.deflate_size);
        zs.next_out = out.data();
        zs.avail_out = b.isize;
        int rc = inflate(&zs, Z_FINISH);
        if ((rc != Z_STREAM_END && rc != Z_OK) || zs.avail_out != 0) failed = 1;
        crc = uint32_t(crc32(crc32(0L, Z_NULL, 0), out.data(), b.isize));
      } else {
        size_t produced = 0;
        if (libdeflate_deflate_decompress(d, b.deflate, b.deflate_size, out.data(), b.isize,
                                          &produced) != LIBDEFLATE_SUCCESS ||
            produced != b.isize)
          failed = 1;
        crc = libdeflate_crc32(0, out.data(), b.isize);
      }
      if (crc != b.crc) failed = 1;
      total += b.isize;
    }
    if (use_zlib) inflateEnd(&zs);
    if (d) libdeflate_free_decompressor(d);
  }
  double t2 = now();
  if (failed) {
    std::fprintf(stderr, "corrupt BGZF block in %s\n", argv[3]);
    return 1;
  }
  std::printf("wall %.3f read %.3f inflate %.3f blocks %ld bytes %llu\n", t2 - t0, t1 - t0,
              t2 - t1, n, (unsigned long long)total);
  return 0;
}
