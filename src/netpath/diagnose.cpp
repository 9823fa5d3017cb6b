/*
 * Checks whether the server can be reached and writes a report for a person to read. Diagnose
 * first resolves the host and prints the distinct addresses. Then, for each of three channels, it
 * runs two TLS probes: one on the channel's own port with no ALPN, and one on the fallback port
 * with the channel's ALPN. Each probe result is printed as it arrives. The report ends with a
 * verdict and, on failure, one explanation. DiagnoseMain parses the flags, runs Diagnose on a
 * private io_context and turns its result into the exit status.
 */
#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "base/buildinfo.hpp"
#include "base/flags.hpp"
#include "base/url.hpp"
#include "netpath/netpath.hpp"

namespace netpath {

namespace {

// Applies to each probe on its own, so a full run with six probes can take up to a minute.
constexpr auto kProbeTimeout = std::chrono::seconds(10);

std::string localNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  // strftime returns 0 when the text does not fit in buf, which turns the timestamp into an empty
  // string.
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

}  // namespace

asio::awaitable<bool> Diagnose(std::ostream& out, std::string host, std::string pin, DiagnosePorts p) {
  out << fmt::format("Diagnosi della connessione a {} ({})\n\n", host, localNow());

  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  boost::system::error_code ec;
  // The service is empty because only the addresses are wanted here, and each probe resolves again
  // with its own port.
  auto found = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    base::Error err = lookupError(host, ec);
    out << fmt::format("DNS: ERRORE {}\n\n{}\n", err.message(), Explain(&err));
    out.flush();
    co_return false;
  }
  std::vector<std::string> addrs;
  // Different entries can repeat an address, so each one is kept once, in first-seen order.
  for (const auto& entry : found) {
    std::string a = entry.endpoint().address().to_string();
    if (std::find(addrs.begin(), addrs.end(), a) == addrs.end()) addrs.push_back(a);
  }
  std::string joined;
  for (const auto& a : addrs) joined += (joined.empty() ? "" : ", ") + a;
  out << fmt::format("DNS: {}\n\n", joined);
  out.flush();

  struct Channel {
    const char* name;
    std::string port;
    std::string_view alpn;
  };
  const Channel channels[] = {
      {"Registrazione", std::to_string(p.enroll), kALPNEnroll},
      {"Dispositivo assistito", std::to_string(p.control), kALPNControl},
      {"Chi assiste", std::to_string(p.op), kALPNOperator},
  };
  // Every probe shares one context and checks the certificate against the pin, not by chain and
  // host name.
  TlsConfig cfg;
  cfg.context = newClientContext();
  cfg.verify = PinVerifier(pin);

  bool all = true;
  std::optional<std::string> explanation;
  // A channel counts as reachable when either of its two probes succeeds, so the verdict fails
  // only if both fail for some channel.
  for (const auto& ch : channels) {
    bool reachable = false;
    struct Probe {
      std::string port;
      std::string alpn;
    };
    const Probe probes[] = {{ch.port, ""}, {std::to_string(p.fallback), std::string(ch.alpn)}};
    for (const auto& pr : probes) {
      std::string addr = base::joinHostPort(host, pr.port);
      std::string label = fmt::format("{:<22} porta {:<4}", ch.name, pr.port);
      auto start = std::chrono::steady_clock::now();
      auto r = co_await handshake(host, addr, pr.alpn, cfg, kProbeTimeout);
      if (!r) {
        out << fmt::format("{} ERRORE  {}\n", label, r.error().message());
        bool intercepted = r.error().detail<InterceptedError>() != nullptr;
        // The first failure supplies the explanation, but an interception always replaces it, so a
        // later interception outranks an earlier plain error.
        if (!explanation || intercepted) {
          base::Error one = dialError(host, {Attempt{addr, r.error()}});
          explanation = Explain(&one);
        }
      } else {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        boost::system::error_code ignored;
        (*r)->lowest_layer().close(ignored);
        out << fmt::format("{} OK      {} ms\n", label, ms.count());
        reachable = true;
      }
      out.flush();
    }
    all = all && reachable;
  }
  if (all)
    out << "\nEsito: Velmora raggiunge il server.\n";
  else
    out << fmt::format("\nEsito: almeno un canale non è raggiungibile. {}\n", explanation.value_or(""));
  out.flush();
  co_return all;
}

void DiagnoseMain(std::vector<std::string> args) {
  base::FlagSet fs("diagnosi");
  auto* server = fs.String("server", std::string(base::defaultServerURL()),
                           "indirizzo del server, es. https://host:8443");
  auto* pin = fs.String("pin", std::string(base::defaultServerPin()), "impronta SHA-256 del certificato del server");
  fs.parseOrExit(args);

  auto u = base::parseURL(*server);
  // Both flags are required, and the host must parse out of the URL, or the program exits with
  // status 2.
  if (!u || u->hostname().empty() || pin->empty()) {
    std::fputs("servono -server e -pin\n", stderr);
    std::exit(2);
  }
  asio::io_context io;
  auto run = Diagnose(std::cout, u->hostname(), *pin);
  // use_future lets the result be read after io.run() returns, and a true result becomes exit
  // status 0.
  auto done = asio::co_spawn(io, std::move(run), asio::use_future);
  io.run();
  std::exit(done.get() ? 0 : 1);
}

}  // namespace netpath
