/*
 * Opens a TLS connection to a server and can reach it over a second, fallback port. Dial builds
 * one or two paths, puts the path that succeeded recently first, and runs dialLoop on a strand.
 * The loop starts the first attempt, then starts the second either after kFallbackDelay or as soon
 * as the first fails. It returns the first success and stops everything when the overall deadline
 * passes. Each attempt in runAttempt resolves, connects, runs the TLS handshake and checks the
 * negotiated protocol. It reports back through DialState's event queue. Failures become lookup,
 * interception or combined dial errors. handshake runs a single attempt with its own timeout.
 */
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/strings.hpp"
#include "base/quote.hpp"
#include "base/url.hpp"
#include "netpath/netpath.hpp"

namespace netpath {

namespace {

using boost::system::error_code;
using tcp = asio::ip::tcp;
using StreamPtr = std::shared_ptr<TlsStream>;
using Clock = std::chrono::steady_clock;

// Why an attempt's socket was closed under it.
enum class Abort { None, Timeout, Canceled };

// The I/O objects of one attempt, so a deadline or a cancel can stop it.
struct AttemptIO {
  tcp::resolver resolver;
  StreamPtr stream;
  Abort abort = Abort::None;

  AttemptIO(const asio::any_io_executor& ex, asio::ssl::context& ctx)
      : resolver(ex), stream(std::make_shared<TlsStream>(ex, ctx)) {}

  // Only the first reason is kept. Closing the socket forces any pending operation to complete
  // with an error, and runAttempt checks abort after each await so it reports that reason instead
  // of the raw error.
  void stop(Abort why) {
    if (abort == Abort::None) abort = why;
    resolver.cancel();
    error_code ignored;
    stream->lowest_layer().close(ignored);
  }
};

// Any reason other than Timeout is reported as a cancel.
base::Error abortedError(std::string_view what, Abort why) {
  if (why == Abort::Timeout) return base::Error(fmt::format("{}: i/o timeout", what), base::ErrorKind::Timeout);
  return base::Error(fmt::format("{}: operation was canceled", what), base::ErrorKind::Canceled);
}

// Codes not listed here map to ErrorKind::None.
base::ErrorKind kindOf(const error_code& ec) {
  namespace e = asio::error;
  if (ec == e::timed_out) return base::ErrorKind::Timeout;
  if (ec == e::connection_refused || ec == e::connection_reset || ec == e::network_unreachable ||
      ec == e::host_unreachable || ec == e::connection_aborted || ec == e::broken_pipe ||
      ec == e::network_down || ec == e::network_reset)
    return base::ErrorKind::Network;
  if (ec == e::eof || ec == asio::ssl::error::stream_truncated) return base::ErrorKind::Closed;
  return base::ErrorKind::None;
}

// Encodes to DER the certificates the peer sent. If that stack is missing or empty, only the
// certificate being checked is used. Each i2d_X509 call runs twice: first to get the size, then to
// write into the string.
std::vector<std::string> presentedChain(X509_STORE_CTX* sc) {
  std::vector<std::string> out;
  auto add = [&out](X509* c) {
    int n = i2d_X509(c, nullptr);
    if (n <= 0) return;
    std::string der(static_cast<std::size_t>(n), '\0');
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(c, &p);
    out.push_back(std::move(der));
  };
  if (STACK_OF(X509)* sk = X509_STORE_CTX_get0_untrusted(sc)) {
    for (int i = 0; i < sk_X509_num(sk); ++i) add(sk_X509_value(sk, i));
  }
  if (out.empty())
    if (X509* leaf = X509_STORE_CTX_get0_cert(sc)) add(leaf);
  return out;
}

// What the certificate check saw during one handshake.
struct VerifyState {
  // OpenSSL calls the callback once per certificate in the chain, so the caller's check runs on
  // the first call and later calls repeat its verdict.
  bool decided = false;
  std::optional<base::Error> checkErr;  // the caller's check refused
  bool chainFailed = false;             // standard verification refused
  std::vector<std::string> presented;
};

bool isIPLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One attempt: TCP connection, TLS handshake, negotiated-protocol check. The
// caller stops io to end it early.
asio::awaitable<base::Result<StreamPtr>> runAttempt(std::shared_ptr<AttemptIO> io, std::string serverName,
                                                    std::string addr, std::string alpn, TlsConfig cfg) {
  auto hp = base::splitHostPort(addr);
  if (!hp) co_return base::fail(std::move(hp.error()));
  std::string what = fmt::format("dial tcp {}", addr);

  error_code ec;
  auto endpoints = co_await io->resolver.async_resolve(hp->host, hp->port, asio::redirect_error(asio::use_awaitable, ec));
  // The abort flag is checked before ec, because a socket closed by stop also produces an error
  // that would otherwise be reported as a network failure.
  if (io->abort != Abort::None) co_return base::fail(abortedError(what, io->abort));
  if (ec) co_return base::fail(lookupError(hp->host, ec));
  co_await asio::async_connect(io->stream->lowest_layer(), endpoints, asio::redirect_error(asio::use_awaitable, ec));
  if (io->abort != Abort::None) co_return base::fail(abortedError(what, io->abort));
  if (ec) co_return base::fail(base::Error(fmt::format("{}: {}", what, base::lowerFirst(ec.message())), kindOf(ec)));
  // A failure to set no_delay is ignored, and the handshake below overwrites ec.
  io->stream->lowest_layer().set_option(tcp::no_delay(true), ec);

  SSL* ssl = io->stream->native_handle();
  if (!isIPLiteral(serverName)) SSL_set_tlsext_host_name(ssl, serverName.c_str());
  if (!alpn.empty()) {
    // The ALPN wire form is a length byte followed by the name, so a two-letter name "xy" becomes
    // the bytes 2, 'x', 'y'.
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  auto vs = std::make_shared<VerifyState>();
  // There are three modes: no check, the caller's check on the presented chain (such as a pin), or
  // standard chain verification plus host-name matching.
  if (cfg.insecureSkipVerify) {
    io->stream->set_verify_mode(asio::ssl::verify_none);
  } else if (cfg.verify) {
    io->stream->set_verify_mode(asio::ssl::verify_peer);
    io->stream->set_verify_callback([vs, check = cfg.verify](bool, asio::ssl::verify_context& vc) {
      if (!vs->decided) {
        vs->decided = true;
        vs->presented = presentedChain(vc.native_handle());
        auto r = check(vs->presented);
        if (!r) vs->checkErr = std::move(r.error());
      }
      // Returning false after a refusal makes OpenSSL abort the handshake, which surfaces as ec
      // below.
      return !vs->checkErr;
    });
  } else {
    io->stream->set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::host_name_verification byName(serverName);
    io->stream->set_verify_callback([vs, byName](bool preverified, asio::ssl::verify_context& vc) mutable {
      if (vs->presented.empty()) vs->presented = presentedChain(vc.native_handle());
      bool ok = byName(preverified, vc);
      if (!ok) vs->chainFailed = true;
      return ok;
    });
  }

  co_await io->stream->async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (io->abort != Abort::None) co_return base::fail(abortedError(fmt::format("tls {}", addr), io->abort));
  if (ec) {
    error_code ignored;
    io->stream->lowest_layer().close(ignored);
    // A refusal by the caller's check takes priority over the TLS error text.
    if (vs->checkErr) co_return base::fail(classify(addr, *vs->checkErr));
    base::Error tlsErr(fmt::format("tls: {}", base::lowerFirst(ec.message())), kindOf(ec));
    // A certificate the standard check rejected gets an UnverifiedCertificate detail, which
    // classify turns into an interception error that names the issuer.
    if (vs->chainFailed && !vs->presented.empty()) {
      auto d = std::make_shared<UnverifiedCertificate>();
      d->Issuer = issuerDescription(vs->presented.front());
      tlsErr = base::Error(fmt::format("tls: failed to verify certificate: {}", base::lowerFirst(ec.message())),
                           base::ErrorKind::None)
                   .withDetail(d);
    }
    co_return base::fail(classify(addr, std::move(tlsErr)));
  }

  // Skipped when no ALPN was asked for and for the enrollment protocol. If the server selected
  // nothing, proto is null, the view is empty and the connection is refused.
  if (!alpn.empty() && alpn != kALPNEnroll) {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) != alpn) {
      error_code ignored;
      io->stream->lowest_layer().close(ignored);
      co_return base::failf("su {} risponde un servizio diverso da Velmora", addr);
    }
  }
  co_return io->stream;
}

// The preference table.
struct Preferences {
  std::mutex mu;
  std::map<std::string, std::chrono::system_clock::time_point> since;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

Preferences& prefs() {
  static Preferences p;
  return p;
}

struct Path {
  std::string addr;
  std::string alpn;
  bool fallback = false;
};

struct Event {
  bool timer = false;
  std::size_t index = 0;
  // Timer events carry no result, so a failure value fills the field until an attempt sets it.
  base::Result<StreamPtr> result = base::fail(base::Error());
};

// One Dial call: its paths, the attempts in flight and the queue of what
// they report. Everything runs on one strand.
struct DialState {
  // dialLoop, every attempt and every timer handler run on this strand, so ios, events and
  // finished need no lock.
  asio::strand<asio::any_io_executor> strand;
  std::vector<std::shared_ptr<AttemptIO>> ios;
  std::deque<Event> events;
  // The timer never expires and serves only as a signal: push cancels it to wake a loop that is
  // waiting.
  asio::steady_timer wake;
  bool finished = false;

  explicit DialState(asio::any_io_executor ex) : strand(asio::make_strand(ex)), wake(strand) {
    wake.expires_at(Clock::time_point::max());
  }

  void push(Event e) {
    if (finished) {
      // The dial has returned: a late connection is closed, never handed out.
      if (e.result && *e.result) {
        error_code ignored;
        (*e.result)->lowest_layer().close(ignored);
      }
      return;
    }
    events.push_back(std::move(e));
    // If the loop is not waiting, the cancel does nothing, but the event is already queued and the
    // loop checks the queue before it waits.
    wake.cancel();
  }

  void stopAll(Abort why) {
    for (auto& io : ios)
      if (io) io->stop(why);
  }
};

asio::awaitable<base::Result<StreamPtr>> dialLoop(std::shared_ptr<DialState> st, std::string host,
                                                  std::vector<Path> paths, std::string key, TlsConfig cfg) {
  std::string serverName = cfg.serverName.empty() ? host : cfg.serverName;
  // started is the index of the next path to launch, and inFlight counts attempts that have not
  // reported yet.
  std::size_t started = 0, inFlight = 0;
  std::vector<Attempt> attempts;

  auto startNext = [&] {
    std::size_t i = started++;
    ++inFlight;
    // ios and paths are filled in the same order, so an event's index selects both its path and
    // its I/O objects.
    auto io = std::make_shared<AttemptIO>(st->strand, *cfg.context);
    st->ios.push_back(io);
    auto attempt = runAttempt(io, serverName, paths[i].addr, paths[i].alpn, cfg);
    asio::co_spawn(st->strand, std::move(attempt),
                   [st, i](std::exception_ptr ep, base::Result<StreamPtr> r) {
                     // An exception inside the attempt still produces an event, so inFlight always
                     // reaches zero.
                     if (ep) r = base::fail(base::Error("dial: internal error"));
                     st->push(Event{false, i, std::move(r)});
                   });
  };

  // At the deadline every attempt is stopped with Timeout. Each then reports a timeout failure,
  // and the loop ends with a combined dial error.
  asio::steady_timer deadline(st->strand, kDialTimeout);
  deadline.async_wait([st](error_code ec) {
    if (!ec) st->stopAll(Abort::Timeout);
  });
  asio::steady_timer second(st->strand, kFallbackDelay);
  // The second start timer exists only when there is a second path to start.
  bool timerPending = paths.size() > 1;
  if (timerPending)
    second.async_wait([st](error_code ec) {
      if (!ec) st->push(Event{true});
    });

  // After finished is set, events that arrive late are dropped and their connections closed.
  // Attempts still running are stopped with Canceled.
  auto finish = [&] {
    st->finished = true;
    deadline.cancel();
    second.cancel();
    st->stopAll(Abort::Canceled);
  };

  startNext();
  auto cs = co_await asio::this_coro::cancellation_state;
  while (inFlight > 0) {
    if (st->events.empty()) {
      error_code ec;
      co_await st->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      // Cancelling this coroutine ends the wait on wake, and this check turns that into a Canceled
      // failure.
      if (cs.cancelled() != asio::cancellation_type::none) {
        finish();
        co_return base::fail(base::Error("dial: operation was canceled", base::ErrorKind::Canceled));
      }
      continue;
    }
    Event ev = std::move(st->events.front());
    st->events.pop_front();
    if (ev.timer) {
      timerPending = false;
      // If the first attempt has already failed, the second path has already started and the timer
      // does nothing.
      if (started < paths.size()) startNext();
      continue;
    }
    --inFlight;
    const Path& p = paths[ev.index];
    if (ev.result) {
      // Resetting the winner's entry keeps the stopAll inside finish from closing the stream being
      // returned.
      st->ios[ev.index].reset();  // the winner stays open
      remember(key, p.fallback);
      finish();
      co_return std::move(*ev.result);
    }
    base::Error err = std::move(ev.result.error());
    // An interception on the primary path ends the dial at once, without trying the fallback.
    if (!p.fallback && err.detail<InterceptedError>()) {
      finish();
      co_return base::fail(dialError(host, {Attempt{p.addr, std::move(err)}}));
    }
    attempts.push_back(Attempt{p.addr, std::move(err)});
    if (started < paths.size()) startNext();
  }
  // Reached only when every started attempt failed, so attempts holds one entry per path tried.
  finish();
  co_return base::fail(dialError(host, std::move(attempts)));
}

}  // namespace

// The three "not found" codes share one message, and any other code keeps its own text.
base::Error lookupError(const std::string& host, boost::system::error_code ec) {
  std::string why = (ec == asio::error::host_not_found || ec == asio::error::no_data ||
                     ec == asio::error::host_not_found_try_again)
                        ? "no such host"
                        : base::lowerFirst(ec.message());
  auto lookup = std::make_shared<LookupError>();
  lookup->Name = host;
  return base::Error(fmt::format("lookup {}: {}", host, why), base::ErrorKind::NameResolution).withDetail(lookup);
}

// TLS 1.2 is the lowest version accepted on connections made with this context.
std::shared_ptr<asio::ssl::context> newClientContext() {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  return ctx;
}

// The message lists each attempt as "addr: message", joined by "; ", and causes keeps every
// attempt's error.
base::Error dialError(std::string host, std::vector<Attempt> attempts) {
  std::string list;
  std::vector<base::Error> causes;
  for (const auto& a : attempts) {
    if (!list.empty()) list += "; ";
    list += fmt::format("{}: {}", a.Addr, a.Err.message());
    causes.push_back(a.Err);
  }
  auto d = std::make_shared<Error>();
  d->Host = host;
  d->Attempts = std::move(attempts);
  return base::Error(fmt::format("{} non raggiungibile ({})", host, list), base::ErrorKind::None, std::move(causes))
      .withDetail(d);
}

base::Error interceptedError(std::string addr, std::string issuer) {
  std::string text = fmt::format("certificato inatteso su {}, emesso da {}", addr, base::quote(issuer));
  auto d = std::make_shared<InterceptedError>();
  d->Addr = std::move(addr);
  d->Issuer = std::move(issuer);
  return base::Error(std::move(text), base::ErrorKind::Intercepted).withDetail(d);
}

// Both kinds of certificate detail become an Intercepted error tied to addr and carrying the
// issuer found earlier.
base::Error classify(std::string_view addr, base::Error err) {
  if (auto* ie = err.detail<InterceptedError>()) return interceptedError(std::string(addr), ie->Issuer);
  if (auto* uc = err.detail<UnverifiedCertificate>()) return interceptedError(std::string(addr), uc->Issuer);
  return err;
}

// Returns "CN, O" from the issuer when both are present, otherwise whichever one exists, and the
// fallback text when the DER does not parse or neither field exists.
std::string issuerDescription(std::string_view der) {
  auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!cert) return "sconosciuto";
  auto field = [cert](int nid) -> std::string {
    X509_NAME* name = X509_get_issuer_name(cert);
    // Only the first entry with that NID is read.
    int idx = X509_NAME_get_index_by_NID(name, nid, -1);
    if (idx < 0) return {};
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return out;
  };
  std::string cn = field(NID_commonName), org = field(NID_organizationName);
  X509_free(cert);
  if (!cn.empty() && !org.empty()) return cn + ", " + org;
  if (!cn.empty()) return cn;
  if (!org.empty()) return org;
  return "sconosciuto";
}

bool preferFallback(const std::string& key) {
  auto& p = prefs();
  std::lock_guard lk(p.mu);
  auto it = p.since.find(key);
  if (it == p.since.end()) return false;
  // An entry older than kPreferenceLifetime is erased, so the next dial tries the primary path
  // first again.
  if (p.now() - it->second > kPreferenceLifetime) {
    p.since.erase(it);
    return false;
  }
  return true;
}

// A success on the primary path clears the key. try_emplace keeps an existing timestamp, so the
// lifetime counts from the first fallback success and later successes do not extend it.
void remember(const std::string& key, bool usedFallback) {
  auto& p = prefs();
  std::lock_guard lk(p.mu);
  if (!usedFallback) {
    p.since.erase(key);
    return;
  }
  p.since.try_emplace(key, p.now());
}

void setPreferenceClock(std::function<std::chrono::system_clock::time_point()> now) {
  auto& p = prefs();
  std::lock_guard lk(p.mu);
  p.now = std::move(now);
}

void resetPreferences() {
  auto& p = prefs();
  std::lock_guard lk(p.mu);
  p.since.clear();
}

asio::awaitable<base::Result<std::shared_ptr<TlsStream>>> Dial(std::string address, std::string alpn,
                                                               TlsConfig cfg, DialOptions opts) {
  auto hp = base::splitHostPort(address);
  if (!hp) {
    std::string text = fmt::format("indirizzo non valido {}: {}", base::quote(address), hp.error().message());
    co_return base::fail(base::Error(std::move(text), base::ErrorKind::Invalid, {std::move(hp.error())}));
  }
  if (!cfg.context) cfg.context = newClientContext();

  std::vector<Path> paths;
  std::string fallbackPort = std::to_string(opts.fallbackPort);
  // An address that already uses the fallback port gets one path, with the ALPN.
  if (hp->port == fallbackPort) {
    paths.push_back(Path{address, alpn, false});
  } else {
    paths.push_back(Path{address, "", false});
    paths.push_back(Path{base::joinHostPort(hp->host, fallbackPort), alpn, true});
  }
  std::string key = hp->host + "|" + alpn;
  // Swapping the paths only changes the order; the other path can still run after the delay.
  if (paths.size() == 2 && preferFallback(key)) std::swap(paths[0], paths[1]);

  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<DialState>(ex);
  auto loop = dialLoop(st, hp->host, std::move(paths), std::move(key), std::move(cfg));
  // The loop runs on the state's strand while this coroutine waits for its result.
  co_return co_await asio::co_spawn(st->strand, std::move(loop), asio::use_awaitable);
}

// Runs one attempt with no fallback, on its own strand, and stops it through the guard timer once
// timeout passes.
asio::awaitable<base::Result<std::shared_ptr<TlsStream>>> handshake(std::string serverName, std::string addr,
                                                                    std::string alpn, TlsConfig cfg,
                                                                    std::chrono::steady_clock::duration timeout) {
  if (!cfg.context) cfg.context = newClientContext();
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto io = std::make_shared<AttemptIO>(strand, *cfg.context);
  auto guard = std::make_shared<asio::steady_timer>(strand, timeout);
  guard->async_wait([io](error_code ec) {
    if (!ec) io->stop(Abort::Timeout);
  });
  auto attempt = runAttempt(io, std::move(serverName), std::move(addr), std::move(alpn), std::move(cfg));
  auto r = co_await asio::co_spawn(strand, std::move(attempt), asio::use_awaitable);
  auto cancelGuard = [guard] { guard->cancel(); };
  // The cancel is posted to the strand so it runs on the same strand as the guard's handler, and
  // the handler's copy of io keeps the attempt alive until then.
  asio::post(strand, cancelGuard);
  co_return r;
}

}  // namespace netpath
