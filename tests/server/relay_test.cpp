/*
 * Exercises the server's relay between operator and agent connections, end to end, against a real
 * process. Each test enrolls devices through the API, connects agents on the control port, and
 * logs operators in on the operator port. It then checks routing, role checks, session cleanup,
 * login lockout, guest calls and back-pressure, both from the envelopes each side reads and from
 * lines in audit.log. Where nothing should arrive, a later message is sent as a marker: the next
 * envelope read must be that marker.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "proto/records.hpp"
#include "server/harness.hpp"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// Builds the operator auth payload that carries the fixed administrator token.
std::string adminAuth(const ServerProcess& srv) { return R"({"token":")" + srv.adminToken() + R"("})"; }

// Gives the message of an error envelope. Anything else becomes a placeholder text, so a failed
// comparison shows that no error came.
std::string errorText(const std::optional<proto::Envelope>& env) {
  if (!env || env->type != "error") return "<no error>";
  return base::decodeJson<proto::ErrorMsg>(env->data)->message;
}

// Used as a prepare hook. It adds a viewer and an operator account to the data directory through
// the server's own command, before the server starts.
void addUsers(const std::string& data) {
  for (auto [name, role] : {std::pair{"vera", "viewer"}, std::pair{"otto", "operator"}})
    ASSERT_EQ(runServerCommand({"user", "add", "-data", data, "-name", name, "-password", "password-1",
                                "-role", role})
                  .exitCode,
              0);
}

// A second device is enrolled so that a reply sent from the wrong agent can be told apart.
TEST(Relay, SessionsRouteBothWays) {
  ServerProcess srv(ServerOptions{.prepare = addUsers});
  auto dev = enrollDevice(srv);
  auto other = enrollDevice(srv, "other-pc");
  auto agent = connectAgent(srv.controlPort, dev);
  auto otherAgent = connectAgent(srv.controlPort, other);
  auto op = operatorLogin(srv.operatorPort, R"({"username":"otto","password":"password-1"})");
  ASSERT_TRUE(agent && otherAgent && op) << srv.log();
  // eventually is needed because the audit line may be written after the login has been answered.
  EXPECT_TRUE(eventually([&] { return contains(srv.audit(), "OPERATOR CONNECT remote=127.0.0.1:"); }));
  EXPECT_TRUE(contains(srv.audit(), " identity=otto role=operator"));

  // The request reaches the agent unchanged, unknown keys and order included.
  std::string open = R"({"zz":[1,{"a":2}],"session_id":"s1","device_id":")" + dev.deviceID + R"(","shell":"cmd"})";
  op->sendEnvelope("shell.open", open);
  auto got = agent->readType("shell.open");
  ASSERT_TRUE(got);
  // The data is compared byte for byte, so any re-serialisation by the relay would fail this
  // check.
  EXPECT_EQ(got->data, open);

  // Replies come back to the operator; a reply naming another device's
  // session is not delivered.
  otherAgent->sendEnvelope("shell.data", R"({"session_id":"s1","stream":"stdout","data_b64":"eA=="})");
  // The other agent's shell.data was sent first. The operator's first envelope must still be
  // shell.opened, which shows the foreign reply was dropped.
  agent->sendEnvelope("shell.opened", R"({"session_id":"s1","shell":"cmd","pid":7,"elevated":false})");
  auto opened = op->read();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->type, "shell.opened");

  // A large frame from the agent arrives whole.
  std::string bytes(3'000'000, '\x7f');
  // 3,000,000 raw bytes become 4,000,000 base64 characters in a single line.
  proto::ScreenFrame frame;
  frame.session_id = "s1";
  frame.tiles.push_back({0, 0, 64, 64, base::base64Encode(bytes)});
  agent->send(proto::line("screen.frame", frame));
  auto big = op->read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->data, base::encodeJson(frame));

  // shell.exit ends the session: later stdin is dropped.
  agent->sendEnvelope("shell.exit", R"({"session_id":"s1","code":0})");
  EXPECT_TRUE(op->readType("shell.exit"));
  // This stdin targets the ended session s1. The inv.get that follows acts as the marker.
  op->sendEnvelope("shell.stdin", R"({"session_id":"s1","data_b64":"eA=="})");
  op->sendEnvelope("inv.get", R"({"session_id":"s2","device_id":")" + dev.deviceID + R"("})");
  auto next = agent->read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, "inv.get");

  // Not connected, duplicate and empty session IDs.
  op->sendEnvelope("inv.get", R"({"session_id":"s3","device_id":"ffffffffffffffff"})");
  EXPECT_EQ(errorText(op->read()), "device not connected: ffffffffffffffff");
  // s2 is already in use by the inv.get above, so this one is a duplicate.
  op->sendEnvelope("inv.get", R"({"session_id":"s2","device_id":")" + dev.deviceID + R"("})");
  EXPECT_EQ(errorText(op->read()), "identificativo di sessione non valido");
  // A missing session_id gets the same refusal as a duplicate one.
  op->sendEnvelope("inv.get", R"({"device_id":")" + dev.deviceID + R"("})");
  EXPECT_EQ(errorText(op->read()), "identificativo di sessione non valido");
  EXPECT_TRUE(eventually(
      [&] { return contains(srv.audit(), "RELAY DENIED type=inv.get session=s2 identity=otto reason=sessione-duplicata"); }));
}

TEST(Relay, RolesAndDisconnect) {
  ServerProcess srv(ServerOptions{.prepare = addUsers});
  auto dev = enrollDevice(srv);
  auto agent = connectAgent(srv.controlPort, dev);
  ASSERT_TRUE(agent);
  // This suffix closes a JSON object. Each call puts the opening brace and the session_id in front
  // of it.
  std::string target = R"(,"device_id":")" + dev.deviceID + R"("})";

  auto viewer = operatorLogin(srv.operatorPort, R"({"username":"vera","password":"password-1"})");
  ASSERT_TRUE(viewer);
  viewer->sendEnvelope("shell.open", R"({"session_id":"v1")" + target);
  EXPECT_EQ(errorText(viewer->read()), "permesso negato: richiede ruolo operator");
  EXPECT_TRUE(eventually(
      [&] { return contains(srv.audit(), "RELAY DENIED type=shell.open identity=vera role=viewer need=operator"); }));
  // Opening a screen is allowed for a viewer, unlike a shell.
  viewer->sendEnvelope("screen.open", R"({"session_id":"v2","interval_ms":100)" + target);
  EXPECT_TRUE(agent->readType("screen.open"));
  // A viewer's input never reaches the agent; its other messages do.
  viewer->sendEnvelope("screen.input", R"({"session_id":"v2","t":"move","x":1,"y":1})");
  // screen.options is the marker: it must be the next envelope the agent reads, so the
  // screen.input before it was dropped.
  viewer->sendEnvelope("screen.options", R"({"session_id":"v2","cursor":true})");
  auto next = agent->read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->type, "screen.options");

  // An operator leaving with a shell and a screen open: both are closed on the agent.
  auto op = operatorLogin(srv.operatorPort, adminAuth(srv));
  ASSERT_TRUE(op);
  op->sendEnvelope("shell.open", R"({"session_id":"a1")" + target);
  op->sendEnvelope("screen.open", R"({"session_id":"a2")" + target);
  op->sendEnvelope("inv.get", R"({"session_id":"a3")" + target);
  for (auto type : {"shell.open", "screen.open", "inv.get"}) EXPECT_TRUE(agent->readType(type));
  // Destroying the Conn closes its socket. The server then closes the shell and the screen on the
  // agent, shell first, but sends nothing for the inv.get session; the empty 300 ms read below
  // confirms this.
  op.reset();
  auto c1 = agent->read(), c2 = agent->read();
  ASSERT_TRUE(c1 && c2);
  EXPECT_EQ(c1->type + " " + c1->data, R"(shell.close {"session_id":"a1"})");
  EXPECT_EQ(c2->type + " " + c2->data, R"(screen.close {"session_id":"a2"})");
  EXPECT_FALSE(agent->read(300ms));
  EXPECT_TRUE(eventually([&] { return contains(srv.audit(), "OPERATOR DISCONNECT remote=127.0.0.1:"); }));
}

TEST(Relay, LoginFailuresLockTheAddress) {
  ServerProcess srv(ServerOptions{.prepare = addUsers});
  std::string reply;
  // A username decides alone, even next to the right token.
  EXPECT_FALSE(operatorLogin(srv.operatorPort,
                             R"({"username":"otto","password":"wrong-pass","token":")" + srv.adminToken() + R"("})",
                             &reply));
  // The reply reads "type data", in the format operatorLogin records.
  EXPECT_EQ(reply, R"(error {"message":"autenticazione fallita"})");
  EXPECT_TRUE(eventually([&] { return contains(srv.audit(), "OPERATOR AUTH DENIED remote=127.0.0.1:"); }));
  EXPECT_FALSE(operatorLogin(srv.operatorPort, R"({"token":"nope"})", &reply));
  // Locked: not even the right token is looked at, and the API refuses too.
  EXPECT_FALSE(operatorLogin(srv.operatorPort, adminAuth(srv), &reply));
  EXPECT_EQ(reply, R"(error {"message":"troppi tentativi, riprova più tardi"})");
  EXPECT_TRUE(eventually([&] { return contains(srv.audit(), "OPERATOR LOCKED ip=127.0.0.1"); }));
  auto api = https(srv.enrollPort, "GET", "/api/v1/devices", "", {{"Authorization", "Bearer " + srv.adminToken()}});
  // The lockout covers the HTTP API as well, which answers 429.
  EXPECT_EQ(api.status, 429);

  // A first line that is not auth closes the connection without a word.
  auto c = Conn::dial(srv.operatorPort);
  ASSERT_TRUE(c);
  c->sendEnvelope("ping");
  // Sending ping as the first line makes the server drop the connection.
  EXPECT_TRUE(c->closedWithin(3s));
}

TEST(Relay, GuestCalls) {
  // -open is the flag passed for these guest-call tests; the agent's hello.ack then carries a
  // code.
  ServerProcess srv({"-open"});
  auto dev = enrollDevice(srv);
  proto::Envelope ack;
  auto agent = connectAgent(srv.controlPort, dev, &ack);
  ASSERT_TRUE(agent);
  std::string code = base::decodeJson<proto::HelloAck>(ack.data)->code;
  // The code is regrouped the way a person might type it. For example, "abcdefghi" becomes "abc
  // def-ghi".
  std::string typed = code.substr(0, 3) + " " + code.substr(3, 3) + "-" + code.substr(6);

  std::string reply;
  // A guest login that also carries a token is refused.
  EXPECT_FALSE(operatorLogin(srv.operatorPort, R"({"guest":true,"token":"x"})", &reply));
  auto guest = operatorLogin(srv.operatorPort, R"({"guest":true})");
  ASSERT_TRUE(guest);

  // The agent sees the real device ID and "guest"; the rest is kept.
  guest->sendEnvelope("screen.open", R"({"session_id":"g1","device_id":")" + typed + R"(","interval_ms":100})");
  auto got = agent->readType("screen.open");
  ASSERT_TRUE(got);
  // On the guest path the data is rewritten: device_id is replaced and moved after interval_ms,
  // and guest is appended. This differs from the operator path, which passes the data through
  // unchanged.
  EXPECT_EQ(got->data, R"({"session_id":"g1","interval_ms":100,"device_id":")" + dev.deviceID + R"(","guest":true})");

  struct Case {
    std::string type, data, refusal;
  };
  // Each case must be refused with exactly this message. The code is used untouched here.
  const Case cases[] = {
      {"inv.get", R"({"session_id":"g2","device_id":")" + code + R"("})", "operazione non consentita"},
      {"shell.open", R"({"session_id":"g3","device_id":")" + code + R"("})",
       "shell e file richiedono la password di accesso del dispositivo"},
      {"screen.open", R"({"session_id":"g4","device_id":"000000000000"})", "codice non raggiungibile"},
  };
  for (const auto& c : cases) {
    guest->sendEnvelope(c.type, c.data);
    auto env = guest->read();
    EXPECT_EQ(errorText(env), c.refusal) << c.type;
  }
  EXPECT_TRUE(eventually([&] { return contains(srv.audit(), R"(CALL DENIED type=inv.get remote=127.0.0.1:)"); }));
  // Six calls from one address, refused ones included; the seventh is refused.
  for (auto id : {"g5", "g6"}) {
    // g1, the three refused cases, and g5 and g6 make six calls from this address.
    guest->sendEnvelope("screen.open", R"({"session_id":")" + std::string(id) + R"(","device_id":")" + code + R"("})");
    EXPECT_TRUE(agent->readType("screen.open"));
  }
  guest->sendEnvelope("screen.open", R"({"session_id":"g7","device_id":")" + code + R"("})");
  EXPECT_EQ(errorText(guest->read()), "troppe chiamate, riprova più tardi");
}

}  // namespace

namespace {

// An operator that stops reading is cut off when its queue grows too long,
// while another operator of the same agent is served all along.
TEST(Relay, StalledOperatorDoesNotStallOthers) {
  ServerProcess srv;
  auto dev = enrollDevice(srv);
  auto agent = connectAgent(srv.controlPort, dev);
  auto stalled = operatorLogin(srv.operatorPort, adminAuth(srv));
  auto live = operatorLogin(srv.operatorPort, adminAuth(srv));
  ASSERT_TRUE(agent && stalled && live);
  std::string target = R"(,"device_id":")" + dev.deviceID + R"("})";
  // Each operator opens its own screen session. stuck receives the large frames, while live is the
  // one that keeps being read.
  stalled->sendEnvelope("screen.open", R"({"session_id":"stuck")" + target);
  live->sendEnvelope("screen.open", R"({"session_id":"live")" + target);
  ASSERT_TRUE(agent->readType("screen.open"));
  ASSERT_TRUE(agent->readType("screen.open"));

  proto::ScreenFrame big;
  big.session_id = "stuck";
  // 1 MiB of raw bytes gives about 1.4 MB of base64 per line, roughly 140 MB over the 100 lines.
  big.tiles.push_back({0, 0, 64, 64, base::base64Encode(std::string(1 << 20, '\x55'))});
  std::string bigLine = proto::line("screen.frame", big);
  int delivered = 0;
  for (int i = 0; i < 100; ++i) {
    agent->send(bigLine);
    // This fires at i = 0, 10, …, 90, ten times in all. The live operator must get each
    // screen.meta within 5 s while the frames pile up for the stalled one.
    if (i % 10 == 0) {
      agent->sendEnvelope("screen.meta", R"({"session_id":"live","width":)" + std::to_string(i) + "}");
      auto meta = live->read(5s);
      if (meta && meta->type == "screen.meta") ++delivered;
    }
  }
  EXPECT_EQ(delivered, 10);
  // The stalled operator is gone and its screen session closed on the agent.
  auto closed = agent->readType("screen.close", 10s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->data, R"({"session_id":"stuck"})");
  EXPECT_TRUE(eventually([&] { return contains(srv.audit(), "OPERATOR DISCONNECT"); }));
}

}  // namespace
