// libFuzzer target of the BAM reader: bytes -> file -> open, then every
// record through the batch loop, with its tag index, every tag through its
// typed accessor, its CIGAR and its reference span.
//
// The first byte chooses how the rest becomes a file, so that mutations
// reach past the BGZF checks: 0 takes the bytes as the file itself; any other
// value takes them as the decompressed BAM stream and wraps it in valid BGZF
// blocks (correct CRC and ISIZE) whose size the byte chooses, with an
// end-of-file block. Its low bit also picks one or three threads.
#include <libdeflate.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input_file.h"
#include "reader/batches/bam_reader.h"
#include "reader/header/file_kind.h"
#include "reader/batches/record_scan.h"

namespace {

void put_u16(std::string& b, uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); }
void put_u32(std::string& b, uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }

// One BGZF block of the n bytes at payload. The compressor is made once:
// making one per block would cost more than the reader's whole run.
std::string bgzf_block(const uint8_t* payload, size_t n) {
  static libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  std::string b = {char(0x1f), char(0x8b), 8, 4, 0, 0, 0, 0, 0, char(0xff), 6, 0, 'B', 'C', 2, 0};
  std::vector<char> out(libdeflate_deflate_compress_bound(compressor, n));
  const size_t deflated =
      libdeflate_deflate_compress(compressor, payload, n, out.data(), out.size());
  put_u16(b, uint16_t(18 + deflated + 8 - 1));
  b.append(out.data(), deflated);
  put_u32(b, uint32_t(crc32(0, payload, uInt(n))));
  put_u32(b, uint32_t(n));
  return b;
}

std::string as_bgzf(const uint8_t* data, size_t size, size_t per_block) {
  std::string file;
  for (size_t at = 0; at < size; at += per_block)
    file += bgzf_block(data + at, std::min(per_block, size - at));
  return file + bgzf_block(nullptr, 0);
}

// Reads every tag of the view through the accessor of its type, and every
// byte the tag walk says the tag holds.
uint64_t touch_tags(bam_record& view) {
  uint64_t sum = 0;
  std::vector<std::string> tags;
  if (view.tag_size)
    walk_tags(view.record, view.first_tag_offset(), uint64_t(view.block_size) + 4,
              [&](const tag_entry& e) {
                tags.emplace_back(view.record + e.pos, 2);
                return true;
              });
  for (const std::string& tag : tags) {
    const char type = view.tag_type(tag);
    const uint32_t pos = view.tag_offset(tag);
    const uint32_t length = view.tag_length(tag);
    switch (type) {
      case 'A': case 'C': sum += view.tag_C(tag); break;
      case 'c': sum += uint64_t(view.tag_c(tag)); break;
      case 's': sum += uint64_t(view.tag_s(tag)); break;
      case 'S': sum += view.tag_S(tag); break;
      case 'i': {
        int32_t value = 0;
        if (view.tag_i(tag, value) != view.has_tag(tag)) __builtin_trap();
        sum += uint64_t(view.tag_i(tag)) + uint32_t(value);
        break;
      }
      case 'I': sum += view.tag_I(tag); break;
      case 'f': sum += uint64_t(view.tag_f(tag) != 0); break;
      case 'Z':
        for (uint32_t k = 0; k < length; ++k) sum += uint8_t(view.record[pos + 3 + k]);
        break;
      case 'B': {
        std::vector<int8_t> c; std::vector<uint8_t> C; std::vector<int16_t> s;
        std::vector<uint16_t> S; std::vector<int32_t> i; std::vector<uint32_t> I;
        std::vector<float> f;
        sum += uint64_t(view.tag_B(tag, c) + view.tag_B(tag, C) + view.tag_B(tag, s) +
                        view.tag_B(tag, S) + view.tag_B(tag, i) + view.tag_B(tag, I) +
                        view.tag_B(tag, f));
        for (auto x : I) sum += x;
        break;
      }
      default: break;
    }
  }
  return sum;
}

uint64_t touch_record(bam_record& view) {
  uint64_t sum = uint64_t(view.reference_span());
  const uint32_t n = view.cigar_size();
  if (const uint32_t* ops = view.cigar()) {
    for (uint32_t k = 0; k < n; ++k) {
      uint32_t word;
      std::memcpy(&word, ops + k, sizeof word);
      sum += word;
    }
  }
  sum += std::strlen(view.read_name());
  return sum + touch_tags(view);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  // The kind of file is told from raw bytes as well as from a whole file.
  file_kind_of(data, size, size);

  const std::string& path = fuzz::input_path("reader");
  bool written;
  if (mode == 0) {
    written = fuzz::write_input(path, data, size);
  } else {
    const std::string file = as_bgzf(data, size, 64 + size_t(mode) * 16);
    written = fuzz::write_input(path, reinterpret_cast<const uint8_t*>(file.data()), file.size());
  }
  if (!written) return 0;

  bam_reader reader;
  // Small passes and fills, so that a few kilobytes cross every boundary.
  reader.pass_quantum = 512;
  reader.fill_passes = 2;
  reader.max_decompress = 1 << 22;
  const unsigned threads = (mode & 1) ? 3 : 1;
  if (reader.open(path, threads) != 0) return 0;
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  if (reader.references(names, lengths) < 0) return 0;
  std::atomic<uint64_t> total{0};
  scan_records(reader, [&](unsigned, bam_record& view) { total += touch_record(view); });
  reader.close();
  return 0;
}
