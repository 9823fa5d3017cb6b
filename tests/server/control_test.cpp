#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/json.hpp"
#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "server/harness.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

TEST(Control, GreetingHeartbeatAndSilence) {
  ServerProcess srv({"-heartbeat", "600ms"});
  auto dev = enrollDevice(srv, "pc-reception");
  proto::Envelope ack;
  auto agent = connectAgent(srv.controlPort, dev, &ack);
  ASSERT_TRUE(agent) << srv.log();
  auto hello = base::decodeJson<proto::HelloAck>(ack.data);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->device_id, dev.deviceID);
  EXPECT_EQ(hello->heartbeat_sec, 0);  // whole seconds of 600 ms
  EXPECT_TRUE(std::regex_match(hello->code, std::regex("[0-9]{12}")));
  EXPECT_TRUE(std::regex_match(hello->server_time_utc, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_TRUE(eventually([&] {
    return contains(srv.audit(), "SESSION OPEN device=" + dev.deviceID + " host=\"pc-reception\" remote=127.0.0.1:");
  }));

  // The server pings; an agent's ping is answered.
  EXPECT_TRUE(agent->readType("ping", 2s));
  agent->sendEnvelope("ping");
  EXPECT_TRUE(agent->readType("pong", 2s));
  // Silent for three heartbeats: dropped, and the device goes offline.
  EXPECT_TRUE(agent->closedWithin(5s));
  EXPECT_TRUE(eventually([&] { return contains(srv.audit(), "SESSION CLOSE device=" + dev.deviceID); }));
  EXPECT_TRUE(contains(srv.log(), "agent offline: " + dev.deviceID + " (pc-reception)"));
}

TEST(Control, RefusedConnections) {
  ServerProcess srv({"-heartbeat", "1500ms"});
  auto dev = enrollDevice(srv);

  // heartbeat_sec drops fractions.
  proto::Envelope ack;
  ASSERT_TRUE(connectAgent(srv.controlPort, dev, &ack));
  EXPECT_EQ(base::decodeJson<proto::HelloAck>(ack.data)->heartbeat_sec, 1);

  // No client certificate: refused on the control port, fine on the operator port.
  auto bare = Conn::dial(srv.controlPort);
  EXPECT_TRUE(!bare || bare->closedWithin(2s));
  EXPECT_TRUE(Conn::dial(srv.operatorPort));

  // A certificate of this CA for a device the store does not know.
  auto ca = pki::LoadOrCreateCA(srv.dataDir());
  ASSERT_TRUE(ca);
  auto req = pki::NewCSR("ghost");
  auto cert = ca->SignCSR(req->csrPEM, "00000000deadbeef");
  Enrolled ghost{"00000000deadbeef", *cert, req->keyPEM, ca->CertPEM};
  EXPECT_FALSE(connectAgent(srv.controlPort, ghost));
  EXPECT_TRUE(eventually([&] { return contains(srv.log(), "control: unknown device 00000000deadbeef"); }));
  EXPECT_FALSE(contains(srv.audit(), "00000000deadbeef"));

  // A first line that is not hello.
  auto c = Conn::dial(srv.controlPort, {"", dev.certPEM, dev.keyPEM});
  ASSERT_TRUE(c);
  c->sendEnvelope("pong");
  EXPECT_TRUE(c->closedWithin(3s));
  EXPECT_TRUE(eventually([&] { return contains(srv.log(), "control: bad hello from " + dev.deviceID + ": <nil>"); }));
}

TEST(Control, RenewalInBand) {
  ServerProcess srv;
  auto dev = enrollDevice(srv);
  auto agent = connectAgent(srv.controlPort, dev);
  ASSERT_TRUE(agent);

  agent->sendEnvelope("cert.renew", R"({"csr_pem":""})");
  auto err = agent->readType("error");
  ASSERT_TRUE(err);
  auto msg = base::decodeJson<proto::ErrorMsg>(err->data);
  EXPECT_TRUE(msg->message.starts_with("rinnovo certificato: ")) << msg->message;
  EXPECT_TRUE(msg->session_id.empty());

  // The connection stays up and a good request is signed for this device.
  auto req = pki::NewCSR(dev.deviceID);
  proto::CertRenew renew{req->csrPEM};
  agent->send(proto::line("cert.renew", renew));
  auto renewed = agent->readType("cert.renewed");
  ASSERT_TRUE(renewed);
  auto rec = base::decodeJson<proto::CertRenewed>(renewed->data);
  EXPECT_EQ(rec->ca_pem, dev.caPEM);
  Enrolled again{dev.deviceID, rec->cert_pem, req->keyPEM, dev.caPEM};
  proto::Envelope ack;
  ASSERT_TRUE(connectAgent(srv.controlPort, again, &ack));
  EXPECT_EQ(base::decodeJson<proto::HelloAck>(ack.data)->device_id, dev.deviceID);
  EXPECT_TRUE(eventually([&] { return contains(srv.audit(), "CERT RENEWED device=" + dev.deviceID); }));
}

// Two connections of one device: requests go to the newer; the older one
// closing does not unregister the newer.
TEST(Control, NewerConnectionWins) {
  ServerProcess srv;
  auto dev = enrollDevice(srv);
  auto older = connectAgent(srv.controlPort, dev);
  auto newer = connectAgent(srv.controlPort, dev);
  ASSERT_TRUE(older && newer);
  auto op = operatorLogin(srv.operatorPort, R"({"token":")" + srv.adminToken() + R"("})");
  ASSERT_TRUE(op);
  op->sendEnvelope("inv.get", R"({"session_id":"s1","device_id":")" + dev.deviceID + R"("})");
  EXPECT_TRUE(newer->readType("inv.get", 3s));
  older.reset();
  std::this_thread::sleep_for(300ms);
  op->sendEnvelope("inv.get", R"({"session_id":"s2","device_id":")" + dev.deviceID + R"("})");
  auto second = newer->readType("inv.get", 3s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, R"({"session_id":"s2","device_id":")" + dev.deviceID + R"("})");
}

}  // namespace
