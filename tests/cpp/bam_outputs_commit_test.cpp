// Putting a BAM file and its index in place: no index of the old file is
// left beside the new one, also when the index cannot be put in place.
#include "bam_output/bam_outputs_commit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "temp_folder.h"

namespace {

class BamOutputsCommitTest : public TempFolderTest {
 protected:
  static bool exists(const std::string& file) {
    struct stat st;
    return lstat(file.c_str(), &st) == 0;
  }
  static void write_through(const output_file& file, const std::string& text) {
    ASSERT_EQ(::write(file.fd(), text.data(), text.size()), ssize_t(text.size()));
  }
};

TEST_F(BamOutputsCommitTest, IndexPathsAreWhereReadersLook) {
  EXPECT_EQ(index_paths_of("/d/x.bam"),
            (std::vector<std::string>{"/d/x.bam.bai", "/d/x.bam.csi", "/d/x.bai"}));
  EXPECT_EQ(index_paths_of("/d/x.out"),
            (std::vector<std::string>{"/d/x.out.bai", "/d/x.out.csi"}));
}

TEST_F(BamOutputsCommitTest, OldIndexesGoOnceTheBamIsInPlace) {
  const std::string bam = path("x.bam");
  for (bool with_index : {false, true}) {
    for (const std::string& p : {bam, bam + ".bai", bam + ".csi", path("x.bai")}) put(p, "old");
    output_file bam_file, index_file;
    ASSERT_TRUE(bam_file.open(bam));
    ASSERT_TRUE(index_file.open(bam + ".csi"));
    write_through(bam_file, "new bam");
    write_through(index_file, "new csi");
    std::string error;
    bool in_place = false;
    EXPECT_TRUE(commit_bam_and_index(bam_file, with_index ? &index_file : nullptr, error,
                                     in_place))
        << error;
    EXPECT_TRUE(in_place);
    EXPECT_EQ(get(bam), "new bam");
    EXPECT_FALSE(exists(bam + ".bai"));
    EXPECT_FALSE(exists(path("x.bai")));
    EXPECT_EQ(exists(bam + ".csi"), with_index);
    if (with_index) EXPECT_EQ(get(bam + ".csi"), "new csi");
  }
}

// The faults: the index's temporary replaced while written (its commit then
// refuses to rename it), and an index that appears at its path while the
// call may not replace one.
TEST_F(BamOutputsCommitTest, AnIndexThatCannotBePutInPlaceLeavesNoOldOne) {
  const std::string bam = path("x.bam");
  for (bool replace : {true, false}) {
    for (const std::string& p : {bam + ".bai", bam + ".csi", path("x.bai")}) unlink(p.c_str());
    if (replace) {
      for (const std::string& p : {bam, bam + ".bai", bam + ".csi", path("x.bai")}) put(p, "old");
    } else {
      unlink(bam.c_str());
    }
    output_file bam_file, index_file;
    ASSERT_TRUE(bam_file.open(bam, replace));
    ASSERT_TRUE(index_file.open(bam + ".bai", replace));
    write_through(bam_file, "new bam");
    write_through(index_file, "new bai");
    if (replace) {
      unlink(index_file.write_path().c_str());
      put(index_file.write_path(), "someone else's");
    } else {
      put(bam + ".bai", "appeared");
    }
    std::string error;
    bool in_place = false;
    EXPECT_FALSE(commit_bam_and_index(bam_file, &index_file, error, in_place));
    EXPECT_TRUE(in_place);
    EXPECT_NE(error.find("the BAM file '" + bam + "' was written without its index"),
              std::string::npos)
        << error;
    EXPECT_EQ(get(bam), "new bam");
    EXPECT_FALSE(exists(bam + ".csi"));
    EXPECT_FALSE(exists(path("x.bai")));
    if (replace) {
      EXPECT_FALSE(exists(bam + ".bai"));
    } else {
      // not ours to remove, and the error says what it is
      EXPECT_EQ(get(bam + ".bai"), "appeared");
      EXPECT_NE(error.find("does not index it"), std::string::npos) << error;
    }
  }
}

}  // namespace
