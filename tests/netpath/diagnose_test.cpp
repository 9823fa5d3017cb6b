/*
 * Tests netpath::Diagnose. It resolves the host, then tries each of three channels on its own port
 * and again on the shared port. It writes one line per attempt and a closing verdict to a stream,
 * and yields true when every channel got through on at least one port. Reports are compared whole
 * after the date and timings are masked. The last test runs the binary's "diagnosi" role for its
 * exit statuses and error text.
 */
#include <regex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "netpath/netpath.hpp"
#include "netpath/tls_server.hpp"
#include "support/process.hpp"

namespace {

namespace asio = boost::asio;
using testsupport::refusedPort;
using testsupport::TestCA;
using testsupport::TlsServer;
using testsupport::TlsServerOptions;

struct Report {
  bool ok = false;
  std::string text;  // with the date and the milliseconds replaced
};

// Runs Diagnose to completion on a private io_context; fut.get() returns the coroutine's result or
// rethrows what it threw.
Report diagnose(const std::string& host, const std::string& pin, netpath::DiagnosePorts ports) {
  asio::io_context io;
  std::ostringstream out;
  auto op = netpath::Diagnose(out, host, pin, ports);
  auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
  io.run();
  Report r;
  r.ok = fut.get();
  // The header's "(YYYY-MM-DD hh:mm:ss zone)" becomes "(DATE)", and each "OK ... N ms" timing is
  // made constant.
  r.text = std::regex_replace(out.str(), std::regex(R"(\(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [A-Za-z+\-0-9]+\))"), "(DATE)");
  r.text = std::regex_replace(r.text, std::regex(R"(OK      \d+ ms)"), "OK      N ms");
  return r;
}

std::string pad(unsigned short port) {
  std::string p = std::to_string(port);
  // Right-pads a port to four characters so the columns line up: 443 becomes "443 ", while
  // five-digit test ports pass unchanged.
  return p.size() < 4 ? p + std::string(4 - p.size(), ' ') : p;
}

TlsServerOptions with(const testsupport::ServerCert& cert, std::optional<std::string> alpn = std::nullopt) {
  TlsServerOptions o;
  o.cert = cert;
  // alpn stays unset when none is given, so the server gets no ALPN setting.
  o.alpn = std::move(alpn);
  return o;
}

TEST(Diagnose, DedicatedPortsOpen) {
  TestCA ca;
  TlsServer enroll(with(ca.server)), control(with(ca.server)), op(with(ca.server));
  unsigned short fb = refusedPort();
  // Ports are given as enrollment, control, operator, then the shared port used by all three; here
  // the shared port refuses.
  auto r = diagnose("127.0.0.1", ca.server.fingerprint,
                    {enroll.port(), control.port(), op.port(), fb});
  EXPECT_TRUE(r.ok);
  // Both attempts of each channel are printed even when the first one succeeded.
  std::string refused = "ERRORE  dial tcp 127.0.0.1:" + std::to_string(fb) + ": connection refused\n";
  EXPECT_EQ(r.text, "Diagnosi della connessione a 127.0.0.1 (DATE)\n\n"
                    "DNS: 127.0.0.1\n\n"
                    "Registrazione          porta " + pad(enroll.port()) + " OK      N ms\n"
                    "Registrazione          porta " + pad(fb) + " " + refused +
                    "Dispositivo assistito  porta " + pad(control.port()) + " OK      N ms\n"
                    "Dispositivo assistito  porta " + pad(fb) + " " + refused +
                    "Chi assiste            porta " + pad(op.port()) + " OK      N ms\n"
                    "Chi assiste            porta " + pad(fb) + " " + refused +
                    "\nEsito: Velmora raggiunge il server.\n");
}

TEST(Diagnose, OnlyTheSharedPortOpen) {
  TestCA ca;
  // Only the shared port is served, with alpn "*", while the three dedicated ports refuse.
  TlsServer shared(with(ca.server, "*"));
  unsigned short a = refusedPort(), b = refusedPort(), c = refusedPort();
  auto r = diagnose("127.0.0.1", ca.server.fingerprint,
                    {a, b, c, shared.port()});
  EXPECT_TRUE(r.ok);
  auto refused = [](unsigned short p) {
    return " ERRORE  dial tcp 127.0.0.1:" + std::to_string(p) + ": connection refused\n";
  };
  std::string fb = pad(shared.port());
  EXPECT_EQ(r.text, "Diagnosi della connessione a 127.0.0.1 (DATE)\n\n"
                    "DNS: 127.0.0.1\n\n"
                    "Registrazione          porta " + pad(a) + refused(a) +
                    "Registrazione          porta " + fb + " OK      N ms\n"
                    "Dispositivo assistito  porta " + pad(b) + refused(b) +
                    "Dispositivo assistito  porta " + fb + " OK      N ms\n"
                    "Chi assiste            porta " + pad(c) + refused(c) +
                    "Chi assiste            porta " + fb + " OK      N ms\n"
                    "\nEsito: Velmora raggiunge il server.\n");
}

TEST(Diagnose, InterceptionEverywhereNamesTheProxy) {
  TestCA ca;
  auto proxyCert = testsupport::selfSigned("/CN=Inspector/O=Acme");
  TlsServer proxy(with(proxyCert, "*"));
  std::string p = std::to_string(proxy.port());
  // One intercepting server answers on every port, so all six attempts fail the pin.
  auto r = diagnose("127.0.0.1", ca.server.fingerprint, {proxy.port(), proxy.port(), proxy.port(), proxy.port()});
  EXPECT_FALSE(r.ok);
  std::string line = "porta " + pad(proxy.port()) + " ERRORE  certificato inatteso su 127.0.0.1:" + p +
                     ", emesso da \"Inspector, Acme\"\n";
  EXPECT_EQ(r.text, "Diagnosi della connessione a 127.0.0.1 (DATE)\n\n"
                    "DNS: 127.0.0.1\n\n"
                    "Registrazione          " + line + "Registrazione          " + line +
                    "Dispositivo assistito  " + line + "Dispositivo assistito  " + line +
                    "Chi assiste            " + line + "Chi assiste            " + line +
                    "\nEsito: almeno un canale non è raggiungibile. La connessione a Velmora è intercettata "
                    "(certificato emesso da «Inspector, Acme»): chiedere all'IT di escludere 127.0.0.1 "
                    "dall'ispezione TLS.\n");
}

TEST(Diagnose, BlockedPortsExplainTheFirstFailure) {
  TestCA ca;
  unsigned short a = refusedPort(), b = refusedPort();
  // Every port refuses. Only the verdict at the end is compared, and it names port a alone.
  auto r = diagnose("127.0.0.1", ca.server.fingerprint,
                    {a, b, b, b});
  EXPECT_FALSE(r.ok);
  std::string verdict = "\nEsito: almeno un canale non è raggiungibile. La rete blocca le connessioni verso "
                        "127.0.0.1 (porte " + std::to_string(a) + "): chiedere all'IT di autorizzarle in uscita.\n";
  ASSERT_GE(r.text.size(), verdict.size());
  EXPECT_EQ(r.text.substr(r.text.size() - verdict.size()), verdict);
}

TEST(Diagnose, UnresolvableHost) {
  // A name under .invalid never resolves, so the report stops after the DNS line and no ports are
  // needed.
  auto r = diagnose("nowhere.invalid", "AA", {});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "Diagnosi della connessione a nowhere.invalid (DATE)\n\n"
                    "DNS: ERRORE lookup nowhere.invalid: no such host\n\n"
                    "Il nome nowhere.invalid non viene risolto: controllare la connessione a Internet o il DNS "
                    "della rete.\n");
}

}  // namespace

namespace {

TEST(DiagnoseMain, ExitStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {{"velmora", "diagnosi", "-server", "https://127.0.0.1:8443", "-pin", ""}, 2, "servono -server e -pin\n"},
      {{"velmora", "diagnosi", "-server", "127.0.0.1:8443", "-pin", "AA"}, 2, "servono -server e -pin\n"},
      {{"velmora", "diagnosi", "-server", "https:///x", "-pin", "AA"}, 2, "servono -server e -pin\n"},
      {{"velmora", "diagnosi", "-server", "https://nowhere.invalid:8443", "-pin", "AA"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto r = testsupport::runProcess(VELMORA_BIN, c.args);
    // args[3] is the server value, which names the failing row.
    EXPECT_EQ(r.exitCode, c.status) << c.args[3];
    EXPECT_EQ(r.err, c.err) << c.args[3];
  }
}

}  // namespace
