// The HTTPS API's request loop over any byte stream: the server runs it on
// its TLS connections, the request-path fuzz target on bytes in memory. The
// handlers behind route() never see the stream.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "base/error.hpp"
#include "proto/framing.hpp"
#include "server/server.hpp"

namespace server::api {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

inline constexpr auto kHeaderTimeout = 10s;  // also how long a kept-alive connection may sit idle
inline constexpr auto kBodyTimeout = 60s;    // a body must arrive, and a reply be taken, at some pace
// After a reply that ends the connection, what the client still sends is
// read and dropped for a moment, so its reply is not lost to a reset.
inline constexpr auto kLingerTime = 500ms;
inline constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

inline constexpr std::size_t kHeaderLimit = 8 * 1024;
inline constexpr std::uint64_t kEnrollBodyLimit = 1 << 20;
inline constexpr std::uint64_t kTokensBodyLimit = 64 << 10;

inline constexpr std::string_view kPlain = "text/plain; charset=utf-8";
inline constexpr std::string_view kJSON = "application/json";

struct Reply {
  http::status status = http::status::ok;
  std::string_view contentType = kPlain;
  std::string body;
  bool nosniff = false;
};

// One request on its way through the handlers. The body stays on the wire
// until a handler asks for it.
class Exchange {
 public:
  Exchange(Server& s, std::string ip, http::verb method, std::string authorization, bool bodyPending)
      : s(s), ip(std::move(ip)), method(method), authorization(std::move(authorization)), bodyPending(bodyPending) {}
  virtual ~Exchange() = default;

  // The body, at most limit bytes. A larger body fails without being read
  // when its length is announced, and as soon as it passes the limit otherwise.
  virtual asio::awaitable<base::Result<std::string>> readBody(std::uint64_t limit) = 0;

  Server& s;
  const std::string ip;
  const http::verb method;
  const std::string authorization;
  bool bodyPending;     // bytes of the body are still on the wire
  bool broken = false;  // the stream is no longer at a request boundary
};

// The reply to the request for path.
asio::awaitable<Reply> route(Exchange& x, std::string_view path);

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::string httpDate();

// The reply to a request that could not be parsed; the connection ends after it.
inline Reply badRequest(boost::system::error_code ec) {
  if (ec == http::error::header_limit)
    return Reply{http::status::request_header_fields_too_large, kPlain, "431 Request Header Fields Too Large", false};
  return Reply{http::status::bad_request, kPlain, "400 Bad Request", false};
}

inline bool isParseError(boost::system::error_code ec) {
  return ec.category() == http::make_error_code(http::error::header_limit).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// What the loop needs of a stream beyond reads and writes, for the server's
// TLS connections; other streams give their own overloads beside their type.
inline void cancelIO(TlsStream& conn) {
  boost::system::error_code ignored;
  conn.lowest_layer().cancel(ignored);
}
// The bytes under the encryption, for reading what is dropped after a reply.
inline auto& rawLayer(TlsStream& conn) { return conn.next_layer(); }
inline void shutdownSend(TlsStream& conn, boost::system::error_code& ec) {
  conn.next_layer().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

inline constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Cancels the stream's pending operations once d has passed, unless it has
// gone out of scope first.
template <class Stream>
class Deadline {
 public:
  Deadline(Stream& stream, std::chrono::steady_clock::duration d)
      : state_(std::make_shared<State>()), timer_(stream.get_executor(), d) {
    timer_.async_wait([st = state_, &stream](boost::system::error_code ec) {
      if (ec || !st->active) return;
      st->fired = true;
      cancelIO(stream);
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

using HeaderParser = http::request_parser<http::empty_body>;
using BodyParser = http::request_parser<http::string_body>;

template <class Stream>
class StreamExchange final : public Exchange {
 public:
  StreamExchange(Server& s, std::string ip, Stream& conn, beast::flat_buffer& buf, HeaderParser& header)
      : Exchange(s, std::move(ip), header.get().method(), std::string(header.get()[http::field::authorization]),
                 !header.is_done()),
        conn_(conn),
        buf_(buf),
        header_(header),
        expectContinue_(beast::iequals(header.get()[http::field::expect], "100-continue")) {}

  asio::awaitable<base::Result<std::string>> readBody(std::uint64_t limit) override {
    if (!bodyPending) co_return std::string();
    auto tooLarge = base::Error("http: request body too large", base::ErrorKind::TooLarge);
    if (auto len = header_.content_length(); len && *len > limit) {
      broken = true;
      co_return base::fail(std::move(tooLarge));
    }
    broken = true;  // until the whole body is in
    if (expectContinue_) {
      http::response<http::empty_body> cont{http::status::continue_, 11};
      Deadline<Stream> d(conn_, kBodyTimeout);
      auto [ec, n] = co_await http::async_write(conn_, cont, kTuple);
      if (ec) co_return base::fail(proto::streamError(ec));
    }
    // The header parser is moved from here on.
    BodyParser p(std::move(header_));
    p.body_limit(limit);
    Deadline<Stream> d(conn_, kBodyTimeout);
    auto [ec, n] = co_await http::async_read(conn_, buf_, p, kTuple);
    if (ec == http::error::body_limit) co_return base::fail(std::move(tooLarge));
    if (d.fired()) co_return base::fail(base::Error("i/o timeout", base::ErrorKind::Timeout));
    if (ec) co_return base::fail(proto::streamError(ec));
    bodyPending = false;
    broken = false;
    co_return std::move(p.get().body());
  }

 private:
  Stream& conn_;
  beast::flat_buffer& buf_;
  HeaderParser& header_;
  const bool expectContinue_;
};

// Writes the reply; for HEAD only its header.
template <class Stream>
asio::awaitable<boost::system::error_code> writeReply(Stream& conn, Reply& reply, bool head, bool keepAlive) {
  http::response<http::string_body> res{reply.status, 11};
  res.set(http::field::date, httpDate());
  res.set(http::field::content_type, reply.contentType);
  if (reply.nosniff) res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(keepAlive);
  res.body() = std::move(reply.body);
  res.prepare_payload();
  Deadline<Stream> d(conn, kBodyTimeout);
  if (head) {
    http::response<http::empty_body> h{std::move(res.base())};
    auto [ec, n] = co_await http::async_write(conn, h, kTuple);
    co_return ec;
  }
  auto [ec, n] = co_await http::async_write(conn, res, kTuple);
  co_return ec;
}

// Ends the sending side, then drops what the client still sends for a moment
// before the connection is closed.
template <class Stream>
asio::awaitable<void> lingeringClose(Stream& conn) {
  boost::system::error_code ec;
  shutdownSend(conn, ec);
  if (ec) co_return;
  Deadline<Stream> d(conn, kLingerTime);
  std::array<char, 16 * 1024> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] = co_await rawLayer(conn).async_read_some(asio::buffer(scratch), kTuple);
    if (rec) break;
    total += n;
  }
}

// Request after request from one client, to the end of the connection.
template <class Stream>
asio::awaitable<void> serveRequests(Server& s, Stream& conn, std::string ip) {
  beast::flat_buffer buf;
  for (;;) {
    HeaderParser header;
    header.header_limit(kHeaderLimit);
    header.body_limit(boost::none);  // each route sets its own
    boost::system::error_code ec;
    {
      Deadline<Stream> d(conn, kHeaderTimeout);
      auto [rec, n] = co_await http::async_read_header(conn, buf, header, kTuple);
      ec = rec;
      if (ec && d.fired()) co_return;
    }
    if (ec) {
      // A request that cannot be parsed gets a plain refusal; a closed or
      // broken connection gets nothing.
      if (isParseError(ec)) {
        Reply r = badRequest(ec);
        if (!co_await writeReply(conn, r, false, false)) co_await lingeringClose(conn);
      }
      co_return;
    }

    bool keepAlive = header.get().keep_alive();
    std::string_view target = header.get().target();
    std::string path(target.substr(0, target.find('?')));
    StreamExchange<Stream> x(s, ip, conn, buf, header);

    Reply reply = co_await route(x, path);
    bool closeAfter = !keepAlive || x.bodyPending || x.broken;
    bool head = x.method == http::verb::head;
    if (co_await writeReply(conn, reply, head, !closeAfter)) co_return;
    if (closeAfter) {
      co_await lingeringClose(conn);
      co_return;
    }
  }
}

}  // namespace server::api
