// The HTTPS API's request path without a connection: the bytes a client sent,
// read request after request as the server reads them (header first, with its
// limit, then the body with the route's limit), each routed by its path and
// its body decoded as that route decodes it.
//
// The server reads in two steps; a single parse of the same bytes must see
// the same requests, so the split can neither lose nor invent a request.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "support.hpp"

namespace {

using fuzzsupport::failure;

namespace http = boost::beast::http;
using boost::system::error_code;

// The server's limits.
constexpr std::size_t kHeaderLimit = 8 * 1024;
constexpr std::uint64_t kEnrollBodyLimit = 1 << 20;
constexpr std::uint64_t kTokensBodyLimit = 64 << 10;
// Requests read from one input, as on one kept-alive connection.
constexpr int kMaxRequests = 8;

// The body of a token request, as the tokens route reads it.
struct MintRequest {
  std::string label;
  std::int64_t ttl_sec = 0;

  static constexpr auto jsonFields() {
    return std::tuple{base::jsonField("label", &MintRequest::label),
                      base::jsonField("ttl_sec", &MintRequest::ttl_sec)};
  }
};

// Gives the parser what is left of the input, as reads from the connection
// would, until done(); at the end of the input the connection closes.
template <class Parser, class Done>
std::size_t feed(Parser& p, std::string_view data, Done done, error_code& ec) {
  std::size_t used = 0;
  while (!done()) {
    std::size_t n = p.put(boost::asio::buffer(data.data() + used, data.size() - used), ec);
    used += n;
    if (ec == http::error::need_more) ec = {};
    if (ec) return used;
    // Nothing more could be taken from what is there: the input has ended.
    if (n == 0 && !done()) {
      p.put_eof(ec);
      if (!ec && !done()) ec = http::error::partial_message;
      return used;
    }
  }
  return used;
}

struct Request {
  http::verb method = http::verb::unknown;
  std::string target;
  std::string body;
  bool keepAlive = false;
  std::size_t consumed = 0;
};

// The route's body limit, as the server picks it from the path.
std::uint64_t bodyLimit(std::string_view path) {
  return path == "/api/v1/tokens" ? kTokensBodyLimit : kEnrollBodyLimit;
}

std::string pathOf(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

// One request read the server's way; nothing when it cannot be read.
std::optional<Request> readTwoSteps(std::string_view data) {
  http::request_parser<http::empty_body> header;
  header.header_limit(kHeaderLimit);
  header.body_limit(boost::none);
  error_code ec;
  std::size_t used = feed(header, data, [&] { return header.is_header_done(); }, ec);
  if (ec) return std::nullopt;
  Request r;
  r.method = header.get().method();
  r.target = std::string(header.get().target());
  r.keepAlive = header.get().keep_alive();
  if (!header.is_done()) {
    std::uint64_t limit = bodyLimit(pathOf(r.target));
    if (auto len = header.content_length(); len && *len > limit) return std::nullopt;
    http::request_parser<http::string_body> body(std::move(header));
    body.body_limit(limit);
    used += feed(body, data.substr(used), [&] { return body.is_done(); }, ec);
    if (ec) return std::nullopt;
    r.body = std::move(body.get().body());
  }
  r.consumed = used;
  return r;
}

// The same request read in one step, as the oracle.
std::optional<Request> readOneStep(std::string_view data, std::uint64_t limit) {
  http::request_parser<http::string_body> p;
  p.header_limit(kHeaderLimit);
  p.body_limit(limit);
  error_code ec;
  std::size_t used = feed(p, data, [&] { return p.is_done(); }, ec);
  if (ec) return std::nullopt;
  return Request{p.get().method(), std::string(p.get().target()), std::move(p.get().body()), p.get().keep_alive(),
                 used};
}

void route(const Request& r) {
  std::string path = pathOf(r.target);
  if (path == "/api/v1/enroll" && r.method == http::verb::post) {
    auto req = base::decodeJson<proto::EnrollRequest>(r.body);
    if (req) (void)pki::ParseCSR(req->csr_pem);
  } else if (path == "/api/v1/tokens" && r.method == http::verb::post) {
    (void)base::decodeJson<MintRequest>(r.body);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  for (int i = 0; i < kMaxRequests && !in.empty(); ++i) {
    auto two = readTwoSteps(in);
    // The one-step reader gets the limit of the route the header names.
    std::optional<Request> one;
    if (two) {
      one = readOneStep(in, bodyLimit(pathOf(two->target)));
    } else {
      // No route to take the limit from: a request the server refused must
      // be refused even under the smaller limit.
      one = readOneStep(in, kTokensBodyLimit);
    }
    if (two.has_value() != one.has_value())
      failure(two ? "only the two-step read succeeds" : "only the one-step read succeeds");
    if (!two) return 0;
    // Connection is not compared: the server takes it from the header alone,
    // while a single parse also applies one sent in a chunked body's trailer.
    if (two->method != one->method || two->target != one->target || two->body != one->body ||
        two->consumed != one->consumed)
      failure("the two reads see different requests");
    route(*two);
    if (!two->keepAlive) return 0;
    in.remove_prefix(two->consumed);
  }
  return 0;
}
