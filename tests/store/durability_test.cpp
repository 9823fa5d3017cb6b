#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "store/fixture.hpp"
#include "store/store.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::slurp;
using testsupport::TempDir;

std::unique_ptr<store::Store> open(const std::string& path, store::Options o = {}) {
  auto s = store::Store::Open(path, std::move(o));
  if (!s) ADD_FAILURE() << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(MarkSeen, BatchesWritesAndFlushesWithinASecond) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  constexpr int kDevices = 10'000;
  storetest::writeState(path, storetest::manyDevices(kDevices));
  auto s = open(path);
  ASSERT_EQ(s->writes(), 0u);

  for (int i = 0; i < kDevices; ++i) s->MarkSeen(storetest::deviceID(i), true);
  const auto marked = std::chrono::steady_clock::now();
  ASSERT_TRUE(s->Device(storetest::deviceID(kDevices - 1))->online);

  // The flusher writes about a second after the first mark (allowing for slow
  // sanitizer builds); nothing else makes it write.
  while (s->writes() == 0 && std::chrono::steady_clock::now() - marked < 10s)
    std::this_thread::sleep_for(50ms);
  auto disk = base::decodeJson<store::StoreData>(slurp(path));
  ASSERT_TRUE(disk) << disk.error().message();
  EXPECT_EQ(disk->devices.size(), static_cast<size_t>(kDevices));
  EXPECT_TRUE(std::all_of(disk->devices.begin(), disk->devices.end(), [](const auto& kv) {
    return kv.second.online && kv.second.last_seen > storetest::kT0;
  }));
  EXPECT_GE(s->writes(), 1u);
  EXPECT_LE(s->writes(), 3u);
}

TEST(MarkSeen, PendingMarksAreWrittenOnClose) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  storetest::writeState(path, storetest::manyDevices(3));
  store::Options o;
  o.flushDelay = std::chrono::hours(1);
  auto s = open(path, o);
  s->MarkSeen(storetest::deviceID(1), true);
  s->MarkSeen("ffffffffffffffff", true);  // unknown: ignored
  EXPECT_EQ(s->writes(), 0u);
  s.reset();

  s = open(path);
  EXPECT_TRUE(s->Device(storetest::deviceID(1))->online);
  EXPECT_FALSE(s->Device(storetest::deviceID(0))->online);
  EXPECT_EQ(s->ListDevices().size(), 3u);
}

// Every successful call must find its change already in the file.
TEST(Durability, ConcurrentCallsAreOnDiskWhenTheyReturn) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  auto s = open(path);
  constexpr int kThreads = 8, kPerThread = 5;
  std::atomic<int> notOnDisk{0};

  std::vector<std::string> tokens(kThreads * kPerThread);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          auto tok = s->CreateToken(fmt::format("t{}-{}", t, i), 1h);
          if (!tok) {
            ADD_FAILURE() << tok.error().message();
            continue;
          }
          if (slurp(path).find(tok->token) == std::string::npos) ++notOnDisk;
          tokens[t * kPerThread + i] = tok->token;
        }
      });
  }

  // All threads race for every token; each must be consumed exactly once.
  std::mutex mu;
  std::map<std::string, std::string> usedBy;  // token -> device
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (size_t i = 0; i < tokens.size(); ++i) {
          const std::string& tok = tokens[(i + t * kPerThread) % tokens.size()];
          auto dev = s->ConsumeToken(tok, {fmt::format("pc-{}", t), "windows", "amd64", "1"});
          if (!dev) {
            EXPECT_EQ(dev.error().message(), "enrollment token already used");
            continue;
          }
          if (slurp(path).find("\"used_by\": \"" + dev->id + "\"") == std::string::npos) ++notOnDisk;
          std::lock_guard lk(mu);
          EXPECT_TRUE(usedBy.emplace(tok, dev->id).second) << "consumed twice: " << tok;
        }
      });
  }
  EXPECT_EQ(notOnDisk.load(), 0);
  EXPECT_EQ(usedBy.size(), tokens.size());

  s.reset();
  s = open(path);
  auto devices = s->ListDevices();
  EXPECT_EQ(devices.size(), tokens.size());
  std::set<std::string> codes;
  for (const auto& d : devices) codes.insert(d.code);
  EXPECT_EQ(codes.size(), devices.size());
  for (const auto& t : s->ListTokens()) {
    ASSERT_TRUE(usedBy.contains(t.token));
    EXPECT_EQ(t.used_by, usedBy[t.token]);
    EXPECT_TRUE(s->Device(t.used_by));
  }
}

std::set<std::string> readLines(int fd, std::string& partial) {
  std::set<std::string> out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    partial.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      out.insert(partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  }
  return out;
}

// A writer killed at any instant leaves a readable file with every change it
// had reported as done.
TEST(Durability, SurvivesKillAtRandomPoints) {
  TempDir dir;
  const std::string path = dir.file("state.json");
  std::mt19937 rng(std::random_device{}());
  std::set<std::string> reported;

  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      auto s = store::Store::Open(path);
      if (!s) ::_exit(2);
      for (;;) {
        auto t = (*s)->CreateToken("crash", 1h);
        if (!t) ::_exit(3);
        std::string line = t->token + "\n";  // one write below PIPE_BUF: never torn
        if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) ::_exit(4);
      }
    }
    ::close(fds[1]);
    // Wait for the first token, then let it run a random while.
    char c;
    ASSERT_EQ(::read(fds[0], &c, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<>(0, 80'000)(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;

    std::string partial(1, c);
    auto lines = readLines(fds[0], partial);
    ::close(fds[0]);
    EXPECT_TRUE(partial.empty());
    reported.insert(lines.begin(), lines.end());

    auto s = store::Store::Open(path);
    ASSERT_TRUE(s) << s.error().message();
    std::set<std::string> present;
    for (const auto& t : (*s)->ListTokens()) present.insert(t.token);
    for (const auto& t : reported) EXPECT_TRUE(present.contains(t)) << "lost " << t;
    EXPECT_GE(present.size(), reported.size());
  }
  EXPECT_GT(reported.size(), 6u);
}

}  // namespace
