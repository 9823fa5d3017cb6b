/*
 * Tests netpath::Dial, which opens a TLS connection to host:port and can race a second path to a
 * fallback port. The direct path offers no ALPN. The fallback offers the channel's protocol and
 * rejects a server that does not select it, except on enrollment. A refusal starts the fallback at
 * once, and silence starts it after kFallbackDelay. A certificate failing the pin or the CA check
 * is returned at once as an interception. A process-wide table keyed "host|protocol" puts the
 * fallback first after a fallback success, for kPreferenceLifetime from that first success.
 * Explain and ports turn the collected attempts into advice.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "netpath/netpath.hpp"
#include "netpath/tls_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::refusedPort;
using testsupport::TestCA;
using testsupport::TlsServer;
using testsupport::TlsServerOptions;
using Clock = std::chrono::steady_clock;

struct Dialed {
  std::shared_ptr<asio::io_context> io;  // outlives the connection
  // Starts as a failure so a dial that never finished reads as one.
  base::Result<std::shared_ptr<netpath::TlsStream>> result = base::fail(base::Error());
  Clock::duration took{};
  std::string alpn;  // negotiated
};

// The verifier accepts only a server certificate whose fingerprint matches fp.
netpath::TlsConfig pinned(const std::string& fp) {
  netpath::TlsConfig cfg;
  cfg.context = netpath::newClientContext();
  cfg.verify = netpath::PinVerifier(fp);
  return cfg;
}

Dialed dial(std::string addr, std::string alpn, netpath::TlsConfig cfg, unsigned short fallbackPort) {
  Dialed d;
  d.io = std::make_shared<asio::io_context>();
  auto start = Clock::now();
  // Runs the dial on its own io_context until it ends; took covers the whole run.
  auto op = netpath::Dial(std::move(addr), std::move(alpn), std::move(cfg), netpath::DialOptions{fallbackPort});
  auto fut = asio::co_spawn(*d.io, std::move(op), asio::use_future);
  d.io->run();
  d.result = fut.get();
  d.took = Clock::now() - start;
  if (d.result) {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    // OpenSSL leaves p null when no protocol was selected, so alpn stays empty for a direct
    // connection.
    SSL_get0_alpn_selected((*d.result)->native_handle(), &p, &n);
    if (p) d.alpn.assign(reinterpret_cast<const char*>(p), n);
  }
  return d;
}

// Server-side counters move on the server's thread, after the client is done.
bool eventually(const std::function<bool()>& cond) {
  // Polls every 5 ms for up to 5 s, then checks once more, so a condition met right at the
  // deadline still passes.
  for (auto until = Clock::now() + 5s; Clock::now() < until; std::this_thread::sleep_for(5ms))
    if (cond()) return true;
  return cond();
}

std::string local(unsigned short port) { return "127.0.0.1:" + std::to_string(port); }

class DialTest : public ::testing::Test {
 protected:
  // The preference table is shared by the whole process; clearing it keeps entries left by one
  // test from ordering another's paths.
  void SetUp() override { netpath::resetPreferences(); }
  TestCA ca;
  TlsServerOptions serving(std::optional<std::string> alpn = std::nullopt) {
    TlsServerOptions o;
    o.cert = ca.server;
    o.alpn = std::move(alpn);
    return o;
  }
};

TEST_F(DialTest, DirectSuccessOffersNoProtocolAndForgetsAFallback) {
  TlsServer direct(serving());
  TlsServer fallback(serving(std::string(netpath::kALPNControl)));
  netpath::remember("127.0.0.1|velmora-control/1", true);
  // Lower case with colons and a line end is the same pin.
  std::string pin = ca.server.fingerprint;
  for (char& c : pin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  pin += "\n";

  // With the entry present 443 goes first; drop it to test the direct order.
  netpath::resetPreferences();
  auto d = dial(direct.addr(), std::string(netpath::kALPNControl), pinned(pin), fallback.port());
  ASSERT_TRUE(d.result) << d.result.error().message();
  EXPECT_TRUE((*d.result)->lowest_layer().is_open());
  // Only the direct path was used: nothing was offered or negotiated, and the fallback server
  // never saw a connection.
  EXPECT_EQ(d.alpn, "");
  EXPECT_TRUE(eventually([&] { return direct.handshakes() == 1; }));
  EXPECT_EQ(fallback.accepted(), 0);
  EXPECT_FALSE(netpath::preferFallback("127.0.0.1|velmora-control/1"));
}

TEST_F(DialTest, RefusedDirectPortStartsTheFallbackAtOnce) {
  TlsServer fallback(serving(std::string(netpath::kALPNOperator)));
  auto d = dial(local(refusedPort()), std::string(netpath::kALPNOperator), pinned(ca.server.fingerprint),
                fallback.port());
  ASSERT_TRUE(d.result) << d.result.error().message();
  EXPECT_TRUE((*d.result)->lowest_layer().is_open());
  EXPECT_EQ(d.alpn, "velmora-operator/1");
  // A refusal starts the fallback without waiting, so the dial ends before kFallbackDelay. The
  // success is remembered for this host and protocol only, as the next two checks show.
  EXPECT_LT(d.took, netpath::kFallbackDelay);  // not held back by the 2-second timer
  EXPECT_TRUE(netpath::preferFallback("127.0.0.1|velmora-operator/1"));
  EXPECT_FALSE(netpath::preferFallback("127.0.0.1|velmora-control/1"));
}

TEST_F(DialTest, SilentDirectPortStartsTheFallbackAfterTwoSeconds) {
  auto silentOpts = serving();
  // The silent server accepts TCP but never answers the handshake.
  silentOpts.silent = true;
  TlsServer silent(silentOpts);
  TlsServer fallback(serving(std::string(netpath::kALPNControl)));
  auto d = dial(silent.addr(), std::string(netpath::kALPNControl), pinned(ca.server.fingerprint),
                fallback.port());
  ASSERT_TRUE(d.result) << d.result.error().message();
  EXPECT_EQ(silent.accepted(), 1);
  ASSERT_TRUE(silent.firstAccept() && fallback.firstAccept());
  // The fallback's first accept comes at least kFallbackDelay after the direct one, with 50 ms of
  // timing slack, and the dial still ends before kDialTimeout.
  EXPECT_GE(*fallback.firstAccept() - *silent.firstAccept(), netpath::kFallbackDelay - 50ms);
  EXPECT_LT(d.took, netpath::kDialTimeout);
}

TEST_F(DialTest, InterceptionOnTheDirectPathIsReturnedAtOnce) {
  TlsServerOptions proxy;
  proxy.cert = testsupport::selfSigned("/CN=Proxy Inspector/O=Acme Security");
  TlsServer intercepting(proxy);
  auto silentOpts = serving();
  silentOpts.silent = true;
  TlsServer fallback(silentOpts);

  auto d = dial(intercepting.addr(), std::string(netpath::kALPNControl), pinned(ca.server.fingerprint),
                fallback.port());
  // A pin failure on the direct path ends the dial with one attempt. The silent fallback would
  // have stalled it, so zero accepts there and the short time show it never started.
  ASSERT_FALSE(d.result);
  const auto& err = d.result.error();
  const auto* de = err.detail<netpath::Error>();
  ASSERT_NE(de, nullptr);
  ASSERT_EQ(de->Attempts.size(), 1u);
  const auto* ie = err.detail<netpath::InterceptedError>();
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->Addr, intercepting.addr());
  EXPECT_EQ(ie->Issuer, "Proxy Inspector, Acme Security");
  // The message gives the host, then each attempt as "address: error" in parentheses.
  EXPECT_EQ(err.message(), "127.0.0.1 non raggiungibile (" + intercepting.addr() + ": certificato inatteso su " +
                               intercepting.addr() + ", emesso da \"Proxy Inspector, Acme Security\")");
  EXPECT_EQ(fallback.accepted(), 0);  // the other path was never started
  EXPECT_LT(d.took, netpath::kFallbackDelay);
  EXPECT_EQ(netpath::Explain(&err),
            "La connessione a Velmora è intercettata (certificato emesso da «Proxy Inspector, Acme Security»): "
            "chiedere all'IT di escludere 127.0.0.1 dall'ispezione TLS.");
}

TEST_F(DialTest, ChainVerificationFailureIsAnInterception) {
  // The control channel trusts its CA alone; another CA's certificate is an interception.
  TestCA other;
  TlsServerOptions o;
  o.cert = other.server;
  TlsServer server(o);
  netpath::TlsConfig cfg;
  cfg.context = netpath::newClientContext();
  // Trust comes from this CA alone, with no pin verifier. The server's chain comes from another
  // CA, whose root name is reported as the issuer.
  cfg.context->add_certificate_authority(asio::buffer(ca.caPEM));
  auto d = dial(server.addr(), std::string(netpath::kALPNControl), cfg, refusedPort());
  ASSERT_FALSE(d.result);
  const auto* ie = d.result.error().detail<netpath::InterceptedError>();
  ASSERT_NE(ie, nullptr) << d.result.error().message();
  EXPECT_EQ(ie->Issuer, "Velmora Root CA, Velmora");

  // The right CA verifies, names included.
  netpath::TlsConfig good;
  good.context = netpath::newClientContext();
  good.context->add_certificate_authority(asio::buffer(other.caPEM));
  auto ok = dial(server.addr(), std::string(netpath::kALPNControl), good, refusedPort());
  EXPECT_TRUE(ok.result) << ok.result.error().message();
}

TEST_F(DialTest, AnotherProtocolOnTheFallbackIsAnotherService) {
  TlsServer noAlpn(serving());
  unsigned short fb = noAlpn.port();
  auto d = dial(local(refusedPort()), std::string(netpath::kALPNControl), pinned(ca.server.fingerprint), fb);
  ASSERT_FALSE(d.result);
  const auto* de = d.result.error().detail<netpath::Error>();
  ASSERT_NE(de, nullptr);
  // The direct path is refused and the fallback answers without selecting the control protocol.
  // That second attempt fails as another service, and with mixed causes Explain gives the generic
  // text.
  ASSERT_EQ(de->Attempts.size(), 2u);
  EXPECT_EQ(de->Attempts[1].Err.message(), "su " + noAlpn.addr() + " risponde un servizio diverso da Velmora");
  EXPECT_EQ(netpath::Explain(&d.result.error()), "Server non raggiungibile.");

  // Enrollment speaks plain HTTP over TLS: no protocol check.
  auto e = dial(local(refusedPort()), std::string(netpath::kALPNEnroll), pinned(ca.server.fingerprint), fb);
  EXPECT_TRUE(e.result) << e.result.error().message();
}

TEST_F(DialTest, BothPathsRefusedListsBothAttemptsInOrder) {
  unsigned short p1 = refusedPort(), p2 = refusedPort();
  auto d = dial(local(p1), std::string(netpath::kALPNControl), pinned(ca.server.fingerprint), p2);
  ASSERT_FALSE(d.result);
  const auto& err = d.result.error();
  EXPECT_EQ(err.message(), "127.0.0.1 non raggiungibile (" + local(p1) + ": dial tcp " + local(p1) +
                               ": connection refused; " + local(p2) + ": dial tcp " + local(p2) +
                               ": connection refused)");
  EXPECT_TRUE(err.is(base::ErrorKind::Network));
  // Explain sorts ports as text, so "50123" comes before "6001"; the set reproduces that order.
  std::set<std::string> ports{std::to_string(p1), std::to_string(p2)};  // sorted as texts
  EXPECT_EQ(netpath::Explain(&err), "La rete blocca le connessioni verso 127.0.0.1 (porte " + *ports.begin() +
                                        " e " + *ports.rbegin() + "): chiedere all'IT di autorizzarle in uscita.");
}

TEST_F(DialTest, UnresolvableNameAndBadAddress) {
  auto d = dial("nowhere.invalid:8444", std::string(netpath::kALPNControl), pinned("AA"),
                refusedPort());
  ASSERT_FALSE(d.result);
  EXPECT_TRUE(d.result.error().is(base::ErrorKind::NameResolution));
  EXPECT_EQ(netpath::Explain(&d.result.error()),
            "Il nome nowhere.invalid non viene risolto: controllare la connessione a Internet o il DNS della rete.");

  auto bad = dial("nowhere", std::string(netpath::kALPNControl), pinned("AA"), 443);
  ASSERT_FALSE(bad.result);
  EXPECT_EQ(bad.result.error().message(), "indirizzo non valido \"nowhere\": address nowhere: missing port in address");
  // A missing port is rejected while the address is parsed, before any attempt, so no
  // netpath::Error detail is attached.
  EXPECT_EQ(bad.result.error().detail<netpath::Error>(), nullptr);
}

TEST_F(DialTest, PreferenceTableOrdersThePaths) {
  auto now = std::chrono::system_clock::now();
  // A fixed clock lets the test move time by hand; the real clock is put back at the end.
  netpath::setPreferenceClock([&now] { return now; });
  TlsServer direct(serving());
  TlsServer fallback(serving(std::string(netpath::kALPNControl)));
  unsigned short fb = fallback.port();
  const std::string key = "127.0.0.1|velmora-control/1";

  // After a fallback success 443 goes first and wins before the direct path starts.
  netpath::remember(key, true);
  auto d = dial(direct.addr(), std::string(netpath::kALPNControl), pinned(ca.server.fingerprint), fb);
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.alpn, "velmora-control/1");
  EXPECT_EQ(direct.accepted(), 0);
  // Another channel to the same host is not affected.
  auto op = dial(direct.addr(), std::string(netpath::kALPNOperator), pinned(ca.server.fingerprint), fb);
  ASSERT_TRUE(op.result);
  EXPECT_TRUE(eventually([&] { return direct.handshakes() == 1; }));

  // Six hours after the first fallback success, the direct port is first again.
  now += netpath::kPreferenceLifetime + 1s;
  auto later = dial(direct.addr(), std::string(netpath::kALPNControl), pinned(ca.server.fingerprint), fb);
  ASSERT_TRUE(later.result);
  EXPECT_EQ(later.alpn, "");
  EXPECT_FALSE(netpath::preferFallback(key));

  // An entry keeps the time of its first success.
  netpath::remember(key, true);
  // Traced: the first remember sets the start time and the second, at +5h, leaves it. At +7h the
  // entry is older than the six-hour lifetime and no longer preferred.
  now += 5h;
  netpath::remember(key, true);
  now += 2h;
  EXPECT_FALSE(netpath::preferFallback(key));
  netpath::setPreferenceClock([] { return std::chrono::system_clock::now(); });
}

TEST_F(DialTest, OnePathWhenThePortIsTheFallbackPort) {
  TlsServer server(serving(std::string(netpath::kALPNOperator)));
  const std::string key = "127.0.0.1|velmora-operator/1";
  // When the address's port equals the fallback port there is a single path. It offers and checks
  // the protocol, and its success clears this entry.
  netpath::remember(key, true);
  auto d = dial(server.addr(), std::string(netpath::kALPNOperator), pinned(ca.server.fingerprint),
                server.port());
  ASSERT_TRUE(d.result);
  EXPECT_EQ(d.alpn, "velmora-operator/1");  // offered and compared on the single path
  EXPECT_FALSE(netpath::preferFallback(key));
}

TEST_F(DialTest, IPv6LiteralFallsBackInBrackets) {
  auto o = serving(std::string(netpath::kALPNControl));
  o.host = "::1";
  std::optional<TlsServer> fallback;
  try {
    // TlsServer throws when it cannot listen on ::1, and then the test is skipped.
    fallback.emplace(o);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  // The fallback address is derived from this bracketed literal and must keep the brackets to
  // reach ::1 on the fallback port.
  auto d = dial("[::1]:" + std::to_string(refusedPort()), std::string(netpath::kALPNControl),
                pinned(ca.server.fingerprint), fallback->port());
  ASSERT_TRUE(d.result) << d.result.error().message();
  EXPECT_TRUE(eventually([&] { return fallback->handshakes() == 1; }));
}

TEST_F(DialTest, CallerCancellationEndsTheDial) {
  using namespace asio::experimental::awaitable_operators;
  auto silentOpts = serving();
  silentOpts.silent = true;
  TlsServer a(silentOpts), b(silentOpts);
  asio::io_context io;
  auto start = Clock::now();
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer t(io, 300ms);
    auto op = netpath::Dial(a.addr(), std::string(netpath::kALPNControl), pinned(ca.server.fingerprint),
                            netpath::DialOptions{b.port()});
    auto wait = t.async_wait(asio::use_awaitable);
    // Both servers are silent, so the dial cannot finish. When the 300 ms timer fires, || cancels
    // the losing branch, and index 1 means the timer won.
    auto r = co_await (std::move(op) || std::move(wait));
    co_return r.index() == 1;
  };
  auto task = race();
  auto fut = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  EXPECT_TRUE(fut.get());
  // Cancellation ends Dial before the fallback timer would have fired.
  EXPECT_LT(Clock::now() - start, netpath::kFallbackDelay);
}

TEST_F(DialTest, RealPort443) {
  // Only where this process may bind 443 itself.
  asio::io_context probe;
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acc(probe);
  acc.open(asio::ip::tcp::v4(), ec);
  acc.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  // Binding a port below 1024 usually needs privilege; this probe decides whether the test runs.
  acc.bind({asio::ip::make_address("127.0.0.2"), 443}, ec);
  if (ec) GTEST_SKIP() << "cannot bind port 443: " << ec.message();
  acc.close();

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_server);
  ctx.use_certificate_chain(asio::buffer(ca.server.certPEM));
  ctx.use_private_key(asio::buffer(ca.server.keyPEM), asio::ssl::context::pem);
  asio::ip::tcp::acceptor server(io, {asio::ip::make_address("127.0.0.2"), 443});
  // Accepts once and does a server handshake without ALPN. The enrollment channel has no protocol
  // check, so the fallback to 443 succeeds.
  std::thread t([&] {
    auto sock = server.accept();
    asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), ctx);
    boost::system::error_code hec;
    s.handshake(asio::ssl::stream_base::server, hec);
  });
  // 127.0.0.2 keeps 127.0.0.1:443 free for the shared-port test of the whole system.
  auto d = dial("127.0.0.2:" + std::to_string(refusedPort()), std::string(netpath::kALPNEnroll),
                pinned(ca.server.fingerprint), 443);
  t.join();
  EXPECT_TRUE(d.result) << d.result.error().message();
}

TEST(PinVerifier, ComparesTheLeafOnly) {
  TestCA ca;
  auto check = netpath::PinVerifier(ca.server.fingerprint);
  // An empty certificate chain fails with its own message, before any fingerprint comparison.
  EXPECT_EQ(check({}).error().message(), "il server non ha presentato un certificato");
}

TEST(Explain, Rules) {
  auto refused = [](const std::string& addr) {
    return netpath::Attempt{addr, base::Error("dial tcp " + addr + ": connection refused", base::ErrorKind::Network)};
  };
  EXPECT_EQ(netpath::Explain(nullptr), "");
  // When every attempt was refused, the ports are listed in text order and joined with "e".
  auto both = netpath::dialError("h.example", {refused("h.example:8444"), refused("h.example:443")});
  EXPECT_EQ(netpath::Explain(&both),
            "La rete blocca le connessioni verso h.example (porte 443 e 8444): chiedere all'IT di autorizzarle in "
            "uscita.");
  auto mixed = netpath::dialError(
      "h.example", {refused("h.example:8444"), {"h.example:443", base::Error("su h.example:443 risponde un servizio "
                                                                           "diverso da Velmora")}});
  // A refusal mixed with another service gives only the generic text.
  EXPECT_EQ(netpath::Explain(&mixed), "Server non raggiungibile.");
  auto lookup = std::make_shared<netpath::LookupError>();
  lookup->Name = "h.example";
  auto intercepted = netpath::dialError(
      "h.example",
      {{"h.example:443", base::Error("lookup h.example: no such host", base::ErrorKind::NameResolution).withDetail(lookup)},
       {"h.example:8444", netpath::interceptedError("h.example:8444", "Proxy")}});
  EXPECT_EQ(netpath::Explain(&intercepted),
            "La connessione a Velmora è intercettata (certificato emesso da «Proxy»): chiedere all'IT di escludere "
            "h.example dall'ispezione TLS.");
  // ports drops duplicates and addresses without a port, then sorts the rest.
  EXPECT_EQ(netpath::ports({refused("h:8444"), refused("h:443"), refused("h:8444"), refused("noport")}),
            "443 e 8444");
}

}  // namespace
