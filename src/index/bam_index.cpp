#include "index/bam_index.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>

#include "reader/blocks/remote_file.h"
#include "reader/blocks/remote_location.h"
#include "reader/records/little_endian.h"

namespace {

constexpr uint64_t max_bgzf_block_size = 65536;
// An index of a 100 GB BAM file inflates to some tens of megabytes; a file
// that claims far more is not an index, and must not exhaust memory.
constexpr size_t max_inflated_index_size = size_t(1) << 30;

// Reads little-endian fields from a byte string, never past its end.
class index_cursor {
 public:
  explicit index_cursor(const std::string& bytes) : bytes_(bytes) {}
  size_t left() const { return bytes_.size() - at_; }
  bool has(uint64_t n) const { return n <= left(); }
  bool i32(int32_t& v) { return take(v); }
  bool u32(uint32_t& v) { return take(v); }
  bool u64(uint64_t& v) { return take(v); }
  bool skip(uint64_t n) {
    if (!has(n)) return false;
    at_ += size_t(n);
    return true;
  }
  const char* here() const { return bytes_.data() + at_; }

 private:
  template <class T>
  bool take(T& v) {
    if (!has(sizeof v)) return false;
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return true;
  }
  const std::string& bytes_;
  size_t at_ = 0;
};

// Bin ids of level l start at ((1 << 3l) - 1) / 7.
uint64_t first_bin_of_level(int level) { return ((uint64_t(1) << (3 * level)) - 1) / 7; }

// The pseudo-bin (mapped and unmapped counts, the unmapped records' chunk)
// takes the second id after the deepest level's last bin.
uint64_t pseudo_bin(int depth) { return first_bin_of_level(depth + 1) + 1; }

bool truncated(std::string& why, const char* what) {
  why = std::string("it ends inside ") + what + " (truncated or damaged)";
  return false;
}

bool parse_chunks(index_cursor& in, index_bin& bin, std::string& why) {
  int32_t n_chunk = 0;
  if (!in.i32(n_chunk)) return truncated(why, "a bin");
  if (n_chunk < 0) {
    why = "a bin has a negative chunk count";
    return false;
  }
  if (!in.has(uint64_t(n_chunk) * 16)) return truncated(why, "a bin's chunk list");
  bin.chunks.resize(size_t(n_chunk));
  for (index_chunk& chunk : bin.chunks) {
    in.u64(chunk.begin);
    in.u64(chunk.end);
  }
  return true;
}

bool parse_reference(index_cursor& in, const bam_index& index, index_reference& ref,
                     std::string& why) {
  const bool csi = index.format == index_format::csi;
  int32_t n_bin = 0;
  if (!in.i32(n_bin)) return truncated(why, "a reference");
  if (n_bin < 0) {
    why = "a reference has a negative bin count";
    return false;
  }
  // Each bin takes at least 8 bytes (12 in CSI), so a count beyond what is
  // left is damage, found before anything is allocated for it.
  if (!in.has(uint64_t(n_bin) * (csi ? 16 : 8))) return truncated(why, "a reference's bins");
  const uint64_t pseudo = pseudo_bin(index.depth);
  ref.bins.reserve(size_t(n_bin));
  for (int32_t b = 0; b < n_bin; ++b) {
    index_bin bin;
    if (!in.u32(bin.id)) return truncated(why, "a bin");
    if (csi && !in.u64(bin.loffset)) return truncated(why, "a bin");
    if (!parse_chunks(in, bin, why)) return false;
    // The pseudo-bin's second "chunk" holds record counts, not offsets.
    if (bin.id == pseudo) {
      if (bin.chunks.size() != 2) {
        why = "a reference's summary bin holds " + std::to_string(bin.chunks.size()) +
              " entries instead of 2";
        return false;
      }
      ref.summary = {true, bin.chunks[0].begin, bin.chunks[0].end, bin.chunks[1].begin,
                     bin.chunks[1].end};
      continue;
    }
    if (bin.id >= first_bin_of_level(index.depth + 1)) {
      why = "a bin id (" + std::to_string(bin.id) + ") is beyond the binning scheme";
      return false;
    }
    for (const index_chunk& chunk : bin.chunks)
      if (chunk.begin > chunk.end) {
        why = "a chunk ends before it begins";
        return false;
      }
    std::stable_sort(bin.chunks.begin(), bin.chunks.end(),
                     [](const index_chunk& a, const index_chunk& b) { return a.begin < b.begin; });
    bin.ends_sorted = std::is_sorted(
        bin.chunks.begin(), bin.chunks.end(),
        [](const index_chunk& a, const index_chunk& b) { return a.end < b.end; });
    ref.bins.push_back(std::move(bin));
  }
  std::stable_sort(ref.bins.begin(), ref.bins.end(),
                   [](const index_bin& a, const index_bin& b) { return a.id < b.id; });
  if (csi) return true;
  int32_t n_intv = 0;
  if (!in.i32(n_intv)) return truncated(why, "a linear index");
  if (n_intv < 0) {
    why = "a linear index has a negative length";
    return false;
  }
  if (!in.has(uint64_t(n_intv) * 8)) return truncated(why, "a linear index");
  ref.linear.resize(size_t(n_intv));
  for (uint64_t& offset : ref.linear) in.u64(offset);
  return true;
}

// Inflates a BGZF (multi-member gzip) file's bytes.
bool inflate_bgzf(const std::string& packed, std::string& out, std::string& why) {
  if (packed.size() > max_inflated_index_size) {
    why = "it is larger than any index needs";
    return false;
  }
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    why = "zlib could not be initialised";
    return false;
  }
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = uInt(packed.size());
  char buffer[1 << 16];
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    const int rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > max_inflated_index_size) {
      why = "it inflates to more than any index needs";
      return false;
    }
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      if (inflateReset(&z) != Z_OK) {
        why = "its compressed data is damaged";
        return false;
      }
      continue;
    }
    if (rc == Z_OK && z.avail_in > 0) continue;
    if (rc == Z_OK && z.avail_out == 0) continue;
    // Out of input inside a member, or data zlib refuses.
    why = z.avail_in == 0 ? "its compressed data ends early (truncated)"
                          : "its compressed data is damaged";
    return false;
  }
  return true;
}

// Adds the chunks of `ref`'s bins that meet [begin, end), cut to
// [min_offset, max_offset), each knowing `region` as the region it serves.
void add_region_chunks(const bam_index& index, const index_reference& ref, int64_t begin,
                       int64_t end, uint64_t min_offset, uint64_t max_offset,
                       const reference_interval& region, std::vector<virtual_range>& out) {
  for (int level = 0; level <= index.depth; ++level) {
    const int shift = index.min_shift + 3 * (index.depth - level);
    const uint64_t first = first_bin_of_level(level);
    const uint64_t lo = first + (uint64_t(begin) >> shift);
    const uint64_t hi = first + (uint64_t(end - 1) >> shift);
    auto it = std::lower_bound(ref.bins.begin(), ref.bins.end(), lo,
                               [](const index_bin& b, uint64_t id) { return b.id < id; });
    for (; it != ref.bins.end() && it->id <= hi; ++it) {
      // High-level bins list thousands of chunks all over their reference,
      // and a small region meets only a few of them.
      const std::vector<index_chunk>& chunks = it->chunks;
      auto chunk = chunks.begin();
      if (it->ends_sorted)
        chunk = std::partition_point(chunks.begin(), chunks.end(),
                                     [&](const index_chunk& c) { return c.end <= min_offset; });
      for (; chunk != chunks.end() && chunk->begin < max_offset; ++chunk) {
        const virtual_range cut{std::max(chunk->begin, min_offset),
                                std::min(chunk->end, max_offset), region.ref, region.end};
        if (cut.begin < cut.end) out.push_back(cut);
      }
    }
  }
}

// An offset at or after which no record of a region ending at `end` can
// start. In a sorted file a record that starts at or after `end` is
// followed only by such records; the first chunk of any bin whose span
// begins at or after `end` starts with one. Higher-level bins hold long
// records from all over their span, so without this bound a small region
// would read every later chunk of them.
uint64_t highest_offset(const bam_index& index, const index_reference& ref, int64_t end) {
  uint64_t bound = UINT64_MAX;
  for (int level = 0; level <= index.depth; ++level) {
    const int shift = index.min_shift + 3 * (index.depth - level);
    const uint64_t first = first_bin_of_level(level);
    const uint64_t level_end = first_bin_of_level(level + 1);
    // The first bin of the level whose span begins at or after `end`.
    const uint64_t after = first + ((uint64_t(end) + (uint64_t(1) << shift) - 1) >> shift);
    auto it = std::lower_bound(ref.bins.begin(), ref.bins.end(), after,
                               [](const index_bin& b, uint64_t id) { return b.id < id; });
    if (it == ref.bins.end() || it->id >= level_end) continue;
    if (!it->chunks.empty()) bound = std::min(bound, it->chunks.front().begin);  // sorted
  }
  return bound;
}

// The lowest virtual offset at which a record overlapping a region that
// starts at `begin` can start.
uint64_t lowest_offset(const bam_index& index, const index_reference& ref, int64_t begin) {
  if (index.format == index_format::bai) {
    if (ref.linear.empty()) return 0;
    const size_t window = size_t(uint64_t(begin) >> index.min_shift);
    return ref.linear[std::min(window, ref.linear.size() - 1)];
  }
  // CSI: the loffset of the deepest bin present that holds `begin`; every
  // record overlapping a region that starts there comes at or after the
  // first record overlapping that bin.
  uint64_t bin = first_bin_of_level(index.depth) + (uint64_t(begin) >> index.min_shift);
  for (;;) {
    auto it = std::lower_bound(ref.bins.begin(), ref.bins.end(), bin,
                               [](const index_bin& b, uint64_t id) { return b.id < id; });
    if (it != ref.bins.end() && it->id == bin) return it->loffset;
    if (bin == 0) return 0;
    bin = (bin - 1) >> 3;
  }
}

// Sorts `ranges` and appends them to `out` with those that share or touch
// a BGZF block joined: that block is inflated once, and the records between
// two joined ranges are dropped by the overlap test like any other.
void append_merged(std::vector<virtual_range>& ranges, std::vector<virtual_range>& out) {
  auto before = [](const virtual_range& a, const virtual_range& b) {
    return a.begin < b.begin || (a.begin == b.begin && a.end < b.end);
  };
  if (!std::is_sorted(ranges.begin(), ranges.end(), before))
    std::sort(ranges.begin(), ranges.end(), before);
  const size_t first = out.size();
  for (const virtual_range& r : ranges) {
    if (r.begin >= r.end) continue;
    if (out.size() > first && r.begin_block() <= out.back().end_block()) {
      out.back().end = std::max(out.back().end, r.end);
      out.back().take_last_region_of(r);
    } else {
      out.push_back(r);
    }
  }
}

// Finding the ranges of a few thousand regions takes a millisecond or two:
// a team is worth its start only for many more.
constexpr size_t regions_per_thread = 10000;

// Joins `ranges` into `merged` (sorted and joined): the ranges of `merged`
// they can meet are a suffix, those whose last block is at or after the
// first block of `ranges`, since the ends of disjoint ranges rise. False,
// with nothing changed, when that suffix is long (the ranges come far out
// of order).
bool merge_at_end(std::vector<virtual_range>& ranges, std::vector<virtual_range>& merged) {
  constexpr size_t longest_suffix = 64;
  if (ranges.empty()) return true;
  uint64_t first_block = ranges.front().begin_block();
  for (const virtual_range& r : ranges) first_block = std::min(first_block, r.begin_block());
  const auto suffix = std::partition_point(
      merged.begin(), merged.end(),
      [&](const virtual_range& r) { return r.end_block() < first_block; });
  if (size_t(merged.end() - suffix) > longest_suffix) return false;
  ranges.insert(ranges.end(), suffix, merged.end());
  merged.erase(suffix, merged.end());
  append_merged(ranges, merged);
  return true;
}

}  // namespace

bool parse_bam_index(const std::string& bytes, bam_index& out, std::string& why) {
  out = bam_index{};
  index_cursor in(bytes);
  if (!in.has(4)) return truncated(why, "its magic number");
  if (std::memcmp(in.here(), "BAI\1", 4) == 0) {
    out.format = index_format::bai;
  } else if (std::memcmp(in.here(), "CSI\1", 4) == 0) {
    out.format = index_format::csi;
  } else {
    why = "it is not a BAI or CSI index (wrong magic number)";
    return false;
  }
  in.skip(4);
  if (out.format == index_format::csi) {
    int32_t min_shift = 0, depth = 0, l_aux = 0;
    if (!in.i32(min_shift) || !in.i32(depth) || !in.i32(l_aux))
      return truncated(why, "its header");
    // Bin ids are 32-bit, which bounds the depth; positions are 63-bit.
    if (min_shift < 1 || depth < 0 || depth > 9 || min_shift + 3 * depth > 62) {
      why = "its min_shift (" + std::to_string(min_shift) + ") and depth (" +
            std::to_string(depth) + ") are not a binning scheme";
      return false;
    }
    if (l_aux < 0 || !in.skip(uint64_t(l_aux))) return truncated(why, "its header");
    out.min_shift = min_shift;
    out.depth = depth;
  }
  int32_t n_ref = 0;
  if (!in.i32(n_ref)) return truncated(why, "its header");
  if (n_ref < 0) {
    why = "it has a negative reference count";
    return false;
  }
  if (!in.has(uint64_t(n_ref) * 4)) return truncated(why, "its reference list");
  out.references.resize(size_t(n_ref));
  for (index_reference& ref : out.references)
    if (!parse_reference(in, out, ref, why)) return false;
  // What may follow is the count of unplaced unmapped records, or nothing.
  if (in.left() != 0 && in.left() != 8) {
    why = "it has " + std::to_string(in.left()) + " bytes after its last reference (damaged)";
    return false;
  }
  return true;
}

bool read_bam_index(const std::string& path, bam_index& out, std::string& why) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    why = "it cannot be opened";
    return false;
  }
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    why = "it cannot be read";
    return false;
  }
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0x1f && uint8_t(bytes[1]) == 0x8b) {
    std::string inflated;
    if (!inflate_bgzf(bytes, inflated, why)) return false;
    bytes.swap(inflated);
  }
  return parse_bam_index(bytes, out, why);
}

std::vector<virtual_range> ranges_for_regions(const bam_index& index,
                                              const std::vector<reference_interval>& regions,
                                              unsigned threads) {
  // The regions in file order, so that each one's ranges land at or near
  // the end of what the regions before it gave (their lower bounds rise
  // with the region's start): joining them in as they come costs little,
  // where one sort of all of them at the end cost most of the time for
  // 100,000 regions. Joining is the same in any grouping: the ranges that
  // end up joined are those linked by shared or touching blocks, so the
  // references can be done apart, side by side, and joined after.
  std::vector<reference_interval> sorted;
  sorted.reserve(regions.size());
  for (const reference_interval& region : regions)
    if (region.ref >= 0 && size_t(region.ref) < index.references.size())
      sorted.push_back(region);
  std::sort(sorted.begin(), sorted.end(),
            [](const reference_interval& a, const reference_interval& b) {
              return a.ref < b.ref || (a.ref == b.ref && a.begin < b.begin);
            });
  std::vector<size_t> reference_starts;
  for (size_t i = 0; i < sorted.size(); ++i)
    if (i == 0 || sorted[i].ref != sorted[i - 1].ref) reference_starts.push_back(i);
  reference_starts.push_back(sorted.size());
  const long groups = long(reference_starts.size()) - 1;
  std::vector<std::vector<virtual_range>> merged(size_t(std::max(groups, 0L)));
  std::vector<std::vector<virtual_range>> unplaced(merged.size());
  const int team = int(std::min<size_t>(std::max(threads, 1u),
                                        std::max<size_t>(1, sorted.size() / regions_per_thread)));
#pragma omp parallel for num_threads(team) schedule(dynamic, 1)
  for (long g = 0; g < groups; ++g) {
    std::vector<virtual_range> of_region;
    const int64_t limit = index.max_position();
    for (size_t i = reference_starts[size_t(g)]; i < reference_starts[size_t(g) + 1]; ++i) {
      const reference_interval& region = sorted[i];
      const int64_t begin = std::max<int64_t>(region.begin, 0);
      const int64_t end = std::min(region.end, limit);
      if (begin >= end) continue;
      const index_reference& ref = index.references[size_t(region.ref)];
      of_region.clear();
      add_region_chunks(index, ref, begin, end, lowest_offset(index, ref, begin),
                        highest_offset(index, ref, end), region, of_region);
      if (!merge_at_end(of_region, merged[size_t(g)]))
        unplaced[size_t(g)].insert(unplaced[size_t(g)].end(), of_region.begin(), of_region.end());
    }
  }
  std::vector<virtual_range> all, left;
  for (size_t g = 0; g < merged.size(); ++g) {
    if (!merge_at_end(merged[g], all)) left.insert(left.end(), merged[g].begin(), merged[g].end());
    left.insert(left.end(), unplaced[g].begin(), unplaced[g].end());
  }
  if (left.empty()) return all;
  // An index whose offsets do not rise with positions: one sort of all.
  left.insert(left.end(), all.begin(), all.end());
  all.clear();
  append_merged(left, all);
  return all;
}

uint64_t compressed_bytes_of(const std::vector<virtual_range>& ranges, uint64_t block_size) {
  uint64_t total = 0;
  for (const virtual_range& r : ranges) total += r.end_block() - r.begin_block() + block_size;
  return total;
}

uint64_t typical_block_size(const std::string& bam_path, const std::vector<virtual_range>& ranges,
                            size_t samples) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(bam_path.c_str(), "rb"), std::fclose);
  if (!file || ranges.empty() || samples == 0) return max_bgzf_block_size;
  uint64_t total = 0, seen = 0;
  const size_t step = std::max<size_t>(1, ranges.size() / samples);
  for (size_t i = 0; i < ranges.size() && seen < samples; i += step) {
    unsigned char head[18];
    if (fseeko(file.get(), off_t(ranges[i].begin_block()), SEEK_SET) != 0 ||
        std::fread(head, 1, sizeof head, file.get()) != sizeof head)
      continue;
    // BSIZE, the block's size minus 1, follows the "BC" subfield's header.
    if (head[0] != 0x1f || head[1] != 0x8b || head[12] != 'B' || head[13] != 'C') continue;
    total += uint64_t(load_u16(head + 16)) + 1;
    ++seen;
  }
  return seen ? total / seen : max_bgzf_block_size;
}

bool ranges_inside_file(uint64_t file_size, const std::vector<virtual_range>& ranges,
                        std::string& why) {
  for (const virtual_range& r : ranges) {
    const bool end_inside = r.end_block() < file_size ||
                            (r.end_block() == file_size && r.end_within() == 0);
    if (r.begin_block() < file_size && end_inside) continue;
    why = "it points beyond the end of the BAM file (offset " +
          std::to_string(std::max(r.begin_block(), r.end_block())) + " of a " +
          std::to_string(file_size) + "-byte file)";
    return false;
  }
  return true;
}

bool check_ranges_against_file(const std::string& bam_path, uint64_t file_size,
                               const std::vector<virtual_range>& ranges, std::string& why,
                               const remote_settings& remote) {
  if (!ranges_inside_file(file_size, ranges, why)) return false;
  const std::unique_ptr<byte_reader> file = open_file_bytes(bam_path, remote);
  if (!file) {
    why = "the BAM file cannot be opened to check it";
    return false;
  }
  // Each check of a remote file is a request of its own: a sample of the
  // ranges is checked there (a block found damaged later still fails the
  // read that meets it).
  const size_t step = is_remote_location(bam_path) ? std::max<size_t>(1, ranges.size() / 16) : 1;
  for (size_t i = 0; i < ranges.size(); i += step) {
    const virtual_range& r = ranges[i];
    // A BGZF block starts with the gzip magic, the FEXTRA flag and an extra
    // field that holds the "BC" subfield. One pread a range: thousands of
    // regions give thousands of ranges, and a buffered stream would read a
    // whole buffer at each.
    unsigned char head[18];
    const bool read = file->read_at(reinterpret_cast<char*>(head), r.begin_block(), sizeof head);
    const bool bgzf = read && head[0] == 0x1f && head[1] == 0x8b && head[2] == 8 &&
                      (head[3] & 4) != 0 && head[12] == 'B' && head[13] == 'C';
    if (!bgzf) {
      why = "it points into the middle of a BGZF block (offset " +
            std::to_string(r.begin_block()) + " is not where a block starts)";
      return false;
    }
  }
  return true;
}
