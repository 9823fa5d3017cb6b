// The real server binary on loopback, and small synchronous clients for it:
// TLS connections speaking envelope lines, agents with their own certificate,
// and HTTPS requests.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "proto/envelope.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace testsupport {

// Polls cond until it holds or limit passes (for files the server writes
// after answering).
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(5));
// The text holds the part.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A port that was free a moment ago.
unsigned short freePort();

struct ServerOptions {
  std::vector<std::string> extra;  // more flags for serve
  bool mux = false;
  std::map<std::string, std::string> env;
  bool adminTokenFlag = true;  // pass the fixed token with -admin-token
  // Runs on the data directory before the server starts (accounts, files).
  std::function<void(const std::string& dataDir)> prepare;
  // The data directory to use instead of a fresh one (a mount point, say).
  std::string dataDir = {};
};

// Runs `velmora server <args>` to completion (token, user).
ProcessResult runServerCommand(const std::vector<std::string>& args);

class ServerProcess {
 public:
  // Starts `velmora server serve` on free loopback ports with a fixed
  // administrator token, a 20 s heartbeat unless extra says otherwise, and
  // waits until all its ports accept connections.
  explicit ServerProcess(std::vector<std::string> extra = {}, bool withMux = false,
                         std::map<std::string, std::string> env = {});
  explicit ServerProcess(ServerOptions opts);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  void stop();
  // Ends it with SIGKILL, as a crash or a power cut would.
  void crash();
  // Starts it again on the same ports and data directory.
  void restart();

  const std::string& dataDir() const { return data_; }
  std::string log() const;    // what it wrote to standard error
  std::string audit() const;  // audit.log
  const std::string& adminToken() const { return adminToken_; }

  unsigned short enrollPort = 0, controlPort = 0, operatorPort = 0, muxPort = 0;

 private:
  void start();

  TempDir dir_;
  std::string data_;
  std::vector<std::string> argv_;
  std::map<std::string, std::string> env_;
  std::string adminToken_ = "0123456789abcdef0123456789abcdef0123456789abcdef";
  int pid_ = -1;
};

// One TLS connection that reads and writes envelope lines, synchronously.
class Conn {
 public:
  struct Options {
    std::string alpn;       // offered protocols, comma-separated; empty for none
    std::string certPEM;    // client certificate and key, for agents
    std::string keyPEM;
    // Local address to connect from (any of 127.0.0.0/8); the system's choice when empty.
    std::string source;
  };
  // Connects and handshakes; nullopt with the reason in *why on failure.
  static std::unique_ptr<Conn> dial(unsigned short port, const Options& opts = {}, std::string* why = nullptr);

  void send(const std::string& line);
  void sendEnvelope(std::string_view type, std::string_view data = {});
  // The next envelope, or nullopt when the connection ended or nothing came
  // within timeout.
  std::optional<proto::Envelope> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until an envelope of this type arrives, skipping others (pings).
  std::optional<proto::Envelope> readType(std::string_view type,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed (or reset) the connection within timeout.
  bool closedWithin(std::chrono::milliseconds timeout);
  std::string alpn() const;

 private:
  Conn();
  bool fill(std::chrono::milliseconds timeout);
  boost::asio::io_context io_;
  boost::asio::ssl::context ctx_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> s_;
  std::string buf_;
  bool closed_ = false;
};

// An operator connection authenticated with the administrator token (or the
// given auth payload); nullptr when auth.ack did not come.
std::unique_ptr<Conn> operatorLogin(unsigned short port, const std::string& authData, std::string* reply = nullptr);

struct Enrolled {
  std::string deviceID, certPEM, keyPEM, caPEM;
};
// Mints a token through the API and enrolls a new device with it.
Enrolled enrollDevice(const ServerProcess& srv, const std::string& hostname = "test-host");
// An enrolled agent connected on the control port, greeted (hello.ack read).
std::unique_ptr<Conn> connectAgent(unsigned short port, const Enrolled& dev, proto::Envelope* ack = nullptr,
                                   const std::string& alpn = {});  // alpn: comma-separated names

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};
HttpReply https(unsigned short port, const std::string& method, const std::string& target,
                const std::string& body = {}, const std::map<std::string, std::string>& headers = {},
                const std::string& alpn = {});  // alpn: comma-separated names

}  // namespace testsupport
