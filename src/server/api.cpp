// The HTTPS enrollment and administration API: the handlers behind each
// exact path, and the TLS connection they are served on.
#include "server/api.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <exception>
#include <optional>

#include "asio/blocking.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "proto/records.hpp"
#include "store/store.hpp"

namespace server::api {

namespace {

constexpr auto kHandshakeTimeout = 10s;
// Longest token lifetime: far beyond any real use, well inside what a time stamp holds.
constexpr std::int64_t kMaxTokenTTLSec = 100LL * 366 * 24 * 3600;

// A plain-text error: the message and a line feed.
Reply httpError(http::status status, std::string_view msg) {
  Reply r{status, kPlain, std::string(msg), true};
  r.body += '\n';
  return r;
}

template <class T>
void appendJsonValue(std::string& out, const T& v) {
  base::appendJson(out, v);
}
template <class T>
void appendJsonValue(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    base::appendJson(out, list[i]);
  }
  out += ']';
}

// The value as JSON and a line feed.
template <class T>
Reply writeJSON(http::status status, const T& v) {
  Reply r{status, kJSON, {}, false};
  appendJsonValue(r.body, v);
  r.body += '\n';
  return r;
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The first six characters of a token, enough to tell tokens apart in a log.
std::string_view safePrefix(std::string_view s) { return s.substr(0, std::min<std::size_t>(s.size(), 6)); }

// A value from the request as an audit field: as it is when it is one plain
// word, quoted otherwise, so no client text can forge a line or a field.
std::string auditField(std::string_view s) {
  std::string q = base::quote(s);
  bool plain = q.size() == s.size() + 2 && s.find(' ') == std::string_view::npos;
  return plain ? std::string(s) : q;
}

asio::awaitable<Reply> handleEnroll(Exchange& x) {
  Server& s = x.s;
  if (x.method != http::verb::post) co_return httpError(http::status::method_not_allowed, "POST only");
  if (!s.enrollLim.Allow(x.ip)) {
    s.audit("ENROLL RATE-LIMITED ip={}", x.ip);
    co_return httpError(http::status::too_many_requests, "troppe richieste di enrollment, riprova più tardi");
  }

  auto body = co_await x.readBody(kEnrollBodyLimit);
  if (!body) co_return httpError(http::status::bad_request, "bad request: " + body.error().message());
  // Only the first JSON value counts; whatever follows it is ignored.
  auto req = base::decodeJson<proto::EnrollRequest>(*body);
  if (!req) co_return httpError(http::status::bad_request, "bad request: " + req.error().message());
  // Read once: checked here, signed below.
  auto csr = pki::ParseCSR(req->csr_pem);
  if (!csr) co_return httpError(http::status::bad_request, "bad csr: " + csr.error().message());

  store::DeviceDetails details{req->info.hostname, req->info.os, req->info.arch, req->info.agent_ver};
  base::Result<store::Device> dev;
  if (!req->token.empty()) {
    // The store's changes wait for the disk: off the I/O threads.
    auto consume = [&s, &req, &details] { return s.st->ConsumeToken(req->token, details); };
    dev = co_await vasio::runBlocking(std::move(consume));
  } else if (!s.open) {
    co_return httpError(http::status::forbidden, "registrazione libera non abilitata: serve un token");
  } else {
    if (!s.regLim.Allow(x.ip)) {
      s.audit("REGISTER RATE-LIMITED ip={}", x.ip);
      co_return httpError(http::status::too_many_requests, "troppe registrazioni, riprova più tardi");
    }
    auto reg = [&s, &details] { return s.st->Register(details); };
    dev = co_await vasio::runBlocking(std::move(reg));
  }
  if (!dev) {
    s.audit("ENROLL DENIED host={} os={} token={}.. err={}", base::quote(details.hostname),
            auditField(details.os), auditField(safePrefix(req->token)), dev.error().message());
    co_return httpError(http::status::forbidden, dev.error().message());
  }

  auto cert = s.ca.SignRequest(csr->get(), dev->id);
  if (!cert) co_return httpError(http::status::bad_request, "sign csr: " + cert.error().message());
  s.audit("ENROLL OK device={} host={} os={} arch={}", dev->id, base::quote(details.hostname),
          auditField(details.os), auditField(details.arch));
  co_return writeJSON(http::status::ok, proto::EnrollResponse{dev->id, std::move(*cert), s.ca.CertPEM});
}

// The refusal when the request may not reach an administrator handler.
std::optional<Reply> requireAdmin(Exchange& x) {
  Server& s = x.s;
  if (s.authLim.Exhausted(x.ip)) {
    s.audit("ADMIN API LOCKED ip={}", x.ip);
    return httpError(http::status::too_many_requests, "troppi tentativi, riprova più tardi");
  }
  // The scheme word ("Bearer ") is skipped, not compared.
  std::string_view h = x.authorization;
  if (h.size() > 7 && equalConstantTime(h.substr(7), s.adminToken)) return std::nullopt;
  s.authLim.Penalize(x.ip, 3);
  return httpError(http::status::unauthorized, "unauthorized");
}

Reply handleDevices(Exchange& x) { return writeJSON(http::status::ok, x.s.st->ListDevices()); }

struct MintRequest {
  std::string label;
  std::int64_t ttl_sec = 0;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("label", &MintRequest::label),
                      base::jsonField("ttl_sec", &MintRequest::ttl_sec)};
  }
};

asio::awaitable<Reply> handleTokens(Exchange& x) {
  Server& s = x.s;
  if (x.method == http::verb::get) co_return writeJSON(http::status::ok, s.st->ListTokens());
  if (x.method != http::verb::post) co_return httpError(http::status::method_not_allowed, "GET or POST");

  // A body that is missing, too large or not decodable asks for the defaults.
  MintRequest mint;
  auto body = co_await x.readBody(kTokensBodyLimit);
  if (body) {
    if (auto m = base::decodeJson<MintRequest>(*body)) mint = std::move(*m);
  }
  std::chrono::nanoseconds ttl = 24h;
  if (mint.ttl_sec >= 1) ttl = std::chrono::seconds(std::min(mint.ttl_sec, kMaxTokenTTLSec));
  auto create = [&s, &mint, ttl] { return s.st->CreateToken(mint.label, ttl); };
  auto tok = co_await vasio::runBlocking(std::move(create));
  if (!tok) co_return httpError(http::status::internal_server_error, tok.error().message());
  co_return writeJSON(http::status::ok, *tok);
}

bool isQuietClose(boost::system::error_code ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == http::error::end_of_stream;
}

// The TLS handshake, unless the shared port has done it, then the requests.
asio::awaitable<void> serveTLS(Server& s, TlsStream& conn, bool handshakeDone) {
  if (!handshakeDone) {
    Deadline<TlsStream> d(conn, kHandshakeTimeout);
    auto [ec] = co_await conn.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      if (!d.fired() && !isQuietClose(ec))
        base::logf("http: TLS handshake error from {}: {}", remoteAddr(conn), proto::streamError(ec).message());
      co_return;
    }
  }
  co_await serveRequests(s, conn, clientIP(remoteAddr(conn)));
}

}  // namespace

asio::awaitable<Reply> route(Exchange& x, std::string_view path) {
  if (path == "/healthz") co_return Reply{http::status::ok, kPlain, "ok", false};
  if (path == "/api/v1/enroll") co_return co_await handleEnroll(x);
  if (path == "/api/v1/devices") {
    if (auto refused = requireAdmin(x)) co_return std::move(*refused);
    co_return handleDevices(x);
  }
  if (path == "/api/v1/tokens") {
    if (auto refused = requireAdmin(x)) co_return std::move(*refused);
    co_return co_await handleTokens(x);
  }
  co_return httpError(http::status::not_found, "404 page not found");
}

std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::array<char, 64> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

}  // namespace server::api

namespace server {

asio::awaitable<void> serveHTTP(Server& s, StreamPtr conn, bool handshakeDone) {
  Closer closer{conn};
  try {
    co_await api::serveTLS(s, *conn, handshakeDone);
  } catch (const std::exception& e) {
    base::logf("http: {}: {}", remoteAddr(*conn), e.what());
  }
}

}  // namespace server
