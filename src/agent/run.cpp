#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "asio/blocking.hpp"
#include "agent/access.hpp"
#include "agent/agent.hpp"
#include "agent/identity.hpp"
#include "agent/paths.hpp"
#include "agent/session.hpp"
#include "base/files.hpp"
#include "base/flags.hpp"
#include "base/log.hpp"
#include "base/url.hpp"

namespace agent {

namespace {

using namespace std::chrono_literals;

struct SessionValues {
  std::mutex mu;
  std::string consent = "prompt";
  std::string unattended;
};

SessionValues& values() {
  static SessionValues v;
  return v;
}

// Columns a text takes: one per UTF-8 code point.
std::size_t columns(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string padTo(std::string s, std::size_t width) {
  std::size_t w = columns(s);
  if (w < width) s.append(width - w, ' ');
  return s;
}

// At most n bytes, never ending inside a UTF-8 sequence.
std::string cutBytes(const std::string& s, std::size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

StopSignal::StopSignal(asio::any_io_executor ex)
    : ex_(std::move(ex)), timer_(std::make_shared<asio::steady_timer>(ex_, asio::steady_timer::time_point::max())) {}

void StopSignal::close() {
  if (closed_.exchange(true)) return;
  asio::post(ex_, [t = timer_] { t->cancel(); });
}

asio::awaitable<void> StopSignal::wait() {
  while (!closed_.load()) {
    boost::system::error_code ec;
    co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

std::chrono::seconds Backoff::next(bool cleanEnd, std::chrono::steady_clock::duration lasted) {
  if (cleanEnd || lasted > 60s) delay = 1s;
  auto wait = delay;
  if (delay < 30s) delay *= 2;
  return wait;
}

std::string consentMode() {
  std::lock_guard lk(values().mu);
  return values().consent;
}

std::string unattendedPath() {
  std::lock_guard lk(values().mu);
  return values().unattended;
}

void setSessionValues(std::string consent, std::string unattended) {
  std::lock_guard lk(values().mu);
  values().consent = std::move(consent);
  values().unattended = std::move(unattended);
}

std::string deriveControlAddr(const std::string& serverURL) {
  if (serverURL.empty()) return {};
  auto u = base::parseURL(serverURL);
  if (!u || u->hostname().empty()) return {};
  return base::joinHostPort(u->hostname(), "8444");
}

std::string hostnameOr(const std::string& fallback) {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return fallback;
  return buf;
}

std::string bannerText(const std::string& deviceID, const std::string& controlAddr) {
  constexpr std::size_t kInside = 61;
  std::string rule;
  for (std::size_t i = 0; i < kInside; ++i) rule += "─";
  auto row = [&](const std::string& content) { return "  │" + padTo("  " + content, kInside) + "│\n"; };
  std::string out = "\n";
  out += "  ┌" + rule + "┐\n";
  out += row("VELMORA — agente di assistenza remota");
  out += row("Questo computer è collegato per supporto tecnico.");
  out += row("device: " + padTo(cutBytes(deviceID, 50), 50) + " ");
  out += row("server: " + padTo(cutBytes(controlAddr, 50), 50) + " ");
  out += row("I log di sessione sono registrati localmente.");
  out += "  └" + rule + "┘\n";
  return out;
}

void printBanner(const std::string& deviceID, const std::string& controlAddr) {
  std::string text = bannerText(deviceID, controlAddr);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

asio::awaitable<base::Result<>> Run(std::shared_ptr<StopSignal> stop, Config cfg) {
  using namespace asio::experimental::awaitable_operators;
  if (auto r = base::makeDirs(cfg.StateDir, 0700); !r) co_return base::fail(base::wrapf(r.error(), "state dir: {}", r.error().message()));
  recoverUploads(cfg.StateDir);

  std::string mode = cfg.Consent == "auto" ? "auto" : cfg.Consent == "notify" ? "notify" : "prompt";
  setSessionValues(mode, base::joinPath(cfg.StateDir, std::string(kUnattendedFile)));

  if (!enrolled(cfg.StateDir)) {
    if (cfg.ServerURL.empty()) co_return base::failf("not enrolled yet: provide -server for first enrollment");
    auto r = co_await enroll(cfg.StateDir, cfg.ServerURL, cfg.Token, cfg.Pin, cfg.Insecure);
    if (!r) co_return base::fail(base::wrapf(r.error(), "enrollment failed: {}", r.error().message()));
    base::logf("enrollment complete");
    if (cfg.OnEnrolled) cfg.OnEnrolled();
  }

  std::string id = readDeviceID(cfg.StateDir);
  std::string controlAddr = cfg.Control.empty() ? deriveControlAddr(cfg.ServerURL) : cfg.Control;
  if (controlAddr.empty()) co_return base::failf("control address unknown: pass -control host:port");
  printBanner(id, controlAddr);

  auto ex = co_await asio::this_coro::executor;
  Backoff backoff;
  for (;;) {
    auto started = std::chrono::steady_clock::now();
    auto session = co_await runControl(cfg.StateDir, controlAddr, id, cfg.RenewBefore, stop, cfg.OnConnect);
    if (!session) {
      base::logf("control channel closed: {}", session.error().message());
      if (cfg.OnError) cfg.OnError(session.error());
    }
    if (cfg.OnDisconnect) cfg.OnDisconnect();
    auto wait = backoff.next(session.has_value(), std::chrono::steady_clock::now() - started);
    if (stop && stop->closed()) co_return base::Result<>{};
    asio::steady_timer timer(ex, wait);
    if (stop) {
      auto stopped = stop->wait();
      auto slept = timer.async_wait(asio::use_awaitable);
      auto either = std::move(stopped) || std::move(slept);
      auto which = co_await std::move(either);
      if (which.index() == 0) co_return base::Result<>{};
    } else {
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
}

void Main(std::vector<std::string> args) {
  vasio::tuneAllocator();
  base::logger().setPrefix(base::LogPrefix::UTC);
  if (!args.empty()) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "set-access") return setAccessMain(std::move(rest));
    if (args[0] == "disable-access") return disableAccessMain(std::move(rest));
  }
  base::FlagSet fs("agent");
  auto* server = fs.String("server", "", "Velmora server base URL, e.g. https://host:8443 (required for first enrollment)");
  auto* token = fs.String("token", "", "single-use enrollment token (first run only)");
  auto* pin = fs.String("pin", "", "expected server certificate SHA-256 fingerprint (recommended)");
  auto* control = fs.String("control", "", "control channel host:port (default: server host :8444)");
  auto* state = fs.String("state", defaultStateDir(), "directory for agent key/cert/state");
  auto* insecure = fs.Bool("insecure", false, "skip server cert verification during enrollment (lab only)");
  auto* consent = fs.String("consent", "prompt", "on-screen consent: prompt (chiedi), notify (solo avviso), auto (nessuna UI)");
  auto* renew = fs.Duration("renew-before", kDefaultRenewBefore,
                            "rinnova il certificato se scade entro questo intervallo (default 30 giorni)");
  fs.parseOrExit(args);

  Config cfg;
  cfg.ServerURL = *server;
  cfg.Token = *token;
  cfg.Pin = *pin;
  cfg.Control = *control;
  cfg.StateDir = *state;
  cfg.Insecure = *insecure;
  cfg.Consent = *consent;
  cfg.RenewBefore = std::chrono::duration_cast<std::chrono::seconds>(*renew);

  asio::io_context io;
  auto run = Run(nullptr, std::move(cfg));
  auto done = asio::co_spawn(io, std::move(run), asio::use_future);
  io.run();
  auto r = done.get();
  if (!r) base::fatalf("{}", r.error().message());
}

}  // namespace agent
