// Builds small BAM files byte by byte for the reader tests: records with any
// field value (also impossible ones), BGZF blocks of a chosen size, and the
// damage the reader must survive.
#pragma once
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fixture {

using bytes = std::string;

inline void put_u8(bytes& b, uint8_t v) { b.push_back(char(v)); }
inline void put_u16(bytes& b, uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); }
inline void put_u32(bytes& b, uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }
inline void put_i32(bytes& b, int32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); }

struct reference {
  std::string name;
  uint32_t length;
};

inline bytes header(const std::vector<reference>& refs, const std::string& text = "@HD\tVN:1.6\n") {
  bytes b = "BAM\1";
  put_u32(b, uint32_t(text.size()));
  b += text;
  put_u32(b, uint32_t(refs.size()));
  for (const reference& r : refs) {
    put_u32(b, uint32_t(r.name.size() + 1));
    b += r.name;
    b.push_back('\0');
    put_u32(b, r.length);
  }
  return b;
}

struct record {
  std::string name = "read";
  int32_t ref_id = 0;
  int32_t pos = 0;
  uint8_t mapq = 60;
  uint16_t flag = 0;
  std::vector<std::pair<char, uint32_t>> cigar = {{'M', 10}};
  std::string seq = "ACGTACGTAC";
  int32_t next_ref_id = -1;
  int32_t next_pos = -1;
  int32_t tlen = 0;
  bytes tags;
};

inline uint32_t cigar_word(char op, uint32_t length) {
  static const std::string ops = "MIDNSHP=X";
  return (length << 4) | uint32_t(ops.find(op));
}

// The record's bytes, block_size first. Each override replaces the value
// that would be written, so that damaged records can be made.
struct overrides {
  int64_t block_size = -1;
  int64_t l_seq = INT64_MIN;
  int64_t n_cigar_op = -1;
};

inline bytes encode(const record& r, const overrides& o = overrides()) {
  static const std::string codes = "=ACMGRSVTWYHKDBN";
  bytes body;
  put_i32(body, r.ref_id);
  put_i32(body, r.pos);
  put_u8(body, uint8_t(r.name.size() + 1));
  put_u8(body, r.mapq);
  put_u16(body, 0);
  put_u16(body, uint16_t(o.n_cigar_op >= 0 ? o.n_cigar_op : r.cigar.size()));
  put_u16(body, r.flag);
  put_i32(body, int32_t(o.l_seq != INT64_MIN ? o.l_seq : int64_t(r.seq.size())));
  put_i32(body, r.next_ref_id);
  put_i32(body, r.next_pos);
  put_i32(body, r.tlen);
  body += r.name;
  body.push_back('\0');
  for (const auto& op : r.cigar) put_u32(body, cigar_word(op.first, op.second));
  for (size_t i = 0; i < r.seq.size(); i += 2) {
    uint8_t hi = uint8_t(codes.find(r.seq[i]));
    uint8_t lo = i + 1 < r.seq.size() ? uint8_t(codes.find(r.seq[i + 1])) : 0;
    put_u8(body, uint8_t(hi << 4 | lo));
  }
  body.append(r.seq.size(), char(30));
  body += r.tags;
  bytes out;
  put_u32(out, uint32_t(o.block_size >= 0 ? o.block_size : int64_t(body.size())));
  return out + body;
}

inline bytes tag_i(const std::string& tag, int32_t v) {
  bytes b = tag + "i";
  put_i32(b, v);
  return b;
}
inline bytes tag_z(const std::string& tag, const std::string& v) { return tag + "Z" + v + '\0'; }
inline bytes tag_b_u32(const std::string& tag, const std::vector<uint32_t>& v,
                       int64_t claimed = -1) {
  bytes b = tag + "BI";
  put_i32(b, int32_t(claimed >= 0 ? claimed : int64_t(v.size())));
  for (uint32_t x : v) put_u32(b, x);
  return b;
}

// One BGZF block holding `payload`, compressed as raw deflate. `extra_before`
// holds whole extra subfields written before BC (valid BGZF from other
// writers).
inline bytes bgzf_block(const bytes& payload, const bytes& extra_before = bytes()) {
  std::vector<unsigned char> out(compressBound(uLong(payload.size())) + 64);
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
  z.avail_in = uInt(payload.size());
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  size_t deflated = z.total_out;
  deflateEnd(&z);

  bytes b = {char(0x1f), char(0x8b), 8, 4, 0, 0, 0, 0, 0, char(0xff)};
  put_u16(b, uint16_t(6 + extra_before.size()));
  b += extra_before;
  b += "BC";
  put_u16(b, 2);
  put_u16(b, uint16_t(18 + extra_before.size() + deflated + 8 - 1));
  b.append(reinterpret_cast<char*>(out.data()), deflated);
  put_u32(b, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(payload.data()), uInt(payload.size()))));
  put_u32(b, uint32_t(payload.size()));
  return b;
}

inline bytes eof_block() { return bgzf_block(bytes()); }

// Cuts the uncompressed stream into blocks of `per_block` bytes.
inline std::vector<bytes> bgzf_blocks(const bytes& stream, size_t per_block,
                                      const bytes& extra_before = bytes()) {
  std::vector<bytes> blocks;
  for (size_t at = 0; at < stream.size(); at += per_block)
    blocks.push_back(bgzf_block(stream.substr(at, per_block), extra_before));
  return blocks;
}

inline bytes join(const std::vector<bytes>& blocks) {
  bytes all;
  for (const bytes& b : blocks) all += b;
  return all;
}

inline std::string write_temp(const bytes& content, const std::string& name) {
  // ctest runs every test in a process of its own, in parallel: the process
  // id keeps tests that use the same fixture name from writing one file.
  std::string path = std::string(P_tmpdir) + "/nivostra_" + std::to_string(getpid()) + "_" +
                     name + ".bam";
  std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
  return path;
}

inline std::string bam_file(const std::string& name, const bytes& stream, size_t per_block = 65280) {
  return write_temp(join(bgzf_blocks(stream, per_block)) + eof_block(), name);
}

// A BAM file of `records` on `refs`: the header, then the records in order.
inline std::string bam_file_of(const std::vector<reference>& refs,
                               const std::vector<record>& records, const std::string& name,
                               size_t per_block = 65280) {
  bytes stream = header(refs);
  for (const record& r : records) stream += encode(r);
  return bam_file(name, stream, per_block);
}

}  // namespace fixture
