// Small TLS servers on loopback for dial tests: one that completes handshakes
// with a chosen certificate and ALPN answer, one that accepts TCP and never
// speaks, and a port that refuses.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "support/tempdir.hpp"

namespace testsupport {

struct ServerCert {
  std::string certPEM;
  std::string keyPEM;
  std::string fingerprint;
};

// A CA of its own in a temporary directory and a server certificate for
// localhost, 127.0.0.1 and ::1 signed by it.
class TestCA {
 public:
  TestCA();
  ServerCert server;
  std::string caPEM;

 private:
  TempDir dir_;
};

// A self-signed certificate for the same names, with the given subject
// ("/CN=x/O=y"), as an inspecting proxy would present.
ServerCert selfSigned(const std::string& subject);

struct TlsServerOptions {
  ServerCert cert;
  // The protocol the server selects from the client's offer ("*": the first
  // offered); none: no ALPN.
  std::optional<std::string> alpn;
  // Accept TCP but never answer the handshake.
  bool silent = false;
  std::string host = "127.0.0.1";
};

class TlsServer {
 public:
  explicit TlsServer(TlsServerOptions opts);
  ~TlsServer();

  unsigned short port() const { return port_; }
  std::string addr() const;
  int accepted() const { return accepted_.load(); }
  int handshakes() const { return handshakes_.load(); }
  // When the first connection arrived (steady clock), if any did.
  std::optional<std::chrono::steady_clock::time_point> firstAccept() const;

 private:
  void acceptOne();

  TlsServerOptions opts_;
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_{boost::asio::ssl::context::tls_server};
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::atomic<int> accepted_{0};
  std::atomic<int> handshakes_{0};
  std::atomic<long long> first_{0};
  // Connections stay open until the server goes away.
  std::vector<boost::asio::ip::tcp::socket> held_;
  std::vector<std::shared_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>> open_;
  std::thread thread_;
};

// A loopback port where nothing listens.
unsigned short refusedPort();

}  // namespace testsupport
