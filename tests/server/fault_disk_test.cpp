// The server's data directory on a file system that fills up.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/json_dom.hpp"
#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "server/harness.hpp"

namespace {

using namespace testsupport;

// A small tmpfs, unmounted on every way out of the test.
class SmallDisk {
 public:
  // Creates the mount point, then mounts a tmpfs of the given size with mode 0700; on failure it
  // keeps strerror(errno) in why_ and leaves mounted_ false, so the test can skip with the reason.
  SmallDisk(std::string at, const std::string& size) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    std::string opts = "size=" + size + ",mode=0700";
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, opts.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  // MNT_DETACH unmounts lazily, so teardown still works if the server process holds files open;
  // nothing is unmounted when the mount failed.
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  // Copying is deleted so that only one object ever unmounts the path.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return at_; }

  // One file takes every block left.
  void fill() {
    // Writes 4096-byte blocks until write returns 0 or fails with anything but EINTR, which on a
    // full tmpfs is ENOSPC; a short last write just loops once more and then fails.
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string block(4096, 'x');
    for (;;) {
      ssize_t n = ::write(fd, block.data(), block.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
    ::close(fd);
  }
  // Deleting the filler frees every block it took.
  void release() { std::filesystem::remove(filler()); }

 private:
  std::string filler() const { return at_ + "/filler"; }

  std::string at_;
  bool mounted_ = false;
  std::string why_;
};

std::string bearer(const ServerProcess& srv) { return "Bearer " + srv.adminToken(); }

// Mints an enrollment token labelled "disk" through the API, authorized with the admin bearer
// token.
HttpReply mint(const ServerProcess& srv) {
  return https(srv.enrollPort, "POST", "/api/v1/tokens", R"({"label":"disk"})", {{"Authorization", bearer(srv)}});
}

// Assumes the body parses as an object with a string "token" field.
std::string tokenOf(const HttpReply& r) {
  return std::string(base::parseJson(r.body)->as_object().at("token").as_string());
}

// Each call makes a fresh CSR; an empty token asks for self-registration.
HttpReply enroll(const ServerProcess& srv, const std::string& token) {
  auto req = pki::NewCSR("disk-host");
  proto::EnrollRequest er{token, req->csrPEM, {"disk-host", "linux", "amd64", "0.1.0"}};
  return https(srv.enrollPort, "POST", "/api/v1/enroll", base::encodeJson(er));
}

std::string deviceOf(const HttpReply& r) { return base::decodeJson<proto::EnrollResponse>(r.body)->device_id; }

// Minting and enrollment on a full disk fail with the disk's error and
// change nothing; once there is room again they work, with the very token
// that was refused, and everything answered is on disk.
TEST(DiskFull, MintAndEnrollFailCleanlyAndRecover) {
  // Mounting needs root, so other users skip instead of failing.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  TempDir dir;
  SmallDisk disk(dir.file("data"), "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.why();
  ServerOptions opts;
  // "-open" is what lets enrollment with an empty token succeed.
  opts.extra = {"-open"};
  opts.dataDir = disk.path();
  ServerProcess srv(opts);

  // Before the disk fills, t1 is used by d1 and t2 stays unused: two tokens, one device.
  auto t1 = mint(srv);
  ASSERT_EQ(t1.status, 200) << t1.body;
  auto d1 = enroll(srv, tokenOf(t1));
  ASSERT_EQ(d1.status, 200) << d1.body;
  auto t2 = mint(srv);
  ASSERT_EQ(t2.status, 200) << t2.body;

  disk.fill();
  auto refusedMint = mint(srv);
  EXPECT_EQ(refusedMint.status, 500);
  EXPECT_TRUE(contains(refusedMint.body, ": no space left on device\n")) << refusedMint.body;
  // An empty std::string is tried alongside t2 to cover self-registration; both are refused with
  // 403 and the disk error.
  for (const std::string& token : {tokenOf(t2), std::string()}) {  // with a token, and self-registered
    auto refused = enroll(srv, token);
    EXPECT_EQ(refused.status, 403) << token;
    EXPECT_TRUE(contains(refused.body, ": no space left on device\n")) << refused.body;
  }

  // The refusals left nothing behind: no token, no device, t2 still unused,
  // and the file as it was.
  auto tokens = https(srv.enrollPort, "GET", "/api/v1/tokens", "", {{"Authorization", bearer(srv)}});
  auto devices = https(srv.enrollPort, "GET", "/api/v1/devices", "", {{"Authorization", bearer(srv)}});
  ASSERT_EQ(tokens.status, 200);
  EXPECT_EQ(base::parseJson(tokens.body)->as_array().size(), 2u) << tokens.body;
  EXPECT_EQ(base::parseJson(devices.body)->as_array().size(), 1u) << devices.body;
  int used = 0;
  auto list = base::parseJson(tokens.body);
  // contains yields a bool, so this counts tokens with "used_at"; only t1 should have one.
  for (const auto& t : list->as_array()) used += t.as_object().contains("used_at");
  EXPECT_EQ(used, 1) << tokens.body;
  // state.json must still parse and hold every token and device answered before the fill.
  std::string state = slurp(srv.dataDir() + "/state.json");
  ASSERT_TRUE(base::parseJson(state)) << state;
  for (const auto& answered : {tokenOf(t1), tokenOf(t2), deviceOf(d1)}) EXPECT_TRUE(contains(state, answered));
  // A leftover ".tmp" name would mean a failed write was not cleaned up.
  for (const auto& e : std::filesystem::directory_iterator(disk.path()))
    EXPECT_FALSE(contains(e.path().filename().string(), ".tmp")) << e.path();

  disk.release();
  // The token refused on the full disk must still be unused and accepted now.
  auto again = enroll(srv, tokenOf(t2));
  ASSERT_EQ(again.status, 200) << again.body;
  auto selfRegistered = enroll(srv, "");
  ASSERT_EQ(selfRegistered.status, 200) << selfRegistered.body;
  auto t3 = mint(srv);
  ASSERT_EQ(t3.status, 200) << t3.body;

  // Restarting checks that what was answered was persisted, not only held in memory.
  srv.restart();
  state = slurp(srv.dataDir() + "/state.json");
  ASSERT_TRUE(base::parseJson(state)) << state;
  for (const auto& answered : {tokenOf(t1), tokenOf(t2), tokenOf(t3), deviceOf(d1), deviceOf(again),
                               deviceOf(selfRegistered)})
    EXPECT_TRUE(contains(state, answered)) << answered;
  tokens = https(srv.enrollPort, "GET", "/api/v1/tokens", "", {{"Authorization", bearer(srv)}});
  // Three tokens: t1, t2 and t3.
  EXPECT_EQ(base::parseJson(tokens.body)->as_array().size(), 3u) << tokens.body;
}

}  // namespace
