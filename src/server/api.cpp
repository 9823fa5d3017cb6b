// The HTTPS enrollment and administration API: one connection, request after
// request, each routed by its exact path.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "asio/blocking.hpp"
#include "base/json.hpp"
#include "base/quote.hpp"
#include "proto/records.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

namespace server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto kHandshakeTimeout = 10s;
// Also bounds how long a kept-alive connection may sit idle.
constexpr auto kHeaderTimeout = 10s;
// A body must arrive, and a reply be taken, at some pace.
constexpr auto kBodyTimeout = 60s;
// After a reply that ends the connection, what the client still sends is
// read and dropped for a moment, so its reply is not lost to a reset.
constexpr auto kLingerTime = 500ms;
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kEnrollBodyLimit = 1 << 20;
constexpr std::uint64_t kTokensBodyLimit = 64 << 10;
// Longest token lifetime: far beyond any real use, well inside what a time stamp holds.
constexpr std::int64_t kMaxTokenTTLSec = 100LL * 366 * 24 * 3600;

constexpr std::string_view kPlain = "text/plain; charset=utf-8";
constexpr std::string_view kJSON = "application/json";

using HeaderParser = http::request_parser<http::empty_body>;
using BodyParser = http::request_parser<http::string_body>;

// Cancels the stream's pending operations once d has passed, unless it has
// gone out of scope first.
class Deadline {
 public:
  Deadline(TlsStream& stream, steady_clock::duration d)
      : state_(std::make_shared<State>()), timer_(stream.get_executor(), d) {
    timer_.async_wait([st = state_, &stream](boost::system::error_code ec) {
      if (ec || !st->active) return;
      st->fired = true;
      boost::system::error_code ignored;
      stream.lowest_layer().cancel(ignored);
    });
  }
  ~Deadline() {
    state_->active = false;
    timer_.cancel();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  bool fired() const { return state_->fired; }

 private:
  struct State {
    bool active = true;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
  asio::steady_timer timer_;
};

struct Reply {
  http::status status = http::status::ok;
  std::string_view contentType = kPlain;
  std::string body;
  bool nosniff = false;
};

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

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string httpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::array<char, 64> buf{};
  std::size_t n = std::strftime(buf.data(), buf.size(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf.data(), n);
}

// One request on its way through the handlers.
struct Exchange {
  Server& s;
  TlsStream& conn;
  beast::flat_buffer& buf;
  HeaderParser& header;  // moved from once the body is read
  std::string ip;
  http::verb method = http::verb::unknown;
  std::string authorization;
  bool expectContinue = false;
  bool bodyPending = false;  // bytes of the body are still on the wire
  bool broken = false;       // the stream is no longer at a request boundary
};

asio::awaitable<boost::system::error_code> sendContinue(Exchange& x) {
  http::response<http::empty_body> cont{http::status::continue_, 11};
  Deadline d(x.conn, kBodyTimeout);
  auto [ec, n] = co_await http::async_write(x.conn, cont, kTuple);
  co_return ec;
}

// The request's body, at most limit bytes. A larger body fails without being
// read when its length is announced, and as soon as it passes the limit otherwise.
asio::awaitable<base::Result<std::string>> readBody(Exchange& x, std::uint64_t limit) {
  if (!x.bodyPending) co_return std::string();
  auto tooLarge = base::Error("http: request body too large", base::ErrorKind::TooLarge);
  if (auto len = x.header.content_length(); len && *len > limit) {
    x.broken = true;
    co_return base::fail(std::move(tooLarge));
  }
  x.broken = true;  // until the whole body is in
  if (x.expectContinue) {
    auto ec = co_await sendContinue(x);
    if (ec) co_return base::fail(proto::streamError(ec));
  }
  BodyParser p(std::move(x.header));
  p.body_limit(limit);
  Deadline d(x.conn, kBodyTimeout);
  auto [ec, n] = co_await http::async_read(x.conn, x.buf, p, kTuple);
  if (ec == http::error::body_limit) co_return base::fail(std::move(tooLarge));
  if (d.fired()) co_return base::fail(base::Error("i/o timeout", base::ErrorKind::Timeout));
  if (ec) co_return base::fail(proto::streamError(ec));
  x.bodyPending = false;
  x.broken = false;
  co_return std::move(p.get().body());
}

asio::awaitable<Reply> handleEnroll(Exchange& x) {
  Server& s = x.s;
  if (x.method != http::verb::post) co_return httpError(http::status::method_not_allowed, "POST only");
  if (!s.enrollLim.Allow(x.ip)) {
    s.audit("ENROLL RATE-LIMITED ip={}", x.ip);
    co_return httpError(http::status::too_many_requests, "troppe richieste di enrollment, riprova più tardi");
  }

  auto body = co_await readBody(x, kEnrollBodyLimit);
  if (!body) co_return httpError(http::status::bad_request, "bad request: " + body.error().message());
  // Only the first JSON value counts; whatever follows it is ignored.
  auto req = base::decodeJson<proto::EnrollRequest>(*body);
  if (!req) co_return httpError(http::status::bad_request, "bad request: " + req.error().message());
  if (auto csr = pki::ParseCSR(req->csr_pem); !csr)
    co_return httpError(http::status::bad_request, "bad csr: " + csr.error().message());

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

  auto cert = s.ca.SignCSR(req->csr_pem, dev->id);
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
  auto body = co_await readBody(x, kTokensBodyLimit);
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

// Writes the reply; for HEAD only its header.
asio::awaitable<boost::system::error_code> writeReply(TlsStream& conn, Reply& reply, bool head, bool keepAlive) {
  http::response<http::string_body> res{reply.status, 11};
  res.set(http::field::date, httpDate());
  res.set(http::field::content_type, reply.contentType);
  if (reply.nosniff) res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(keepAlive);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  Deadline d(conn, kBodyTimeout);
  if (head) {
    http::response<http::empty_body> h{std::move(res.base())};
    auto [ec, n] = co_await http::async_write(conn, h, kTuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(conn, res, kTuple);
  co_return ec;
}

// Ends the sending side, then drops what the client still sends for a moment
// before the socket is closed.
asio::awaitable<void> lingeringClose(TlsStream& conn) {
  boost::system::error_code ec;
  conn.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  Deadline d(conn, kLingerTime);
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] = co_await conn.next_layer().async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    total += n;
  }
}

// The reply to a request that could not be parsed; the connection ends after it.
Reply badRequest(boost::system::error_code ec) {
  if (ec == http::error::header_limit)
    return Reply{http::status::request_header_fields_too_large, kPlain, "431 Request Header Fields Too Large", false};
  return Reply{http::status::bad_request, kPlain, "400 Bad Request", false};
}

bool isParseError(boost::system::error_code ec) {
  return ec.category() == http::make_error_code(http::error::header_limit).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool isQuietClose(boost::system::error_code ec) {
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == http::error::end_of_stream;
}

asio::awaitable<void> serveRequests(Server& s, const StreamPtr& conn, bool handshakeDone) {
  if (!handshakeDone) {
    Deadline d(*conn, kHandshakeTimeout);
    auto [ec] = co_await conn->async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) {
      if (!d.fired() && !isQuietClose(ec))
        base::logf("http: TLS handshake error from {}: {}", remoteAddr(*conn), proto::streamError(ec).message());
      co_return;
    }
  }
  const std::string ip = clientIP(remoteAddr(*conn));
  beast::flat_buffer buf;
  for (;;) {
    HeaderParser header;
    header.header_limit(kHeaderLimit);
    header.body_limit(boost::none);  // each route sets its own
    boost::system::error_code ec;
    {
      Deadline d(*conn, kHeaderTimeout);
      auto [rec, n] = co_await http::async_read_header(*conn, buf, header, kTuple);
      ec = rec;
      if (ec && d.fired()) co_return;
    }
    if (ec) {
      // A request that cannot be parsed gets a plain refusal; a closed or
      // broken connection gets nothing.
      if (isParseError(ec)) {
        Reply r = badRequest(ec);
        if (!co_await writeReply(*conn, r, false, false)) co_await lingeringClose(*conn);
      }
      co_return;
    }

    const auto& req = header.get();
    Exchange x{.s = s,
               .conn = *conn,
               .buf = buf,
               .header = header,
               .ip = ip,
               .method = req.method(),
               .authorization = std::string(req[http::field::authorization]),
               .expectContinue = beast::iequals(req[http::field::expect], "100-continue"),
               .bodyPending = !header.is_done(),
               .broken = false};
    bool keepAlive = req.keep_alive();
    std::string_view target = req.target();
    std::string path(target.substr(0, target.find('?')));

    Reply reply = co_await route(x, path);
    bool closeAfter = !keepAlive || x.bodyPending || x.broken;
    bool head = x.method == http::verb::head;
    if (co_await writeReply(*conn, reply, head, !closeAfter)) co_return;
    if (closeAfter) {
      co_await lingeringClose(*conn);
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> serveHTTP(Server& s, StreamPtr conn, bool handshakeDone) {
  Closer closer{conn};
  try {
    co_await serveRequests(s, conn, handshakeDone);
  } catch (const std::exception& e) {
    base::logf("http: {}: {}", remoteAddr(*conn), e.what());
  }
}

}  // namespace server
