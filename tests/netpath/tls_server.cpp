#include "netpath/tls_server.hpp"

#include <stdexcept>
#include <vector>

#include <openssl/ssl.h>

#include "pki/pki.hpp"
#include "support/process.hpp"

namespace testsupport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TestCA::TestCA() {
  auto ca = pki::LoadOrCreateCA(dir_.path());
  if (!ca) throw std::runtime_error(ca.error().message());
  auto pair = ca->LoadOrCreateServerCert(dir_.path(), {"localhost", "127.0.0.1", "::1"});
  if (!pair) throw std::runtime_error(pair.error().message());
  server.certPEM = pair->certPEM;
  server.keyPEM = pair->keyPEM;
  server.fingerprint = pki::Fingerprint(pair->certPEM);
  caPEM = ca->CertPEM;
}

ServerCert selfSigned(const std::string& subject) {
  TempDir dir;
  auto r = runProcess("/usr/bin/openssl",
                      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
                       dir.path() + "/k.pem", "-out", dir.path() + "/c.pem", "-days", "2", "-subj", subject,
                       "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"});
  if (r.exitCode != 0) throw std::runtime_error("openssl req: " + r.err);
  ServerCert c;
  c.certPEM = slurp(dir.path() + "/c.pem");
  c.keyPEM = slurp(dir.path() + "/k.pem");
  c.fingerprint = pki::Fingerprint(c.certPEM);
  return c;
}

TlsServer::TlsServer(TlsServerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.silent) {
    ctx_.use_certificate_chain(asio::buffer(opts_.cert.certPEM));
    ctx_.use_private_key(asio::buffer(opts_.cert.keyPEM), asio::ssl::context::pem);
    if (opts_.alpn) {
      SSL_CTX_set_alpn_select_cb(
          ctx_.native_handle(),
          [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
             void* arg) -> int {
            const auto* want = static_cast<const std::string*>(arg);
            for (unsigned i = 0; i < inlen;) {
              unsigned len = in[i];
              std::string_view offered(reinterpret_cast<const char*>(in + i + 1), len);
              if (offered == *want || *want == "*") {
                *out = in + i + 1;
                *outlen = static_cast<unsigned char>(len);
                return SSL_TLSEXT_ERR_OK;
              }
              i += 1 + len;
            }
            return SSL_TLSEXT_ERR_NOACK;
          },
          &*opts_.alpn);
    }
  }
  tcp::endpoint ep(asio::ip::make_address(opts_.host), 0);
  acceptor_.open(ep.protocol());
  acceptor_.set_option(tcp::acceptor::reuse_address(true));
  acceptor_.bind(ep);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptOne();
  thread_ = std::thread([this] { io_.run(); });
}

TlsServer::~TlsServer() {
  io_.stop();
  thread_.join();
}

std::string TlsServer::addr() const {
  if (opts_.host.find(':') != std::string::npos) return "[" + opts_.host + "]:" + std::to_string(port_);
  return opts_.host + ":" + std::to_string(port_);
}

std::optional<std::chrono::steady_clock::time_point> TlsServer::firstAccept() const {
  long long t = first_.load();
  if (t == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t));
}

void TlsServer::acceptOne() {
  acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket sock) {
    if (ec) return;
    long long zero = 0;
    first_.compare_exchange_strong(zero, std::chrono::steady_clock::now().time_since_epoch().count());
    ++accepted_;
    if (opts_.silent) {
      // Held open and never answered, until the server goes away.
      held_.push_back(std::move(sock));
    } else {
      auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(sock), ctx_);
      stream->async_handshake(asio::ssl::stream_base::server, [this, stream](boost::system::error_code ec) {
        if (ec) return;
        ++handshakes_;
        open_.push_back(stream);
      });
    }
    acceptOne();
  });
}

unsigned short refusedPort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

}  // namespace testsupport
