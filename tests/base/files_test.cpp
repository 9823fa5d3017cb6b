/*
 * Exercises the file helpers on a fresh temporary directory per test: atomic and plain writes with
 * permission modes, recursive directory creation, whole and size-capped reads, and error kinds and
 * messages. The fixture creates the directory in SetUp and deletes it in TearDown, and entries()
 * lists what is left, so a stray temporary from writeFileAtomic makes an equality check fail.
 */
#include "base/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "files_test_XXXXXX").string();
    // mkdtemp rewrites the XXXXXX suffix in place, so tmpl holds the created path afterwards; a
    // null return aborts the test before dir_ is set.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  static unsigned modeOf(const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Masks to the permission and special bits so that file-type bits play no part in the
    // comparison.
    return st.st_mode & 07777;
  }
  // Names in the directory, so leftovers of failed writes show up.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Sorted so the result compares equal to a literal list whatever order the directory yields.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
};

TEST_F(Files, AtomicWriteCreatesAndReplacesWithMode) {
  // Each mode is applied over a file first written as 0644, so the final mode must come from the
  // second call and not from the old file.
  for (unsigned mode : {0600u, 0644u, 0700u}) {
    std::string p = path("state.json");
    ASSERT_TRUE(base::writeFileAtomic(p, "first", 0644));
    ASSERT_TRUE(base::writeFileAtomic(p, "second", mode));
    EXPECT_EQ(modeOf(p), mode);
    auto got = base::readFile(p);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "second");
    // Exactly one entry: the temporary used for the replacement is gone after success.
    EXPECT_EQ(entries(), std::vector<std::string>{"state.json"});
  }
}

TEST_F(Files, AtomicWriteFailureLeavesNoTemporary) {
  // The target is a directory: the rename fails after the temporary is written.
  ASSERT_TRUE(base::makeDirs(path("target")));
  // Fails because rename cannot replace a directory with a file; the message must name the rename
  // and the target.
  auto r = base::writeFileAtomic(path("target"), "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("rename " + path("target")), std::string::npos) << r.error().message();
  // The temporary written before the failed rename must be removed, and the directory left intact.
  EXPECT_EQ(entries(), std::vector<std::string>{"target"});
  EXPECT_TRUE(fs::is_directory(path("target")));

  // The directory does not exist: nothing can be created.
  auto missing = base::writeFileAtomic(path("nope/x.json"), "data", 0600);
  ASSERT_FALSE(missing);
  // With the parent missing, the error must be classed NotExist, not merely fail.
  EXPECT_TRUE(missing.error().is(base::ErrorKind::NotExist));
}

TEST_F(Files, WriteFileAppliesModeToExistingFile) {
  std::string p = path("agent.key");
  ASSERT_TRUE(base::writeFile(p, "public", 0644));
  EXPECT_EQ(modeOf(p), 0644u);
  // A plain write to an existing file must change its mode as well, here narrowing 0644 to 0600.
  ASSERT_TRUE(base::writeFile(p, "secret", 0600));
  EXPECT_EQ(modeOf(p), 0600u);
  EXPECT_EQ(*base::readFile(p), "secret");
  // An empty write truncates the earlier contents.
  ASSERT_TRUE(base::writeFile(p, "", 0600));
  EXPECT_EQ(*base::readFile(p), "");
}

TEST_F(Files, MakeDirs) {
  // The trailing slash must be accepted, and all three levels get 0700.
  std::string deep = path("a/b/c/");
  ASSERT_TRUE(base::makeDirs(deep, 0700));
  for (const char* d : {"a", "a/b", "a/b/c"}) EXPECT_EQ(modeOf(path(d)), 0700u) << d;
  // Calling again on directories that already exist succeeds.
  EXPECT_TRUE(base::makeDirs(deep, 0700));  // already there

  ASSERT_TRUE(base::writeFile(path("file"), "x", 0600));
  // A regular file in the middle of the path makes creation fail.
  auto r = base::makeDirs(path("file/sub"), 0700);
  EXPECT_FALSE(r);
  auto onFile = base::makeDirs(path("file"), 0700);
  ASSERT_FALSE(onFile);
  // An existing file at the target itself is reported with a "not a directory" message.
  EXPECT_EQ(onFile.error().message(), "mkdir " + path("file") + ": not a directory");
}

TEST_F(Files, ReadRoundTripsAcrossBufferSizes) {
  // Sizes cover empty, one byte, exactly 65536 and a larger odd size, so reads ending both on and
  // off a 64 KiB boundary are checked.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{200001}}) {
    std::string data(size, '\0');
    // i*7+3 truncated to a char varies the bytes and includes zeros (i = 219 gives 0), so a read
    // that stopped at a NUL would show up.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    ASSERT_TRUE(base::writeFileAtomic(path("blob"), data, 0600));
    auto got = base::readFile(path("blob"));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, data) << size;
  }
}

TEST_F(Files, BoundedRead) {
  ASSERT_TRUE(base::writeFile(path("f"), std::string(100, 'x'), 0600));
  // A cap equal to the file size is allowed; one byte less gives TooLarge.
  auto exact = base::readFileBounded(path("f"), 100);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 100u);
  auto over = base::readFileBounded(path("f"), 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), base::ErrorKind::TooLarge);
}

TEST_F(Files, MissingFile) {
  std::string p = path("missing");
  EXPECT_FALSE(base::fileExists(p));
  auto r = base::readFile(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::NotExist));
  // The message takes the form "open <path>: <reason>".
  EXPECT_EQ(r.error().message(), "open " + p + ": no such file or directory");
  ASSERT_TRUE(base::writeFile(p, "", 0600));
  EXPECT_TRUE(base::fileExists(p));
}

}  // namespace
