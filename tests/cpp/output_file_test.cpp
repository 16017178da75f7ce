// An output file appears whole at its target or not at all: the temporary is
// renamed over the target on commit and removed on abandon, an existing
// target survives every failure, and devices are written in place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "outputs/output_file.h"

namespace {

// The fixture gives a test its own scratch directory and plain file helpers, and the tests drive
// output_file through open, a write and then commit or abandon. After that they read the target
// back with get and count what is left in the directory with entries, so that a forgotten
// temporary shows up as a surplus entry. write_through stands in for the real writer and must run
// between open and commit. The later tests set up races by hand: a swapped temporary, two writers
// to one path, and leftovers named after an ended process.
class OutputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so the pattern has to be a writable array and
    // dir_ is copied from it only afterwards.
    char pattern[] = "/tmp/nivostra-output-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // ls -A lists dot files but not "." and "..", so a leftover temporary, whose name starts with a
  // dot, is counted: a target with one leftover gives 2. If the command or the parse fails the
  // result is -1, which matches no expected count.
  int entries() const {
    int n = -1;
    std::FILE* p = popen(("ls -A '" + dir_ + "' | wc -l").c_str(), "r");
    if (p && std::fscanf(p, "%d", &n) != 1) n = -1;
    if (p) pclose(p);
    return n;
  }
  static void put(const std::string& file, const std::string& text) {
    // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
    // file closed before put returns.
    std::ofstream(file, std::ios::binary) << text;
  }
  static std::string get(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Writes `text` the way the export does: through a descriptor of the
  // temporary's own, or by name when the target is written in place.
  static bool write_through(const output_file& file, const std::string& text) {
    // fclose closes the duplicate only, so the descriptor that output_file holds stays open for
    // commit. A negative fd means there is no temporary and the target is opened by name.
    std::FILE* f = file.fd() < 0 ? std::fopen(file.write_path().c_str(), "w+b")
                                 : fdopen(dup(file.fd()), "w+b");
    if (!f) return false;
    std::fputs(text.c_str(), f);
    // The text may still sit in the stdio buffer here, so a failed write can first show up in the
    // result of fclose.
    return std::fclose(f) == 0;
  }

  std::string dir_;
};

TEST_F(OutputFileTest, CommitReplacesTheTargetAndAbandonLeavesIt) {
  const std::string target = path("out.bw");
  put(target, "old");
  {
    output_file file;
    ASSERT_TRUE(file.open(target));
    EXPECT_NE(file.write_path(), target);
    EXPECT_TRUE(write_through(file, "half"));
    EXPECT_EQ(get(target), "old");
  }  // leaving without commit abandons
  EXPECT_EQ(get(target), "old");
  EXPECT_EQ(entries(), 1);

  output_file file;
  ASSERT_TRUE(file.open(target));
  EXPECT_TRUE(write_through(file, "new"));
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(get(target), "new");
  EXPECT_EQ(entries(), 1);
}

TEST_F(OutputFileTest, ANewFileGetsTheUsualModeAndAReplacedOneKeepsItsMode) {
  // The umask is set for the whole process, so the expected mode does not depend on the caller's
  // shell: 0666 without the bits of 022 is 0644. The former mask is put back at the end.
  const mode_t mask = umask(022);
  const std::string fresh = path("fresh.bw");
  output_file a;
  ASSERT_TRUE(a.open(fresh));
  ASSERT_TRUE(write_through(a, "x"));
  ASSERT_TRUE(a.commit());
  struct stat st;
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // 0640 differs from the 0644 that the mask would give, so finding it after the second commit
  // shows that the mode was taken from the replaced file.
  chmod(fresh.c_str(), 0640);
  output_file b;
  ASSERT_TRUE(b.open(fresh));
  ASSERT_TRUE(write_through(b, "y"));
  ASSERT_TRUE(b.commit());
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  umask(mask);
}

// One rule for a link at the target, whatever it points to: it is what is
// there, refused without leave to replace, and replaced by the new file
// with it; the file it points to is never written, nor created.
TEST_F(OutputFileTest, ALinkAtTheTargetIsReplacedNeverFollowed) {
  const std::string real = path("real.bw");
  put(real, "old");
  for (const bool live : {true, false}) {
    const std::string link = path(live ? "live.bw" : "dangling.bw");
    const std::string points_to = live ? real : path("nowhere.bw");
    ASSERT_EQ(symlink(points_to.c_str(), link.c_str()), 0);
    output_file refused;
    EXPECT_FALSE(refused.open(link, false)) << live;
    EXPECT_TRUE(refused.target_exists()) << live;
    output_file file;
    ASSERT_TRUE(file.open(link)) << live;
    ASSERT_TRUE(write_through(file, "new"));
    ASSERT_TRUE(file.commit()) << file.error();
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << live;
    EXPECT_EQ(get(link), "new");
  }
  EXPECT_EQ(get(real), "old");
  struct stat st;
  EXPECT_NE(lstat(path("nowhere.bw").c_str(), &st), 0);
}

TEST_F(OutputFileTest, ImpossibleTargetsFailWithTheirCause) {
  output_file file;
  EXPECT_FALSE(file.open(dir_));
  EXPECT_NE(file.error().find("is a directory"), std::string::npos);
  EXPECT_FALSE(file.open(path("missing/out.bw")));
  EXPECT_NE(file.error().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(entries(), 0);
}

TEST_F(OutputFileTest, AReplacedTemporaryIsNeitherRenamedNorRemoved) {
  const std::string target = path("out.bw");
  put(target, "old");
  output_file file;
  ASSERT_TRUE(file.open(target));
  const std::string temporary = file.write_path();
  ASSERT_EQ(unlink(temporary.c_str()), 0);
  // The name is the same but the file behind it is a new one, so commit cannot go by the path
  // alone to decide what it may rename or remove.
  put(temporary, "someone else's");
  EXPECT_FALSE(file.commit());
  EXPECT_EQ(get(target), "old");
  EXPECT_EQ(get(temporary), "someone else's");
}

TEST_F(OutputFileTest, DevicesAreWrittenInPlaceAndNeverRemoved) {
  if (access("/dev/null", W_OK) != 0) GTEST_SKIP() << "/dev/null is not writable";
  output_file file;
  ASSERT_TRUE(file.open("/dev/null"));
  EXPECT_TRUE(file.in_place());
  EXPECT_EQ(file.write_path(), "/dev/null");
  EXPECT_TRUE(write_through(file, "discarded"));
  // With a target written in place there is nothing to rename or remove, so abandon must leave the
  // device, and a commit after it still succeeds.
  file.abandon();
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_TRUE(file.commit());
}

TEST_F(OutputFileTest, WithoutReplaceAFileThatAppearsMeanwhileIsKept) {
  const std::string target = path("out.bw");
  put(target, "there");
  output_file refused;
  EXPECT_FALSE(refused.open(target, false));
  EXPECT_TRUE(refused.target_exists());
  EXPECT_EQ(entries(), 1);
  ASSERT_EQ(unlink(target.c_str()), 0);

  // Two writers to one new path: the first to finish puts its file in place,
  // the second fails and leaves it.
  output_file first, second;
  // Both opens succeed because nothing is at the target yet. The conflict can only be seen at
  // commit, which is why an existence check at open is not enough.
  ASSERT_TRUE(first.open(target, false));
  ASSERT_TRUE(second.open(target, false));
  ASSERT_TRUE(write_through(first, "first"));
  ASSERT_TRUE(write_through(second, "second"));
  ASSERT_TRUE(first.commit());
  EXPECT_FALSE(second.commit());
  EXPECT_TRUE(second.target_exists());
  EXPECT_NE(second.error().find("appeared while it was written: File exists"), std::string::npos)
      << second.error();
  EXPECT_EQ(get(target), "first");
  // second is still in scope here, so a count of 1 means its failed commit already removed its
  // temporary.
  EXPECT_EQ(entries(), 1);

  // With leave to replace, the same race replaces.
  output_file third;
  ASSERT_TRUE(third.open(target));
  ASSERT_TRUE(write_through(third, "third"));
  ASSERT_TRUE(third.commit());
  EXPECT_EQ(get(target), "third");
}

TEST_F(OutputFileTest, TemporariesOfDeadProcessesAreRemovedOthersKept) {
  const std::string target = path("out.bw");
  output_file mine;
  ASSERT_TRUE(mine.open(target));
  const std::string name = mine.write_path().substr(dir_.size() + 1);
  const std::string own_pid = "-" + std::to_string(getpid()) + "-";
  const size_t pid_at = name.find(own_pid);
  ASSERT_NE(pid_at, std::string::npos) << name;
  EXPECT_EQ(name.rfind("." + std::string("out.bw") + ".part-", 0), 0u) << name;
  const std::string prefix = name.substr(0, pid_at);  // ".out.bw.part-<host>"

  // A process that has ended: its pid names no process until reused.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int child_status = 0;
  // Until it is waited for, an ended child remains as a zombie and its pid still names a process.
  waitpid(child, &child_status, 0);
  const std::string dead = path(prefix + "-" + std::to_string(child) + "-abcdef");
  const std::string alive = path(prefix + "-1-abcdef");        // init: always there
  // The part of the prefix from its first hyphen is "-<host>", so this name differs from the dead
  // one only in the target it belongs to.
  const std::string other_target = path(".other.bw.part" + prefix.substr(prefix.find("-")) +
                                        "-" + std::to_string(child) + "-abcdef");
  // The ending has three characters instead of six, so the name lacks the form of a temporary and
  // is kept although its process is gone.
  const std::string not_a_part = path(prefix + "-" + std::to_string(child) + "-abc");
  for (const std::string& p : {dead, alive, other_target, not_a_part}) put(p, "left");
  mine.abandon();

  output_file next;
  ASSERT_TRUE(next.open(target));
  // Only open has run on next so far, so the clean-up of old temporaries belongs to open and not
  // to commit.
  EXPECT_FALSE(access(dead.c_str(), F_OK) == 0);
  EXPECT_TRUE(access(alive.c_str(), F_OK) == 0);
  EXPECT_TRUE(access(other_target.c_str(), F_OK) == 0);
  EXPECT_TRUE(access(not_a_part.c_str(), F_OK) == 0);
  ASSERT_TRUE(write_through(next, "x"));
  ASSERT_TRUE(next.commit());
  EXPECT_EQ(get(target), "x");
}

TEST(SameFile, SeesThroughLinksAndOtherNames) {
  EXPECT_TRUE(same_file("/dev/null", "/dev/../dev/null"));
  EXPECT_FALSE(same_file("/dev/null", "/no/such/file"));
}

}  // namespace
