// Helpers for the bigWig writer tests: writing a file in the fixed call
// sequence, capturing the writer's messages, and an independent decoder of
// the bytes on disk (header, chromosome tree, R-trees, blocks, zoom records).
#pragma once
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bigwig/bigwig.h"
#include "bigwig/bigwig_writer.h"

namespace bwtest {

// ---- files and messages ---------------------------------------------------

inline std::string temp_path(const std::string& name) {
  const char* dir = std::getenv("TMPDIR");
  // The process id keeps test processes that run at once apart; within one process, equal names
  // give the same path.
  return std::string(dir ? dir : "/tmp") + "/nivostra_bw_" + std::to_string(getpid()) + "_" +
         name;
}

// Only holds a path: the file comes into being when a test opens it. The destructor removes it
// also when a failed ASSERT leaves the test early.
struct temp_file {
  std::string path;
  explicit temp_file(const std::string& name) : path(temp_path(name)) {}
  ~temp_file() { std::remove(path.c_str()); }
};

inline std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// ---- writing --------------------------------------------------------------

struct chromosomes {
  std::vector<std::string> names;
  std::vector<uint32_t> lengths;
  // The pointers borrow from `names`, so they hold only while that vector and its strings stay
  // unchanged.
  std::vector<const char*> pointers() const {
    std::vector<const char*> p;
    for (const std::string& n : names) p.push_back(n.c_str());
    return p;
  }
};

// Intervals of one chromosome, as the export hands them over.
struct track {
  std::string chrom;
  std::vector<uint32_t> starts, ends;
  std::vector<float> values;
  void add(uint32_t s, uint32_t e, float v) {
    starts.push_back(s);
    ends.push_back(e);
    values.push_back(v);
  }
};

// The zoom levels are built from runs; these hold the runs of the intervals
// a test added through add_track (gaps between them of value 0).
struct recorded_runs {
  std::vector<std::string> names;
  std::vector<std::vector<float>> values;
  std::vector<std::vector<int32_t>> lengths;
  // Per chromosome, the position up to which its runs reach so far; the next gap is measured from
  // here.
  std::vector<uint32_t> ends;
  std::vector<const float*> value_table;
  std::vector<const int32_t*> length_table;
  std::vector<int32_t> counts;

  // Turns intervals into runs that cover the chromosome from base 0 without holes. Intervals 10-20
  // of value 1 and 20-25 of value 3 become values 0, 1, 3 with lengths 10, 10, 5. They must come
  // sorted and without overlap, or the lengths no longer add up to positions. An unknown
  // chromosome is skipped.
  void add(const track& t) {
    size_t c = 0;
    while (c < names.size() && names[c] != t.chrom) ++c;
    if (c == names.size()) return;
    for (size_t i = 0; i < t.starts.size(); ++i) {
      if (t.starts[i] > ends[c]) {
        values[c].push_back(0);
        // Run lengths are signed 32-bit, so a gap or an interval must stay below 2^31 bases.
        lengths[c].push_back(int32_t(t.starts[i] - ends[c]));
      }
      values[c].push_back(t.values[i]);
      lengths[c].push_back(int32_t(t.ends[i] - t.starts[i]));
      ends[c] = t.ends[i];
    }
  }
  // The result points into this object's tables and vectors: it must not be used after another
  // add(), another runs() or the end of the object. Only the real-valued table is set, not the
  // whole-number one.
  zoom_runs runs() {
    value_table.clear();
    length_table.clear();
    counts.clear();
    for (size_t c = 0; c < names.size(); ++c) {
      value_table.push_back(values[c].data());
      length_table.push_back(lengths[c].data());
      counts.push_back(int32_t(values[c].size()));
    }
    zoom_runs r;
    r.real_values = value_table.data();
    r.lengths = length_table.data();
    r.counts = counts.data();
    return r;
  }
};

// Keyed by handle address, with an entry from open_writer until finish_writer or abandon_writer.
// There is no lock, so helpers that use it belong on one thread.
inline std::map<const bigwig_file*, recorded_runs>& runs_of_handles() {
  static std::map<const bigwig_file*, recorded_runs> runs;
  return runs;
}

// Mode "w+b" empties an existing file, so one path can serve several cases in turn, and it lets
// the stream be read as well as written.
inline FILE* open_stream(const std::string& path) { return std::fopen(path.c_str(), "w+b"); }

// A handle on a new file at `path`, header written; fails the test on any
// non-zero status.
inline bigwig_file* open_writer(const std::string& path, const chromosomes& c,
                                uint32_t zoom_levels, const writer_settings& settings = {}) {
  bigwig_file* fp = bwOpenStream(open_stream(path), settings);
  EXPECT_NE(fp, nullptr);
  if (!fp) return NULL;
  EXPECT_EQ(bwCreateHdr(fp, zoom_levels), 0);
  std::vector<const char*> names = c.pointers();
  fp->cl = bwCreateChromList(names.data(), c.lengths.data(), static_cast<int64_t>(names.size()));
  EXPECT_NE(fp->cl, nullptr);
  EXPECT_EQ(bwWriteHdr(fp), 0);
  recorded_runs& r = runs_of_handles()[fp];
  // Addresses can be reused, so whatever an earlier handle left under this key is cleared first.
  r = recorded_runs();
  r.names = c.names;
  // One slot per chromosome in list order, so a chromosome that gets no track still hands over a
  // run count of 0.
  r.values.resize(c.names.size());
  r.lengths.resize(c.names.size());
  r.ends.assign(c.names.size(), 0);
  return fp;
}

// Finishes with the zoom levels of the intervals added through add_track
// (or of `runs`, when given) and closes the handle.
inline void finish_writer(bigwig_file* fp, const zoom_runs* runs = nullptr) {
  // The reference and the tables behind fp->runs live in the map entry, which is why the entry is
  // erased only after bwFinalize and bwClose.
  recorded_runs& recorded = runs_of_handles()[fp];
  fp->runs = runs ? *runs : recorded.runs();
  EXPECT_EQ(bwFinalize(fp), 0);
  fp->is_write = 0;
  EXPECT_EQ(bwClose(fp), 0);
  runs_of_handles().erase(fp);
}

// Closes a handle without finishing its file.
inline void abandon_writer(bigwig_file* fp) {
  fp->is_write = 0;
  bwClose(fp);
  runs_of_handles().erase(fp);
}

// The first batch names the chromosome and later ones append to it: 12000 intervals with a batch
// of 5000 make calls of 5000, 5000 and 2000. `batch` must not be 0, or the loop would not advance.
// An empty track makes no writer call.
inline void add_track(bigwig_file* fp, const track& t, uint32_t batch = 1u << 20) {
  bool first = true;
  for (size_t at = 0; at < t.starts.size(); at += batch) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(batch, t.starts.size() - at));
    std::vector<const char*> names(n, t.chrom.c_str());
    int status = first ? bwAddIntervals(fp, names.data(), &t.starts[at], &t.ends[at],
                                        &t.values[at], n)
                       : bwAppendIntervals(fp, &t.starts[at], &t.ends[at], &t.values[at], n);
    ASSERT_EQ(status, 0);
    first = false;
  }
  // Reached only when each batch was accepted, since a failed ASSERT returns before the runs are
  // recorded.
  runs_of_handles()[fp].add(t);
}

// ---- decoding -------------------------------------------------------------

struct bytes_view {
  std::vector<uint8_t> b;
  template <typename T>
  T at(uint64_t offset) const {
    T v;
    // A bad offset fails the test but yields zero, so a count read there ends the caller's loop
    // instead of reading stray memory.
    if (offset + sizeof(T) > b.size()) {
      ADD_FAILURE() << "read beyond the file at " << offset;
      return T();
    }
    // memcpy allows offsets that are not aligned for T. Bytes are taken in the host's order, so on
    // a host of the other order the magic number checks fail.
    std::memcpy(&v, b.data() + offset, sizeof(T));
    return v;
  }
  uint16_t u16(uint64_t o) const { return at<uint16_t>(o); }
  uint32_t u32(uint64_t o) const { return at<uint32_t>(o); }
  uint64_t u64(uint64_t o) const { return at<uint64_t>(o); }
  float f32(uint64_t o) const { return at<float>(o); }
  double f64(uint64_t o) const { return at<double>(o); }
};

inline bytes_view load(const std::string& path) { return bytes_view{read_bytes(path)}; }

// The range runs from (tid_start, start) to (tid_end, end), so `end` belongs to tid_end. `offset`
// is a file position and `size` the compressed length.
struct block_entry {
  uint32_t tid_start, start, tid_end, end;
  uint64_t offset, size;
};

struct rtree_shape {
  uint64_t n_items = 0;
  uint32_t items_per_slot = 0;
  uint64_t end_field = 0;
  // In the order first tid, first start, last tid, last end.
  uint32_t bounds[4] = {0, 0, 0, 0};
  bool root_is_leaf = false;
  std::vector<uint32_t> root_child_leaf_counts;  // leaves under each root child
  std::vector<block_entry> blocks;               // all leaf items, in tree order
};

// Goes depth first, which keeps the blocks in tree order. Each node carries its own leaf flag, so
// branches may differ in depth.
inline void walk_rtree_node(const bytes_view& f, uint64_t offset, rtree_shape& out,
                            uint32_t* leaves_seen) {
  uint8_t is_leaf = f.at<uint8_t>(offset);
  uint16_t count = f.u16(offset + 2);
  for (uint32_t i = 0; i < count; ++i) {
    if (is_leaf) {
      // A leaf item takes 32 bytes: four 32-bit bounds, then the block's offset and size.
      uint64_t item = offset + 4 + 32ull * i;
      out.blocks.push_back({f.u32(item), f.u32(item + 4), f.u32(item + 8), f.u32(item + 12),
                            f.u64(item + 16), f.u64(item + 24)});
    } else {
      // An inner item takes 24 bytes with the child's offset after its 16 bytes of bounds; for i =
      // 1 that offset is at byte 4 + 24 + 16 = 44 of the node.
      uint64_t item = offset + 4 + 24ull * i;
      walk_rtree_node(f, f.u64(item + 16), out, leaves_seen);
    }
  }
  if (is_leaf && leaves_seen) ++*leaves_seen;
}

inline rtree_shape read_rtree(const bytes_view& f, uint64_t offset) {
  rtree_shape s;
  EXPECT_EQ(f.u32(offset), 0x2468ACE0u);
  EXPECT_EQ(f.u32(offset + 4), 64u);
  s.n_items = f.u64(offset + 8);
  for (int k = 0; k < 4; ++k) s.bounds[k] = f.u32(offset + 16 + 4 * k);
  s.end_field = f.u64(offset + 32);
  s.items_per_slot = f.u32(offset + 40);
  // The root node follows the 48-byte tree header directly.
  uint64_t root = offset + 48;
  s.root_is_leaf = f.at<uint8_t>(root) == 1;
  if (s.root_is_leaf) {
    walk_rtree_node(f, root, s, nullptr);
  } else {
    uint16_t count = f.u16(root + 2);
    for (uint32_t i = 0; i < count; ++i) {
      // The root's children are walked from here, not through the root itself, so that each gets a
      // leaf count of its own. With 65 blocks in nodes of 64 the counts are 1 and 1.
      uint32_t leaves = 0;
      walk_rtree_node(f, f.u64(root + 4 + 24ull * i + 16), s, &leaves);
      s.root_child_leaf_counts.push_back(leaves);
    }
  }
  return s;
}

inline std::vector<uint8_t> inflate(const bytes_view& f, const block_entry& b) {
  // Also a limit the test enforces: a block that unpacks to more than 32768 bytes makes uncompress
  // fail. A zoom buffer of 1023 records of 32 bytes needs 32736.
  std::vector<uint8_t> out(32768);
  // Goes in as the room available and comes back as the number of bytes written.
  uLongf length = out.size();
  EXPECT_LE(b.offset + b.size, f.b.size());
  EXPECT_EQ(uncompress(out.data(), &length, f.b.data() + b.offset, b.size), Z_OK);
  out.resize(length);
  return out;
}

struct section {
  uint32_t tid, start, end, step, span;
  uint8_t type;
  uint16_t count;
  std::vector<uint32_t> starts, ends;
  std::vector<float> values;
};

// Items start after a 24-byte header, and `type` sets their size: 12 bytes for type 1, 8 for type
// 2, otherwise 4. The initializer is positional and must follow the field order of `section`.
inline section decode_section(const std::vector<uint8_t>& s) {
  bytes_view v{s};
  section out{v.u32(0), v.u32(4), v.u32(8), v.u32(12), v.u32(16), v.at<uint8_t>(20), v.u16(22),
              {}, {}, {}};
  for (uint32_t k = 0; k < out.count; ++k) {
    if (out.type == 1) {
      out.starts.push_back(v.u32(24 + 12 * k));
      out.ends.push_back(v.u32(28 + 12 * k));
      out.values.push_back(v.f32(32 + 12 * k));
    } else if (out.type == 2) {
      out.starts.push_back(v.u32(24 + 8 * k));
      out.ends.push_back(out.starts.back() + out.span);
      out.values.push_back(v.f32(28 + 8 * k));
    } else {
      // Fixed step stores values only, so positions are computed: with start 100, step 20 and span
      // 10, item k = 2 covers 140-150.
      out.starts.push_back(out.start + k * out.step);
      out.ends.push_back(out.starts.back() + out.span);
      out.values.push_back(v.f32(24 + 4 * k));
    }
  }
  return out;
}

struct file_header {
  uint16_t version, zoom_levels;
  uint64_t chrom_tree, full_data, full_index, summary;
  uint32_t buffer_size;
};

inline file_header read_header(const bytes_view& f) {
  EXPECT_EQ(f.u32(0), 0x888FFC26u);
  // Positional too: the offsets must stay in the order of file_header's fields. Bytes 32 to 43 are
  // not read.
  return {f.u16(4), f.u16(6), f.u64(8), f.u64(16), f.u64(24), f.u64(44), f.u32(52)};
}

inline std::vector<section> data_sections(const bytes_view& f) {
  file_header h = read_header(f);
  std::vector<section> out;
  // An index offset of 0 is taken as a file without data, so no tree is looked for at the file's
  // start.
  if (h.full_index == 0) return out;
  for (const block_entry& b : read_rtree(f, h.full_index).blocks) {
    out.push_back(decode_section(inflate(f, b)));
  }
  return out;
}

// Filled by copying 32 raw bytes, so the order and width of these eight fields must match the disk
// layout. `valid` counts the covered bases, which can be fewer than end - start.
struct zoom_record {
  uint32_t tid, start, end, valid;
  float min, max, sum, sum_squared;
};

struct zoom_level {
  uint32_t reduction;
  uint32_t n_blocks;
  std::vector<zoom_record> records;
};

inline std::vector<zoom_level> zoom_levels(const bytes_view& f) {
  file_header h = read_header(f);
  std::vector<zoom_level> out;
  for (uint32_t k = 0; k < h.zoom_levels; ++k) {
    // Level slots of 24 bytes start at byte 64, so level 2 is at 112. Each holds the reduction,
    // then at +8 the offset of the level's data and at +16 that of its index.
    uint64_t slot = 64 + 24ull * k;
    // The level's data opens with its 32-bit block count, which is checked below against the item
    // count of the tree.
    zoom_level level{f.u32(slot), f.u32(f.u64(slot + 8)), {}};
    rtree_shape tree = read_rtree(f, f.u64(slot + 16));
    EXPECT_EQ(tree.items_per_slot, 1024u);
    EXPECT_EQ(tree.n_items, level.n_blocks);
    for (const block_entry& b : tree.blocks) {
      std::vector<uint8_t> raw = inflate(f, b);
      // Takes whole records only; a tail shorter than 32 bytes is passed over.
      for (size_t at = 0; at + 32 <= raw.size(); at += 32) {
        zoom_record r;
        std::memcpy(&r, raw.data() + at, 32);
        level.records.push_back(r);
      }
    }
    out.push_back(level);
  }
  return out;
}

}  // namespace bwtest
