// The HTTPS API's request path as the server runs it: the bytes a client sent,
// on one kept-alive connection, through the server's own request loop and
// handlers, with a store, a CA and open registration behind them. Only the
// TLS layer is left out. The first byte sets how many bytes each read gets,
// so requests also arrive split at any point.
//
// What the server wrote must be a sequence of well-formed replies, one per
// request read on its own by a single parse, each with a status its route can
// give; the connection is kept only after a request whose end the server
// found where that parse found it. A reply that says a device enrolled or a
// token was made is already in "state.json".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/http.hpp>

#include "asio/blocking.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "server/api.hpp"
#include "store/store.hpp"
#include "store_options.hpp"
#include "support.hpp"

namespace {

using fuzzsupport::failure;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

constexpr std::string_view kAdminToken = "fuzz-admin";

// The client's side of a connection held in memory: reads take the input,
// at most chunk bytes at a time, then see the end of the stream; writes are
// kept. Completions are posted, never run inside the call.
class MemoryStream {
 public:
  using executor_type = asio::any_io_executor;

  MemoryStream(executor_type ex, std::string_view in, std::size_t chunk) : ex_(std::move(ex)), in_(in), chunk_(chunk) {}

  executor_type get_executor() const { return ex_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, bufs](auto handler) {
          error_code ec;
          std::size_t n = 0;
          if (asio::buffer_size(bufs) > 0) {
            if (in_.empty()) {
              ec = asio::error::eof;
            } else {
              n = asio::buffer_copy(bufs, asio::buffer(in_.data(), std::min(in_.size(), chunk_)));
              in_.remove_prefix(n);
            }
          }
          complete(std::move(handler), ec, n);
        },
        token);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this, bufs](auto handler) {
          if (sendClosed_) return complete(std::move(handler), asio::error::broken_pipe, 0);
          std::size_t n = asio::buffer_size(bufs);
          std::size_t at = out_.size();
          out_.resize(at + n);
          asio::buffer_copy(asio::buffer(out_.data() + at, n), bufs);
          complete(std::move(handler), error_code{}, n);
        },
        token);
  }

  void shutdownSend() { sendClosed_ = true; }
  const std::string& written() const { return out_; }

 private:
  template <class Handler>
  void complete(Handler handler, error_code ec, std::size_t n) {
    auto ex = asio::get_associated_executor(handler, ex_);
    asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
  }

  executor_type ex_;
  std::string_view in_;
  std::size_t chunk_;
  std::string out_;
  bool sendClosed_ = false;
};

// What the request loop asks of a stream beyond reads and writes. Nothing is
// pending between completions, so there is nothing to cancel.
void cancelIO(MemoryStream&) {}
MemoryStream& rawLayer(MemoryStream& s) { return s; }
void shutdownSend(MemoryStream& s, error_code&) { s.shutdownSend(); }

struct Fixture {
  std::string statePath;
  server::Server s;
};
Fixture* fx = nullptr;

void openStore() {
  fx->s.st.reset();
  std::remove(fx->statePath.c_str());
  auto st = store::Store::Open(fx->statePath, fuzzsupport::fixedStoreOptions());
  if (!st) failure("store:", st.error().message());
  fx->s.st = std::move(*st);
}

// Gives the parser what is left of the input, as reads from the connection
// would, until done(); at the end of the input the connection closes.
template <class Parser, class Done>
std::size_t feed(Parser& p, std::string_view data, Done done, error_code& ec) {
  std::size_t used = 0;
  while (!done()) {
    std::size_t n = p.put(asio::buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) ec = {};
    if (ec) return used;
    if (n == 0 && !done()) {
      p.put_eof(ec);
      if (!ec && !done()) ec = http::error::partial_message;
      return used;
    }
  }
  return used;
}

std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// A request as a single parse with the route's body limit sees it.
struct Request {
  bool header = false;    // the header was read
  error_code headerError;  // why not
  bool complete = false;  // and the whole request
  http::verb method = http::verb::unknown;
  std::string path;
  std::size_t consumed = 0;
};

Request readOne(std::string_view data) {
  Request r;
  // A parser given nothing but the end takes it for a complete message.
  if (data.empty()) {
    r.headerError = http::error::end_of_stream;
    return r;
  }
  http::request_parser<http::empty_body> h;
  h.header_limit(server::api::kHeaderLimit);
  h.body_limit(boost::none);
  feed(h, data, [&] { return h.is_header_done(); }, r.headerError);
  if (r.headerError) return r;
  r.header = true;
  r.method = h.get().method();
  r.path = pathOf(h.get().target());
  std::uint64_t limit = r.path == "/api/v1/tokens" ? server::api::kTokensBodyLimit : server::api::kEnrollBodyLimit;
  http::request_parser<http::string_body> p;
  p.header_limit(server::api::kHeaderLimit);
  p.body_limit(limit);
  error_code ec;
  r.consumed = feed(p, data, [&] { return p.is_done(); }, ec);
  r.complete = !ec;
  return r;
}

bool oneOf(unsigned status, std::initializer_list<unsigned> allowed) {
  for (unsigned a : allowed)
    if (a == status) return true;
  return false;
}

// The statuses the route can answer with.
bool routeMayAnswer(const Request& r, unsigned status) {
  if (r.path == "/healthz") return status == 200;
  if (r.path == "/api/v1/enroll") return oneOf(status, {200, 400, 403, 405, 429});
  if (r.path == "/api/v1/devices") return oneOf(status, {200, 401, 429});
  if (r.path == "/api/v1/tokens") return oneOf(status, {200, 401, 405, 429, 500});
  return status == 404;
}

struct Written {
  unsigned status = 0;
  bool keepAlive = false;
};

// The next final reply in out; continues are skipped.
std::optional<Written> nextReply(std::string_view& out, bool head) {
  while (!out.empty()) {
    http::response_parser<http::string_body> p;
    p.skip(head);
    p.eager(true);
    error_code ec;
    std::size_t n = feed(p, out, [&] { return p.is_done(); }, ec);
    if (ec) failure("a malformed reply:", ec.message());
    out.remove_prefix(n);
    unsigned status = p.get().result_int();
    if (status == 100) continue;
    if (!p.get().has_content_length()) failure("a reply without a length");
    return Written{status, p.get().keep_alive()};
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string dir = fuzzsupport::scratchDir("api");
  fx = new Fixture{base::joinPath(dir, "state.json"), {}};
  auto ca = pki::LoadOrCreateCA(dir);
  if (!ca) failure("CA:", ca.error().message());
  fx->s.ca = std::move(*ca);
  fx->s.adminToken = std::string(kAdminToken);
  fx->s.open = true;
  fx->s.auditLogger.setSink([](std::string_view) {});
  // The shared pool's threads start once, here rather than in an input.
  (void)vasio::blockingPool();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = bytes[0] < 128 ? bytes[0] + 1 : SIZE_MAX;
  std::string_view in(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  server::Server& s = fx->s;
  // Every input starts from an empty store and a client never seen, so a
  // finding replays alone, and what an input allocates is freed by its end.
  openStore();
  for (auto* lim : {&s.enrollLim, &s.authLim, &s.regLim}) lim->Cleanup(std::chrono::nanoseconds(-1'000'000'000'000));

  asio::io_context io;
  MemoryStream conn(io.get_executor(), in, chunk);
  std::exception_ptr thrown;
  asio::co_spawn(io, server::api::serveRequests(s, conn, "198.51.100.7"),
                 [&](std::exception_ptr e) { thrown = e; });
  io.run();
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      failure("the request loop threw:", e.what());
    }
  }

  std::string_view out = conn.written();
  bool stored = false;
  for (;;) {
    Request r = readOne(in);
    if (!r.header) {
      // No header: nothing when nothing is left, otherwise nothing or a
      // refusal that ends the connection. (A parser may wait for more bytes
      // after a start line it cannot read yet, and the input ends first.)
      auto w = nextReply(out, false);
      if (w && (in.empty() || !oneOf(w->status, {400, 431}) || w->keepAlive))
        failure("a reply to no request, or one that is not a refusal");
      break;
    }
    auto w = nextReply(out, r.method == http::verb::head);
    if (!w) failure("a request without a reply:", r.path);
    if (!routeMayAnswer(r, w->status)) failure("a status its route cannot give:", std::to_string(w->status));
    if (w->status == 200 && r.method == http::verb::post &&
        (r.path == "/api/v1/enroll" || r.path == "/api/v1/tokens"))
      stored = true;
    if (!w->keepAlive) break;
    if (!r.complete) failure("kept after a request whose end it did not find:", r.path);
    in.remove_prefix(r.consumed);
  }
  if (!out.empty()) failure("more replies than requests");

  if (stored) {
    auto again = store::Store::Open(fx->statePath, fuzzsupport::fixedStoreOptions());
    if (!again) failure("state.json does not open:", again.error().message());
    if ((*again)->ListDevices().size() != s.st->ListDevices().size() ||
        (*again)->ListTokens().size() != s.st->ListTokens().size())
      failure("a reply came before its change was stored");
  }
  s.st.reset();
  return 0;
}
