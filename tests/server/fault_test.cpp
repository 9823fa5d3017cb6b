#include <atomic>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/json_dom.hpp"
#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "server/harness.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// A request to a server that may be gone: status 0 when it is.
HttpReply attempt(unsigned short port, const std::string& method, const std::string& target, const std::string& body,
                  const std::map<std::string, std::string>& headers = {}) {
  try {
    return https(port, method, target, body, headers);
  } catch (const std::exception&) {
    return {};
  }
}

// Tokens are minted and devices enroll until the server is killed; whatever
// was answered must be in the store after a restart.
TEST(Faults, KilledWhileMintingAndEnrolling) {
  ServerProcess srv;
  std::vector<std::string> tokens, devices;
  std::atomic<bool> killed{false}, answered{false};
  std::mt19937 rng(std::random_device{}());
  auto delay = std::chrono::milliseconds(300 + rng() % 700);
  // Counted from the first answer: a slow build (ThreadSanitizer) must not
  // be killed before it has answered anything.
  std::thread killer([&] {
    eventually([&] { return answered.load(); }, std::chrono::seconds(60));
    std::this_thread::sleep_for(delay);
    killed = true;
    srv.crash();
  });
  auto req = pki::NewCSR("fault-host");
  ASSERT_TRUE(req);
  for (int i = 0; !killed && i < 10000; ++i) {
    auto tok = attempt(srv.enrollPort, "POST", "/api/v1/tokens", R"({"label":"fault"})",
                     {{"Authorization", "Bearer " + srv.adminToken()}});
    if (tok.status != 200) continue;
    std::string token(base::parseJson(tok.body)->as_object().at("token").as_string());
    tokens.push_back(token);
    answered = true;
    if (i % 2) continue;
    proto::EnrollRequest er{token, req->csrPEM, {"fault-host", "linux", "amd64", "0.1.0"}};
    auto rep = attempt(srv.enrollPort, "POST", "/api/v1/enroll", base::encodeJson(er));
    if (rep.status == 200) devices.push_back(base::decodeJson<proto::EnrollResponse>(rep.body)->device_id);
  }
  killer.join();
  ASSERT_FALSE(tokens.empty());

  srv.restart();
  std::string state = slurp(srv.dataDir() + "/state.json");
  ASSERT_TRUE(base::parseJson(state)) << "state.json must load";
  for (const auto& t : tokens) EXPECT_TRUE(contains(state, t)) << "token lost: " << t;
  for (const auto& d : devices) EXPECT_TRUE(contains(state, d)) << "device lost: " << d;
  // And the restarted server serves them.
  auto list = https(srv.enrollPort, "GET", "/api/v1/devices", "", {{"Authorization", "Bearer " + srv.adminToken()}});
  EXPECT_EQ(list.status, 200);
  for (const auto& d : devices) EXPECT_TRUE(contains(list.body, d)) << d;
}

}  // namespace
