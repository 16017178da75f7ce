// The bare cost of compressing a BAM file's bytes: inflate every BGZF block
// of the file (not timed), then compress the whole uncompressed stream
// again in BGZF-sized blocks (65280 bytes, raw deflate plus CRC-32) with T
// OpenMP threads, each with a libdeflate compressor of its own, blocks
// dealt out dynamically, and nothing written. This is the floor that any
// BAM writer using the same compressor at the same level can reach.
//
//   deflate_baseline <threads> <level> <file.bam>
//
// The stream is taken in rounds of 512 MiB of uncompressed bytes, so memory
// stays bounded; only the compression of each round is timed. Prints one
// line: compression seconds, uncompressed bytes, compressed bytes, blocks.
#include <fcntl.h>
#include <libdeflate.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t block_input = 0xff00;
constexpr size_t round_bytes = size_t(512) << 20;

double now() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

bool read_all(int fd, std::vector<uint8_t>& out) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  out.resize(size_t(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = pread(fd, out.data() + done, out.size() - done, off_t(done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: deflate_baseline <threads> <level> <file.bam>\n");
    return 2;
  }
  const int threads = std::atoi(argv[1]);
  const int level = std::atoi(argv[2]);
  const int fd = open(argv[3], O_RDONLY);
  std::vector<uint8_t> file;
  if (fd < 0 || !read_all(fd, file)) return 1;
  close(fd);

  // Block boundaries of the input.
  std::vector<size_t> starts;
  for (size_t at = 0; at + 18 <= file.size();) {
    starts.push_back(at);
    at += size_t(file[at + 16] | (file[at + 17] << 8)) + 1;
  }
  std::vector<libdeflate_compressor*> compressors(threads);
  std::vector<libdeflate_decompressor*> decompressors(threads);
  for (int t = 0; t < threads; ++t) {
    compressors[t] = libdeflate_alloc_compressor(level);
    decompressors[t] = libdeflate_alloc_decompressor();
  }
  double seconds = 0;
  uint64_t in_bytes = 0, out_bytes = 0, blocks = 0;
  std::vector<uint8_t> stream;
  std::vector<uint8_t> out;
  for (size_t first = 0; first < starts.size();) {
    // The next round of input blocks, inflated side by side.
    size_t last = first;
    uint64_t size = 0;
    std::vector<size_t> at_out;
    while (last < starts.size() && size < round_bytes) {
      const size_t s = starts[last];
      const size_t length = size_t(file[s + 16] | (file[s + 17] << 8)) + 1;
      uint32_t isize;
      std::memcpy(&isize, file.data() + s + length - 4, 4);
      at_out.push_back(size);
      size += isize;
      ++last;
    }
    stream.resize(size);
#pragma omp parallel for schedule(dynamic, 16) num_threads(threads)
    for (size_t b = first; b < last; ++b) {
      const size_t s = starts[b];
      const size_t length = size_t(file[s + 16] | (file[s + 17] << 8)) + 1;
      const size_t isize = (b + 1 < last ? at_out[b - first + 1] : size) - at_out[b - first];
      libdeflate_deflate_decompress(decompressors[omp_get_thread_num()], file.data() + s + 18,
                                    length - 26, stream.data() + at_out[b - first], isize,
                                    nullptr);
    }
    // Then compressed again, timed.
    const size_t n = (size + block_input - 1) / block_input;
    out.resize(n * 65536);
    std::vector<size_t> sizes(n);
    const double t0 = now();
#pragma omp parallel for schedule(dynamic, 4) num_threads(threads)
    for (size_t b = 0; b < n; ++b) {
      const size_t from = b * block_input;
      const size_t length = std::min(block_input, size_t(size) - from);
      uint8_t* dest = out.data() + b * 65536;
      const size_t packed = libdeflate_deflate_compress(
          compressors[omp_get_thread_num()], stream.data() + from, length, dest + 18, 65536 - 26);
      const uint32_t crc = libdeflate_crc32(0, stream.data() + from, length);
      std::memcpy(dest + 18 + packed, &crc, 4);
      sizes[b] = packed + 26;
    }
    seconds += now() - t0;
    for (size_t s : sizes) out_bytes += s;
    in_bytes += size;
    blocks += n;
    first = last;
  }
  std::printf("%.3f %llu %llu %llu\n", seconds, (unsigned long long)in_bytes,
              (unsigned long long)out_bytes, (unsigned long long)blocks);
  return 0;
}
