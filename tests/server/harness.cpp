/*
 * Starts the real server binary as a child process on loopback ports and gives tests blocking
 * clients for it. ServerProcess builds one argument list, forks and execs it, and waits until
 * every listening port accepts; restart() reuses that list, so ports and data directory stay the
 * same. Conn wraps one TLS stream with its own io_context: fill() pulls bytes into a buffer,
 * read() cuts them into newline-terminated envelopes, and readType() and closedWithin() are built
 * on read() and fill(). https() makes a one-off HTTP/1.1 request over a fresh TLS connection, and
 * the enrollment helpers chain these calls.
 */
#include "server/harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "base/json.hpp"
#include "base/json_dom.hpp"
#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "support/process.hpp"

namespace testsupport {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The condition is polled every 20 ms until the deadline.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return cond();
}

// Binding to port 0 lets the system pick a free port. The acceptor closes on return, so the port
// is free again but not reserved.
unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

namespace {

bool accepts(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

// Offers a comma-separated list of protocol names, in order.
void offerALPN(SSL* ssl, const std::string& names) {
  if (names.empty()) return;
  std::string wire;
  size_t start = 0;
  // Each name goes on the wire as a length byte followed by its text. For example, "h2,http/1.1"
  // becomes \x02 "h2" \x08 "http/1.1". The loop stops once start passes the end of the string.
  while (start <= names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    wire += static_cast<char>(end - start);
    wire += names.substr(start, end - start);
    start = end + 1;
  }
  SSL_set_alpn_protos(ssl, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
}

}  // namespace

ProcessResult runServerCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {VELMORA_BIN, "server"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(VELMORA_BIN, argv);
}

ServerProcess::ServerProcess(std::vector<std::string> extra, bool withMux, std::map<std::string, std::string> env)
    : ServerProcess(ServerOptions{std::move(extra), withMux, std::move(env), true, {}}) {}

// dir_ is declared before data_, so the temporary directory already exists when its "data" path is
// taken here.
ServerProcess::ServerProcess(ServerOptions opts) : data_(opts.dataDir.empty() ? dir_.file("data") : opts.dataDir) {
  auto& extra = opts.extra;
  bool withMux = opts.mux;
  // prepare runs before any start, so accounts and files it writes are present when the server
  // first reads the data directory.
  if (opts.prepare) opts.prepare(data_);
  env_ = opts.env;
  // A port found free may be taken by another test's connection before the
  // server binds it: then the server is tried again on other ports.
  for (int attempt = 1;; ++attempt) {
    // New ports are picked on every attempt, since the failed ones may still be held by someone
    // else.
    enrollPort = freePort();
    controlPort = freePort();
    operatorPort = freePort();
    if (withMux) muxPort = freePort();
    auto addr = [](unsigned short p) { return "127.0.0.1:" + std::to_string(p); };
    argv_ = {VELMORA_BIN, "server", "serve", "-data", data_,
             "-enroll-addr", addr(enrollPort), "-control-addr", addr(controlPort),
             "-operator-addr", addr(operatorPort)};
    // Without the flag the server gets no token, but adminToken() still returns the fixed string.
    if (opts.adminTokenFlag) {
      argv_.push_back("-admin-token");
      argv_.push_back(adminToken_);
    }
    if (withMux) {
      argv_.push_back("-mux-addr");
      argv_.push_back(addr(muxPort));
    }
    // Extra flags come last, after the built-in ones.
    for (auto& e : extra) argv_.push_back(e);
    try {
      start();
      return;
    } catch (const std::runtime_error& e) {
      // Only a bind collision, recognised from the log text carried in the exception, is retried,
      // and at most three attempts are made.
      if (attempt == 3 || !contains(e.what(), "already in use")) throw;
      // The log is opened in append mode, so the old "already in use" text would otherwise stay in
      // it and be read again by the next attempt's error.
      std::filesystem::remove(dir_.file("server.log"));
    }
  }
}

void ServerProcess::restart() {
  stop();
  start();
}

void ServerProcess::start() {
  std::string logPath = dir_.file("server.log");
  // The pid is taken before fork; inside the child getpid() would give the child's own pid.
  pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dieWithParent(parent);
    // Append mode keeps the output of earlier runs when restart() starts the server again.
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // The variables are set only in the child, on top of the environment it inherited.
    for (auto& [k, v] : env_) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (auto& a : argv_) args.push_back(a.data());
    args.push_back(nullptr);
    execv(VELMORA_BIN, args.data());
    // This is reached only if execv failed. _exit leaves without running the test process's exit
    // handlers in this copy.
    _exit(127);
  }
  // A single 20-second deadline covers waiting for all the ports together.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (unsigned short p : {enrollPort, controlPort, operatorPort, muxPort}) {
    // muxPort is 0 when no mux was asked for, and the p check skips it.
    while (p && !accepts(p)) {
      int status = 0;
      // An early exit, such as a port already taken, is noticed here instead of waiting for the
      // deadline. pid_ is cleared so stop() will not signal a pid that has already been reaped.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("server exited: " + log());
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("server did not start: " + log());
      std::this_thread::sleep_for(20ms);
    }
  }
}

ServerProcess::~ServerProcess() { stop(); }

// stop() and crash() both reap the child and clear pid_, so repeated calls and the destructor do
// nothing afterwards.
void ServerProcess::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void ServerProcess::crash() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string ServerProcess::log() const { return slurp(dir_.file("server.log")); }
std::string ServerProcess::audit() const { return slurp(data_ + "/audit.log"); }

Conn::Conn() : ctx_(asio::ssl::context::tls_client) {}

// The server certificate is not verified. A client certificate is presented only when certPEM is
// set.
std::unique_ptr<Conn> Conn::dial(unsigned short port, const Options& opts, std::string* why) {
  std::unique_ptr<Conn> c(new Conn());
  c->ctx_.set_verify_mode(asio::ssl::verify_none);
  if (!opts.certPEM.empty()) {
    c->ctx_.use_certificate_chain(asio::buffer(opts.certPEM));
    c->ctx_.use_private_key(asio::buffer(opts.keyPEM), asio::ssl::context::pem);
  }
  c->s_ = std::make_unique<asio::ssl::stream<tcp::socket>>(c->io_, c->ctx_);
  // ALPN must be set on the SSL object before the handshake.
  offerALPN(c->s_->native_handle(), opts.alpn);
  boost::system::error_code ec;
  // Each step runs only if the previous one left ec clear. Any failure, including a bad source
  // address, ends in nullptr with the message in *why.
  if (!opts.source.empty()) {
    auto from = asio::ip::make_address(opts.source, ec);
    auto& sock = c->s_->lowest_layer();
    if (!ec) sock.open(tcp::v4(), ec);
    if (!ec) sock.bind(tcp::endpoint(from, 0), ec);
  }
  if (!ec) c->s_->lowest_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) c->s_->handshake(asio::ssl::stream_base::client, ec);
  if (ec) {
    if (why) *why = ec.message();
    return nullptr;
  }
  return c;
}

void Conn::send(const std::string& line) {
  // Written while the reply may already be coming; a peer that hung up is
  // seen by the next read.
  boost::system::error_code ec;
  // Write errors are ignored on purpose.
  asio::write(*s_, asio::buffer(line), ec);
}

void Conn::sendEnvelope(std::string_view type, std::string_view data) {
  send(proto::encodeEnvelope(type, "", data));
}

// Reads what arrives within timeout into buf_: false on timeout or when the
// connection ended. Bytes may wait inside the TLS layer where poll() cannot
// see them, so the read itself is raced against the clock.
bool Conn::fill(std::chrono::milliseconds timeout) {
  char tmp[65536];
  boost::system::error_code result = asio::error::would_block;
  size_t got = 0;
  // The handler captures locals by reference, so it must have run before this function returns.
  s_->async_read_some(asio::buffer(tmp), [&](boost::system::error_code ec, size_t n) {
    result = ec;
    got = n;
  });
  io_.restart();
  io_.run_for(timeout);
  // The read did not finish in time. Cancelling and running the context to completion lets the
  // handler run with an abort error while tmp is still alive.
  if (result == asio::error::would_block) {
    s_->lowest_layer().cancel();
    io_.restart();
    io_.run();
    return false;
  }
  // Bytes are kept even when an error came with them. Any error, end of stream included, marks the
  // connection closed for good.
  buf_.append(tmp, got);
  if (result) closed_ = true;
  return !result;
}

std::optional<proto::Envelope> Conn::read(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Lines already buffered are returned before reading more, so several envelopes from one
    // fill() come out in successive calls.
    auto lf = buf_.find('\n');
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf + 1);
      buf_.erase(0, lf + 1);
      auto env = proto::decodeEnvelope(line);
      // An undecodable line throws instead of returning nullopt, so a protocol error fails the
      // test loudly.
      if (!env) throw std::runtime_error("bad line from server: " + line.substr(0, 200));
      return *env;
    }
    // The time left is recomputed before each fill(), so partial lines never stretch the total
    // wait beyond timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (closed_ || left <= 0ms || !fill(left)) return std::nullopt;
  }
}

std::optional<proto::Envelope> Conn::readType(std::string_view type, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto env = read(left);
    // Envelopes of other types are consumed and discarded.
    if (!env || env->type == type) return env;
  }
}

bool Conn::closedWithin(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    // Data that arrives is buffered and the loop keeps waiting. A timeout without a close returns
    // false.
    if (!fill(left) && !closed_) return false;
  }
  return true;
}

std::string Conn::alpn() const {
  const unsigned char* p = nullptr;
  unsigned n = 0;
  // When no protocol was selected, n stays 0 and the result is empty.
  SSL_get0_alpn_selected(s_->native_handle(), &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

std::unique_ptr<Conn> operatorLogin(unsigned short port, const std::string& authData, std::string* reply) {
  auto c = Conn::dial(port);
  if (!c) return nullptr;
  c->sendEnvelope("auth", authData);
  auto env = c->read();
  // The reply is recorded as "type data", or as empty when nothing arrived.
  if (reply) *reply = env ? env->type + " " + env->data : "";
  if (!env || env->type != "auth.ack") return nullptr;
  return c;
}

// Two requests are made. First a token is minted with the administrator bearer, then the CSR is
// enrolled with that token. The private key from NewCSR never leaves the test.
Enrolled enrollDevice(const ServerProcess& srv, const std::string& hostname) {
  auto tok = https(srv.enrollPort, "POST", "/api/v1/tokens", R"({"label":"test"})",
                   {{"Authorization", "Bearer " + srv.adminToken()}});
  if (tok.status != 200) throw std::runtime_error("mint token: " + std::to_string(tok.status) + " " + tok.body);
  auto token = base::parseJson(tok.body);
  auto req = pki::NewCSR(hostname);
  proto::EnrollRequest er;
  er.token = std::string(token->as_object().at("token").as_string());
  er.csr_pem = req->csrPEM;
  er.info = {hostname, "windows", "amd64", "0.1.0"};
  auto rep = https(srv.enrollPort, "POST", "/api/v1/enroll", base::encodeJson(er));
  if (rep.status != 200) throw std::runtime_error("enroll: " + std::to_string(rep.status) + " " + rep.body);
  auto resp = base::decodeJson<proto::EnrollResponse>(rep.body);
  return {resp->device_id, resp->cert_pem, req->keyPEM, resp->ca_pem};
}

std::unique_ptr<Conn> connectAgent(unsigned short port, const Enrolled& dev, proto::Envelope* ack,
                                   const std::string& alpn) {
  // The agent presents the enrolled device certificate. The server's answer to hello is awaited
  // with readType, which skips anything else.
  auto c = Conn::dial(port, {alpn, dev.certPEM, dev.keyPEM, {}});
  if (!c) return nullptr;
  proto::Hello hello;
  hello.info = {"test-host", "windows", "amd64", "0.1.0"};
  c->send(proto::line("hello", hello));
  auto env = c->readType("hello.ack");
  if (!env) return nullptr;
  if (ack) *ack = *env;
  return c;
}

HttpReply https(unsigned short port, const std::string& method, const std::string& target, const std::string& body,
                const std::map<std::string, std::string>& headers, const std::string& alpn) {
  // Every call has its own context and connection. Connect, handshake, write and read all throw on
  // failure.
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> s(io, ctx);
  offerALPN(s.native_handle(), alpn);
  s.lowest_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  s.handshake(asio::ssl::stream_base::client);
  // 11 means HTTP/1.1.
  http::request<http::string_body> req(http::string_to_verb(method), target, 11);
  req.set(http::field::host, "localhost");
  for (auto& [k, v] : headers) req.set(k, v);
  // A POST always gets a Content-Length, even with an empty body.
  if (!body.empty() || method == "POST") {
    req.body() = body;
    req.prepare_payload();
  }
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  HttpReply r;
  r.status = static_cast<int>(res.result_int());
  r.body = res.body();
  // When a header name repeats, only its last value is kept.
  for (auto& f : res) r.headers[std::string(f.name_string())] = std::string(f.value());
  boost::system::error_code ec;
  s.lowest_layer().close(ec);
  return r;
}

}  // namespace testsupport
