// Header, placeholders and the chromosome B+ tree of written files.
#include <algorithm>
#include <cfloat>
#include <map>
#include <string>

#include "bigwig_test_support.h"

namespace {

using namespace bwtest;

// Parses the header and chromosome tree from the raw bytes of written files and compares them with
// the names and lengths given to the writer. read_chrom_tree walks the tree into a chrom_tree,
// checking the magic, node types and offsets on the way. The tests then examine its leaves, root
// keys and padding, and find_by_descent repeats a reader's lookup on it. scrambled_chromosomes
// supplies long lists for the cases that need more than one leaf. The last test calls the header
// functions directly for their status codes.
struct tree_item {
  std::string key;  // with its zero padding
  uint32_t id, size;
};

// Without a root, root_count stays 0 and root_keys empty. Items of all leaves share one vector, so
// leaf l starts at items[l * block_size] as long as each leaf before it is full.
struct chrom_tree {
  uint32_t block_size, key_size, value_size;
  uint64_t n;
  bool has_root = false;
  uint16_t root_count = 0;
  std::vector<std::string> root_keys;     // all block_size slots
  std::vector<uint16_t> leaf_counts;
  std::vector<tree_item> items;           // used items of every leaf, in order
  std::vector<bool> leaf_padding_zero;    // unused slots all zero bytes
};

// Walks the 32-byte tree header, the root if there is one, then the leaves. Mismatches are
// recorded with EXPECT, so the walk goes on and still returns a tree.
chrom_tree read_chrom_tree(const bytes_view& f) {
  uint64_t at = read_header(f).chrom_tree;
  chrom_tree t;
  EXPECT_EQ(f.u32(at), 0x78CA8C91u);
  t.block_size = f.u32(at + 4);
  t.key_size = f.u32(at + 8);
  t.value_size = f.u32(at + 12);
  t.n = f.u64(at + 16);
  EXPECT_EQ(f.u64(at + 24), 0u);
  // Root and leaf slots have the same size: the key, then 8 bytes that hold a child offset in the
  // root, or id and length in a leaf. The 64-bit type carries over to the offset products below.
  uint64_t item = t.key_size + 8ull;
  uint64_t node = at + 32;
  // Division rounded up: 32768 names at 32767 per leaf give 65534 / 32767 = 2. An empty tree still
  // has one leaf.
  uint64_t leaves = t.n == 0 ? 1 : (t.n + t.block_size - 1) / t.block_size;
  std::vector<uint64_t> leaf_offsets;
  if (f.at<uint8_t>(node) == 0) {
    t.has_root = true;
    t.root_count = f.u16(node + 2);
    // Keys of unused slots are kept too, so that a test can check that they are zero; child
    // offsets are taken from used slots only.
    for (uint32_t i = 0; i < t.block_size; ++i) {
      uint64_t slot = node + 4 + i * item;
      t.root_keys.emplace_back(reinterpret_cast<const char*>(&f.b[slot]), t.key_size);
      if (i < t.root_count) leaf_offsets.push_back(f.u64(slot + t.key_size));
    }
    // A node takes up all block_size slots however few are used, so this step lands on the first
    // leaf.
    node += 4 + t.block_size * item;
  }
  for (uint64_t l = 0; l < leaves; ++l, node += 4 + t.block_size * item) {
    // at() throws if the root lists fewer children than the item count calls for. The comparison
    // also proves that the leaves lie back to back in root order.
    if (t.has_root) EXPECT_EQ(leaf_offsets.at(l), node) << "leaf " << l;
    EXPECT_EQ(f.at<uint8_t>(node), 1);
    uint16_t count = f.u16(node + 2);
    t.leaf_counts.push_back(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint64_t slot = node + 4 + i * item;
      t.items.push_back({std::string(reinterpret_cast<const char*>(&f.b[slot]), t.key_size),
                         f.u32(slot + t.key_size), f.u32(slot + t.key_size + 4)});
    }
    // For a full leaf this range is empty and all_of yields true.
    const uint8_t* pad = &f.b[node + 4 + count * item];
    t.leaf_padding_zero.push_back(
        std::all_of(pad, pad + (t.block_size - count) * item, [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(node, read_header(f).full_data) << "the data section follows the tree";
  return t;
}

// The name must not be longer than key_size, or the unsigned subtraction wraps and the string
// constructor throws.
std::string padded(const std::string& name, uint32_t key_size) {
  return name + std::string(key_size - name.size(), '\0');
}

// The lookup of readers that descend by key: the last root key not above
// the name chooses the leaf, which is then searched for the exact key.
const tree_item* find_by_descent(const chrom_tree& t, const std::string& name) {
  std::string key = padded(name, t.key_size);
  size_t leaf = 0;
  if (t.has_root) {
    // Starting at 1 sends a name below the first root key to leaf 0, where the exact search finds
    // nothing. Stopping at the first larger key relies on ascending root keys.
    for (size_t i = 1; i < t.root_count; ++i) {
      if (key < t.root_keys[i]) break;
      leaf = i;
    }
  }
  size_t first = leaf * t.block_size;
  for (size_t i = first; i < first + t.leaf_counts[leaf]; ++i) {
    if (t.items[i].key == key) return &t.items[i];
  }
  return nullptr;
}

// Names whose list order is not their byte order.
chromosomes scrambled_chromosomes(size_t n) {
  chromosomes c;
  for (size_t i = 0; i < n; ++i) {
    // 7919 is prime and divides none of the sizes used here, so each number comes up once and the
    // names are distinct. With n = 40000, entry 5 is scaffold_39595 and entry 6 is
    // scaffold_7514_alt.
    size_t scrambled = (i * 7919) % n;
    c.names.push_back("scaffold_" + std::to_string(scrambled) + (i % 3 ? "" : "_alt"));
    c.lengths.push_back(1000 + static_cast<uint32_t>(i));
  }
  return c;
}

TEST(BigwigLayout, OneChromosomeHeaderAndTree) {
  temp_file out("one_chrom.bw");
  bigwig_file* fp = open_writer(out.path, {{"chrM"}, {16569}}, 10);
  ASSERT_NE(fp, nullptr);
  // Until the file is finished the buffer size is 0 and there is no trailing magic.
  ASSERT_EQ(std::fflush(fp->stream), 0);
  // load reads by path, so it would miss bytes still in the stream's buffer without the flush
  // above.
  bytes_view before = load(out.path);
  EXPECT_EQ(before.u32(52), 0u);
  EXPECT_EQ(before.b.size(), read_header(before).full_data + 8);
  track t{"chrM", {}, {}, {}};
  t.add(0, 100, 2.0f);
  add_track(fp, t);
  finish_writer(fp);

  bytes_view f = load(out.path);
  file_header h = read_header(f);
  EXPECT_EQ(h.version, 4);
  EXPECT_EQ(h.buffer_size, 32768u);
  // Ten zoom headers of 24 bytes follow the 64-byte header, which puts the summary at 304 and the
  // tree at 344.
  EXPECT_EQ(h.summary, 64u + 10 * 24);
  EXPECT_EQ(h.chrom_tree, h.summary + 40);
  EXPECT_EQ(f.u16(32), 0);
  EXPECT_EQ(f.u16(34), 0);
  EXPECT_EQ(f.u64(36), 0u);
  EXPECT_EQ(f.u64(56), 0u);
  EXPECT_EQ(f.u32(f.b.size() - 4), 0x888FFC26u);

  chrom_tree tree = read_chrom_tree(f);
  EXPECT_EQ(tree.block_size, 1u);
  EXPECT_EQ(tree.key_size, 4u);
  EXPECT_EQ(tree.value_size, 8u);
  EXPECT_FALSE(tree.has_root);
  ASSERT_EQ(tree.items.size(), 1u);
  EXPECT_EQ(tree.items[0].key, "chrM");
  EXPECT_EQ(tree.items[0].id, 0u);
  EXPECT_EQ(tree.items[0].size, 16569u);
}

TEST(BigwigLayout, KeysArePaddedToTheLongestName) {
  temp_file out("padding.bw");
  bigwig_file* fp = open_writer(out.path, {{"chr1", "chrUn_gl000220", "X"}, {10, 20, 30}}, 0);
  ASSERT_NE(fp, nullptr);
  finish_writer(fp);
  chrom_tree tree = read_chrom_tree(load(out.path));
  // The longest name has 14 characters and no terminator is stored, so "chr1" gets ten zero bytes
  // and "X" thirteen.
  EXPECT_EQ(tree.key_size, 14u);
  ASSERT_EQ(tree.items.size(), 3u);
  EXPECT_EQ(tree.items[0].key, padded("chr1", 14));
  EXPECT_EQ(tree.items[1].key, "chrUn_gl000220");
  EXPECT_EQ(tree.items[2].key, padded("X", 14));
  for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(tree.items[i].id, i);
}

TEST(BigwigLayout, ZoomRequestsFrom65536OnMeanTen) {
  temp_file out("zoom_request.bw");
  bigwig_file* fp = open_writer(out.path, {{"c"}, {5}}, 70000);
  ASSERT_NE(fp, nullptr);
  // 70000 does not fit the header's 16-bit level count.
  EXPECT_EQ(fp->hdr->n_levels, 10);
  finish_writer(fp);
  EXPECT_EQ(read_header(load(out.path)).summary, 64u + 10 * 24);
}

// Up to 32,767 chromosomes one leaf in list order; beyond, leaves of 32,767
// whose items are in byte order of their keys, so lookups by descent work.
TEST(BigwigLayout, ChromosomeTreeLeavesAndRoot) {
  struct tree_case {
    size_t n;
    size_t leaves;
    bool sorted;
  };
  // 32767 is the last count that fits one leaf; 32768 puts a single item in a second leaf, and
  // 70000 leaves 4466 items in the third.
  for (tree_case c : {tree_case{32767, 1, false}, tree_case{32768, 2, true},
                      tree_case{40000, 2, true}, tree_case{70000, 3, true}}) {
    SCOPED_TRACE(c.n);
    chromosomes chroms = scrambled_chromosomes(c.n);
    temp_file out("tree_" + std::to_string(c.n) + ".bw");
    bigwig_file* fp = open_writer(out.path, chroms, 0);
    ASSERT_NE(fp, nullptr);
    // Name lookups still give header indexes.
    EXPECT_EQ(bwGetTid(fp, chroms.names[c.n - 1].c_str()), c.n - 1);
    EXPECT_EQ(bwGetTid(fp, "no_such_scaffold"), UINT32_MAX);
    finish_writer(fp);

    chrom_tree tree = read_chrom_tree(load(out.path));
    EXPECT_EQ(tree.block_size, 32767u);
    EXPECT_EQ(tree.n, c.n);
    EXPECT_EQ(tree.leaf_counts.size(), c.leaves);
    EXPECT_EQ(tree.has_root, c.leaves > 1);
    EXPECT_TRUE(std::all_of(tree.leaf_padding_zero.begin(), tree.leaf_padding_zero.end(),
                            [](bool b) { return b; }));
    ASSERT_EQ(tree.items.size(), c.n);
    // With n items, ids below n and no id seen twice, each chromosome must occur exactly once.
    std::vector<bool> seen(c.n, false);
    for (size_t i = 0; i < c.n; ++i) {
      const tree_item& item = tree.items[i];
      ASSERT_LT(item.id, c.n);
      EXPECT_FALSE(seen[item.id]);
      seen[item.id] = true;
      // The name is looked up by id, so a sorted leaf has to carry the list index and not the
      // item's sorted position.
      EXPECT_EQ(item.key, padded(chroms.names[item.id], tree.key_size));
      EXPECT_EQ(item.size, chroms.lengths[item.id]);
      if (!c.sorted) EXPECT_EQ(item.id, i);
      if (c.sorted && i > 0) EXPECT_LT(tree.items[i - 1].key, item.key);
    }
    if (tree.has_root) {
      EXPECT_EQ(tree.root_count, c.leaves);
      for (size_t l = 0; l < tree.root_keys.size(); ++l) {
        if (l < c.leaves) {
          EXPECT_EQ(tree.root_keys[l], tree.items[l * 32767].key);
        } else {
          EXPECT_EQ(tree.root_keys[l], std::string(tree.key_size, '\0'));
        }
      }
    }
    // Neither step is a multiple of 3, so the sample includes names with and without "_alt".
    for (size_t i = 0; i < c.n; i += (c.n <= 32767 ? 997 : 13)) {
      const tree_item* found = find_by_descent(tree, chroms.names[i]);
      ASSERT_NE(found, nullptr) << chroms.names[i];
      EXPECT_EQ(found->id, i);
    }
  }
}

TEST(BigwigLayout, DuplicateNamesResolveToTheFirstEntry) {
  temp_file out("duplicates.bw");
  chromosomes c = scrambled_chromosomes(40000);
  // The list is long enough to be sorted for the tree; the lookup must still give 5 and not 39999.
  c.names[39999] = c.names[5];
  bigwig_file* fp = open_writer(out.path, c, 0);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(bwGetTid(fp, c.names[5].c_str()), 5u);
  finish_writer(fp);
}

TEST(BigwigLayout, HeaderStatusCodes) {
  temp_file out("codes.bw");
  bigwig_file* fp = bwOpenStream(open_stream(out.path), {});
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(bwWriteHdr(fp), 1) << "no header yet";
  ASSERT_EQ(bwCreateHdr(fp, 3), 0);
  // More chromosomes than two tree levels can hold: refused before any name is read.
  chrom_list too_many = {1073676290LL, nullptr, nullptr};
  // 32767 * 32767 is 1,073,676,289, so this count is one too many. The null arrays would crash a
  // call that read a name.
  fp->cl = &too_many;
  EXPECT_EQ(bwWriteHdr(fp), 7);
  EXPECT_EQ(fp->messages, (std::vector<std::string>{
                              "[writeChromList] Error: Currently only 1,073,676,289 contigs "
                              "are supported."}));
  // The list is a local of this test, so the handle must let go of it before bwClose.
  fp->cl = nullptr;
  fp->is_write = 0;
  EXPECT_EQ(bwCreateHdr(fp, 3), 1);
  EXPECT_EQ(bwWriteHdr(fp), 1);
  bwClose(fp);
}

}  // namespace
