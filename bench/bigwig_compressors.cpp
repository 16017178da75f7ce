// The compressors the bigWig writer could use, on the data blocks of a
// bigWig file: each block is inflated (zlib) and compressed again by zlib
// at level 1, libdeflate at levels 1, 6 and 9, and igzip at level 1 (with
// its tables cleared for every block, as the writer does). Rounds take the
// compressors in turn; prints per compressor the median seconds, MB/s of
// input and the bytes out.
//
//   bigwig_compressors FILE.bw [rounds]
//
// Build:
//   g++ -O2 bench/bigwig_compressors.cpp -lisal -ldeflate -lz -o bigwig_compressors
#include <isa-l/igzip_lib.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

using block = std::vector<uint8_t>;

uint64_t u64_at(const std::string& f, size_t at) {
  uint64_t v;
  std::memcpy(&v, f.data() + at, 8);
  return v;
}

// The data blocks lie one after the other between the data count and the
// index; each is one zlib stream.
std::vector<block> data_blocks(const std::string& f) {
  std::vector<block> out;
  size_t at = u64_at(f, 16) + 8;
  const size_t end = u64_at(f, 24);
  std::vector<uint8_t> buffer(1 << 20);
  while (at < end) {
    z_stream zs{};
    inflateInit(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.data() + at));
    zs.avail_in = static_cast<uInt>(end - at);
    zs.next_out = buffer.data();
    zs.avail_out = static_cast<uInt>(buffer.size());
    const int status = inflate(&zs, Z_FINISH);
    if (status != Z_STREAM_END) {
      std::fprintf(stderr, "not a zlib stream at %zu\n", at);
      std::exit(1);
    }
    out.emplace_back(buffer.begin(), buffer.begin() + zs.total_out);
    at += zs.total_in;
    inflateEnd(&zs);
  }
  return out;
}

struct compressor {
  std::string name;
  std::function<size_t(const block&, block&)> run;
};

size_t igzip_level1(const block& in, block& out, isal_zstream& s, block& tables) {
  std::memset(&s, 0, sizeof s);
  std::memset(tables.data(), 0, tables.size());
  isal_deflate_stateless_init(&s);
  s.level = 1;
  s.level_buf = tables.data();
  s.level_buf_size = static_cast<uint32_t>(tables.size());
  s.gzip_flag = IGZIP_ZLIB;
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = static_cast<uint32_t>(in.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uint32_t>(out.size());
  s.end_of_stream = 1;
  s.flush = NO_FLUSH;
  return isal_deflate_stateless(&s) == COMP_OK ? s.total_out : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bigwig_compressors FILE.bw [rounds]\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::string f((std::istreambuf_iterator<char>(file)), {});
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::vector<block> blocks = data_blocks(f);
  size_t total = 0;
  for (const block& b : blocks) total += b.size();

  libdeflate_compressor* ld1 = libdeflate_alloc_compressor(1);
  libdeflate_compressor* ld6 = libdeflate_alloc_compressor(6);
  libdeflate_compressor* ld9 = libdeflate_alloc_compressor(9);
  isal_zstream igzip;
  block tables(ISAL_DEF_LVL1_SMALL);
  auto with_libdeflate = [](libdeflate_compressor* c) {
    return [c](const block& in, block& out) {
      return libdeflate_zlib_compress(c, in.data(), in.size(), out.data(), out.size());
    };
  };
  std::vector<compressor> all{
      {"zlib 1",
       [](const block& in, block& out) {
         uLongf n = out.size();
         return compress2(out.data(), &n, in.data(), in.size(), 1) == Z_OK ? size_t(n) : 0;
       }},
      {"libdeflate 1", with_libdeflate(ld1)},
      {"libdeflate 6", with_libdeflate(ld6)},
      {"libdeflate 9", with_libdeflate(ld9)},
      {"igzip 1", [&](const block& in, block& out) { return igzip_level1(in, out, igzip, tables); }},
  };
  std::vector<std::vector<double>> seconds(all.size());
  std::vector<size_t> bytes(all.size());
  block out(1 << 20);
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < all.size(); ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      size_t n = 0;
      for (const block& b : blocks) n += all[k].run(b, out);
      seconds[k].push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      bytes[k] = n;
    }
  }
  std::printf("%zu blocks, %.1f MB in\n", blocks.size(), total / 1e6);
  for (size_t k = 0; k < all.size(); ++k) {
    std::vector<double> s = seconds[k];
    std::sort(s.begin(), s.end());
    const double median = s[s.size() / 2];
    std::printf("%-13s %7.3f s %7.1f MB/s %11zu bytes\n", all[k].name.c_str(), median,
                total / median / 1e6, bytes[k]);
  }
  libdeflate_free_compressor(ld1);
  libdeflate_free_compressor(ld6);
  libdeflate_free_compressor(ld9);
  return 0;
}
