#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "agent/agent.hpp"
#include "agent/identity.hpp"
#include "base/strings.hpp"
#include "base/buildinfo.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "base/url.hpp"
#include "netpath/netpath.hpp"
#include "pki/pki.hpp"
#include "proto/records.hpp"

namespace agent {

namespace {

namespace http = boost::beast::http;
using namespace std::chrono_literals;

constexpr auto kEnrollTimeout = 30s;
constexpr std::size_t kMaxReply = 1 << 20;

// The TLS side of the enrollment client: the pin as the whole check, or no
// check at all when the user asked for a laboratory setting.
base::Result<netpath::TlsConfig> enrollHTTPClient(const std::string& pin, bool insecure) {
  netpath::TlsConfig cfg;
  cfg.context = netpath::newClientContext();
  if (!pin.empty()) {
    cfg.verify = netpath::PinVerifier(pin);
  } else if (!insecure) {
    return base::failf(
        "refusing to enroll without server verification: pass -pin <fingerprint> (or -insecure for a lab)");
  } else {
    cfg.insecureSkipVerify = true;
    base::logf("WARNING: -insecure set, enrolling without verifying the server certificate");
  }
  return cfg;
}

struct Reply {
  unsigned status = 0;
  std::string statusLine;
  std::string body;
};

// POSTs body to url through Dial; the whole exchange has 30 seconds.
asio::awaitable<base::Result<Reply>> post(const base::URL& u, std::string target, std::string body,
                                          netpath::TlsConfig cfg) {
  std::string port = u.port().empty() ? "443" : u.port();
  std::string addr = base::joinHostPort(u.hostname(), port);
  auto ex = co_await asio::this_coro::executor;
  auto deadline = std::make_shared<asio::steady_timer>(ex, kEnrollTimeout);

  std::string alpn(netpath::kALPNEnroll);
  auto dialed = co_await netpath::Dial(addr, std::move(alpn), std::move(cfg));
  if (!dialed) co_return base::fail(std::move(dialed.error()));
  auto stream = *dialed;
  auto expired = std::make_shared<bool>(false);
  deadline->async_wait([stream, expired](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    boost::system::error_code ignored;
    stream->lowest_layer().close(ignored);
  });
  auto timeoutError = [] { return base::Error("context deadline exceeded (timeout 30s)", base::ErrorKind::Timeout); };

  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, u.host);
  req.set(http::field::user_agent, fmt::format("velmora-agent/{}", base::kAgentVersion));
  req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  req.prepare_payload();

  boost::system::error_code ec;
  co_await http::async_write(*stream, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    deadline->cancel();
    co_return base::fail(*expired ? timeoutError() : base::Error(ec.message(), base::ErrorKind::Network));
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxReply);
  co_await http::async_read(*stream, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  deadline->cancel();
  // A body cut short (over the bound, or the peer gone) is used as far as it came.
  if (ec && !parser.is_header_done())
    co_return base::fail(*expired ? timeoutError() : base::Error(ec.message(), base::ErrorKind::Network));
  auto& res = parser.get();
  Reply r;
  r.status = res.result_int();
  r.statusLine = fmt::format("{} {}", r.status, std::string_view(res.reason()));
  r.body = res.body().size() > kMaxReply ? res.body().substr(0, kMaxReply) : res.body();
  boost::system::error_code ignored;
  stream->lowest_layer().close(ignored);
  co_return r;
}

}  // namespace

asio::awaitable<base::Result<>> enroll(std::string stateDir, std::string serverURL, std::string token,
                                       std::string pin, bool insecure) {
  std::string host = hostnameOr("");
  auto req = pki::NewCSR(host);
  if (!req) co_return base::fail(base::wrapf(req.error(), "generate csr: {}", req.error().message()));

  proto::EnrollRequest body;
  body.token = token;
  body.csr_pem = req->csrPEM;
  body.info = proto::DeviceInfo{host, std::string(base::kAgentOS), std::string(base::kAgentArch),
                                std::string(base::kAgentVersion)};
  std::string json = base::encodeJson(body);

  auto cfg = enrollHTTPClient(pin, insecure);
  if (!cfg) co_return base::fail(std::move(cfg.error()));

  auto u = base::parseURL(serverURL);
  if (!u) co_return base::fail(base::wrapf(u.error(), "post enroll: {}", u.error().message()));
  if (u->scheme != "https" || u->hostname().empty())
    co_return base::failf("post enroll: the server URL must be https://host[:port], not {}", base::quote(serverURL));
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += "/api/v1/enroll";

  auto reply = co_await post(*u, std::move(path), std::move(json), std::move(*cfg));
  if (!reply) co_return base::fail(base::wrapf(reply.error(), "post enroll: {}", reply.error().message()));
  if (reply->status != 200)
    co_return base::failf("server rejected enrollment ({}): {}", reply->statusLine, base::trimSpace(reply->body));

  auto res = base::decodeJson<proto::EnrollResponse>(reply->body);
  if (!res) co_return base::fail(base::wrapf(res.error(), "decode enroll response: {}", res.error().message()));
  auto written = writeEnrollment(stateDir, req->keyPEM, res->cert_pem, res->ca_pem, res->device_id);
  if (!written) co_return base::fail(std::move(written.error()));
  base::logf("enrolled as device {}", res->device_id);
  co_return base::Result<>{};
}

}  // namespace agent
