// Shape and contents of the data R-tree for block counts around the node
// size of 64.
#include "bigwig_test_support.h"

namespace {

using namespace bwtest;

// One fixed-step call per block: each call starts a new section.
void write_blocks(const std::string& path, uint32_t n_blocks) {
  bigwig_file* fp = open_writer(path, {{"a", "b"}, {100000000, 100000000}}, 0);
  ASSERT_NE(fp, nullptr);
  float v[] = {1, 2, 3};
  for (uint32_t i = 0; i < n_blocks; ++i) {
    const char* chrom = i < n_blocks / 2 ? "a" : "b";
    ASSERT_EQ(bwAddIntervalSpanSteps(fp, chrom, 100 * i, 10, 20, v, 3), 0);
  }
  finish_writer(fp);
}

TEST(BigwigRtree, ShapeByBlockCount) {
  struct tree_case {
    uint32_t blocks;
    bool root_is_leaf;
    std::vector<uint32_t> leaves_per_root_child;  // empty for a leaf root
  };
  std::vector<uint32_t> shape_4097(64, 1);
  shape_4097[0] = 2;
  std::vector<tree_case> cases = {
      {1, true, {}}, {64, true, {}}, {65, false, {1, 1}}, {4097, false, shape_4097}};
  for (const tree_case& c : cases) {
    SCOPED_TRACE(c.blocks);
    temp_file out("rtree.bw");
    write_blocks(out.path, c.blocks);
    bytes_view f = load(out.path);
    file_header h = read_header(f);
    rtree_shape tree = read_rtree(f, h.full_index);
    EXPECT_EQ(tree.n_items, c.blocks);
    EXPECT_EQ(tree.items_per_slot, 1u);
    EXPECT_EQ(tree.root_is_leaf, c.root_is_leaf);
    EXPECT_EQ(tree.root_child_leaf_counts, c.leaves_per_root_child);
    // The size field counts the nodes as written, except that a leaf root
    // counts 24 bytes per item.
    uint64_t tree_bytes = f.b.size() - 4 - (h.full_index + 48);
    EXPECT_EQ(tree.end_field, c.root_is_leaf ? 4 + 24 * c.blocks : tree_bytes);

    // Every block once, in file order, each right after the previous one.
    ASSERT_EQ(tree.blocks.size(), c.blocks);
    uint64_t expected_offset = h.full_data + 8;
    for (uint32_t i = 0; i < c.blocks; ++i) {
      const block_entry& b = tree.blocks[i];
      EXPECT_EQ(b.offset, expected_offset);
      expected_offset += b.size;
      uint32_t tid = i < c.blocks / 2 ? 0 : 1;
      EXPECT_EQ(b.tid_start, tid);
      EXPECT_EQ(b.tid_end, tid);
      EXPECT_EQ(b.start, 100 * i);
      EXPECT_EQ(b.end, 100 * i + 60);
      section s = decode_section(inflate(f, b));
      EXPECT_EQ(s.start, 100 * i);
    }
    EXPECT_EQ(expected_offset, h.full_index) << "the index follows the last block";
    const block_entry& first = tree.blocks.front();
    const block_entry& last = tree.blocks.back();
    EXPECT_EQ(tree.bounds[0], first.tid_start);
    EXPECT_EQ(tree.bounds[1], first.start);
    EXPECT_EQ(tree.bounds[2], last.tid_end);
    EXPECT_EQ(tree.bounds[3], last.end);
  }
}

}  // namespace
