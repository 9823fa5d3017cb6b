#include <gtest/gtest.h>

#include "server/harness.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

TEST(Mux, ChannelsByALPN) {
  ServerProcess srv({}, /*withMux=*/true);
  auto dev = enrollDevice(srv);

  // An agent on the shared port is greeted as on its own port.
  proto::Envelope ack;
  auto agent = connectAgent(srv.muxPort, dev, &ack, "velmora-control/1");
  ASSERT_TRUE(agent) << srv.log();
  EXPECT_EQ(agent->alpn(), "velmora-control/1");

  auto op = Conn::dial(srv.muxPort, {"velmora-operator/1"});
  ASSERT_TRUE(op);
  EXPECT_EQ(op->alpn(), "velmora-operator/1");
  op->sendEnvelope("auth", R"({"token":")" + srv.adminToken() + R"("})");
  auto reply = op->read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, "auth.ack");

  // Web clients: with http/1.1 offered, with only h2, and with nothing.
  for (std::string alpn : {"h2,http/1.1", "h2", ""}) {
    auto r = https(srv.muxPort, "GET", "/healthz", "", {}, alpn);
    EXPECT_EQ(r.status, 200) << alpn;
    EXPECT_EQ(r.body, "ok") << alpn;
  }

  // Control wins when both are offered, so a certificate is required.
  auto both = Conn::dial(srv.muxPort, {"velmora-operator/1,velmora-control/1"});
  EXPECT_TRUE(!both || both->closedWithin(2s));
}

TEST(Mux, SilentClientDropped) {
  ServerProcess srv({}, /*withMux=*/true);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::address_v4::loopback(), srv.muxPort});
  auto start = std::chrono::steady_clock::now();
  char c;
  boost::system::error_code ec;
  s.read_some(boost::asio::buffer(&c, 1), ec);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(ec);
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 15s);
}

}  // namespace
