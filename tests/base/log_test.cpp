/*
 * Checks the logger's line formatting, file output and fatal exit. Captured swaps in a fixed clock
 * and a string sink, so each case sees exact text. The prefix table runs under a pinned TZ that is
 * put back afterwards. The file case has two threads write through one Logger and then reads the
 * file back. The death case runs fatalf in a child and matches its stderr.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace {

using namespace std::chrono;

// 2026-12-15T04:21:06.7Z
const system_clock::time_point kFixed{duration_cast<system_clock::duration>(seconds{1797308466} + 700ms)};

// The sink lambda holds this, so a copy of Captured would still append to the original's out; each
// case builds a fresh one instead.
struct Captured {
  base::Logger log;
  std::string out;
  Captured() {
    log.setClock([] { return kFixed; });
    log.setSink([this](std::string_view line) { out += line; });
  }
};

TEST(Log, Prefixes) {
  const char* saved = std::getenv("TZ");
  std::string savedTZ = saved ? saved : "";
  // CET-1 is one hour east of UTC, so the Local case reads 05:21:06 where UTC reads 04:21:06; the
  // .7 s fraction of kFixed never appears in a prefix.
  setenv("TZ", "CET-1", 1);
  tzset();

  struct Case {
    base::LogPrefix prefix;
    std::string msg, want;
  };
  // A trailing newline is not doubled, an empty message still ends its line, and an inner newline
  // is written as is, with no second prefix after it.
  const Case cases[] = {
      {base::LogPrefix::UTC, "hello", "2026/12/15 04:21:06 hello\n"},
      {base::LogPrefix::UTC, "ends in newline\n", "2026/12/15 04:21:06 ends in newline\n"},
      {base::LogPrefix::UTC, "", "2026/12/15 04:21:06 \n"},
      {base::LogPrefix::UTC, "two\nlines", "2026/12/15 04:21:06 two\nlines\n"},
      {base::LogPrefix::Local, "hello", "2026/12/15 05:21:06 hello\n"},
      {base::LogPrefix::None, "hello", "hello\n"},
      {base::LogPrefix::None, "", "\n"},
  };
  for (const auto& c : cases) {
    Captured cap;
    cap.log.setPrefix(c.prefix);
    cap.log.write(c.msg);
    EXPECT_EQ(cap.out, c.want);
  }
  // Captured never sets a prefix, so this also shows that the default is the UTC date form; printf
  // formats with {} placeholders.
  Captured cap;
  cap.log.printf("{} of {}", 3, "x");
  EXPECT_EQ(cap.out, "2026/12/15 04:21:06 3 of x\n");

  if (saved) setenv("TZ", savedTZ.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST(Log, ConcurrentLinesStayWholeInAFile) {
  // The pid in the directory name keeps parallel runs of this binary from sharing one file.
  auto dir = std::filesystem::temp_directory_path() / ("log_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "audit.log").string();

  constexpr int kLines = 2000;
  {
    base::Logger log(base::LogPrefix::None);
    ASSERT_TRUE(log.openFile(path, 0600));
    auto writer = [&](char tag) {
      // Each line is tag, index and 200 copies of the tag, e.g. "a 17 aaa…", so a line cut short
      // or mixed with the other thread's fails the check below.
      for (int i = 0; i < kLines; ++i) log.printf("{} {} {}", tag, i, std::string(200, tag));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    log.close();
  }

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode given to openFile must reach the file: exactly 0600, with no other permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::ifstream in(path);
  std::set<std::string> seen;
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_GT(line.size(), 2u);
    char tag = line[0];
    int i = std::stoi(line.substr(2));
    EXPECT_EQ(line, std::string(1, tag) + " " + std::to_string(i) + " " + std::string(200, tag));
    // The key is tag and index, e.g. "b 1999"; 4000 distinct keys across 4000 lines means no line
    // was lost or written twice.
    seen.insert(line.substr(0, line.find(' ', 2)));
  }
  EXPECT_EQ(count, 2 * kLines);
  EXPECT_EQ(seen.size(), 2u * kLines);
  std::filesystem::remove_all(dir);
}

TEST(Log, OpenFileReportsErrors) {
  base::Logger log;
  auto r = log.openFile("/nonexistent-dir/x/audit.log");
  ASSERT_FALSE(r);
  // A missing parent directory gives a failed result of kind NotExist; the path is not created.
  EXPECT_TRUE(r.error().is(base::ErrorKind::NotExist));
}

TEST(LogDeathTest, FatalLogsAndExitsWithOne) {
  // The global logger's prefix is cleared so the anchored regex can match the whole of stderr;
  // fatalf must write the line and end the process with status 1.
  EXPECT_EXIT(
      {
        base::logger().setPrefix(base::LogPrefix::None);
        base::fatalf("store: {}", "broken");
      },
      ::testing::ExitedWithCode(1), "^store: broken\n$");
}

}  // namespace
