// The HTTPS enrollment and administration API of a real server process.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <optional>
#include <regex>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "base/time.hpp"
#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "server/harness.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::ServerProcess;
using Headers = std::map<std::string, std::string>;

// Every limiter counts per client address: each test talks from loopback
// addresses of its own.
std::string freshIP() {
  static std::atomic<int> next{2};
  int n = next++;
  return "127.0." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 2);
}

struct Reply {
  int status = 0;
  std::string body;
  Headers headers;
};

// A TLS connection from a chosen loopback address that sends raw bytes and
// reads HTTP responses with a time limit.
class Client {
 public:
  Client(unsigned short port, const std::string& src) : ctx_(asio::ssl::context::tls_client), s_(io_, ctx_) {
    ctx_.set_verify_mode(asio::ssl::verify_none);
    auto& sock = s_.lowest_layer();
    sock.open(tcp::v4());
    sock.bind(tcp::endpoint(asio::ip::make_address(src), 0));
    sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    s_.handshake(asio::ssl::stream_base::client);
  }

  void send(std::string_view bytes) { asio::write(s_, asio::buffer(bytes)); }

  // The next response; nullopt when none came within timeout.
  std::optional<Reply> read(std::chrono::milliseconds timeout = 10s) {
    http::response_parser<http::string_body> p;
    p.body_limit(boost::none);
    boost::system::error_code err;
    bool done = false;
    http::async_read(s_, buf_, p, [&](boost::system::error_code ec, std::size_t) {
      done = true;
      err = ec;
    });
    if (!run(timeout, done) || err) return std::nullopt;
    Reply r;
    r.status = static_cast<int>(p.get().result_int());
    r.body = p.get().body();
    for (auto& f : p.get()) r.headers[std::string(f.name_string())] = std::string(f.value());
    return r;
  }

  // True when the server ended the connection within timeout.
  bool closedWithin(std::chrono::milliseconds timeout) {
    char scratch[4096];
    for (;;) {
      boost::system::error_code err;
      bool done = false;
      s_.async_read_some(asio::buffer(scratch), [&](boost::system::error_code ec, std::size_t) {
        done = true;
        err = ec;
      });
      if (!run(timeout, done)) return false;
      if (err) return true;
    }
  }

 private:
  bool run(std::chrono::milliseconds timeout, bool& done) {
    io_.restart();
    io_.run_for(timeout);
    if (done) return true;
    boost::system::error_code ignored;
    s_.lowest_layer().cancel(ignored);
    io_.restart();
    io_.run();
    return false;
  }

  asio::io_context io_;
  asio::ssl::context ctx_;
  asio::ssl::stream<tcp::socket> s_;
  beast::flat_buffer buf_;
};

std::string request(const std::string& method, const std::string& target, const std::string& body = {},
                    const Headers& headers = {}) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if ((!body.empty() || method == "POST") && !headers.contains("Content-Length")) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

Reply call(const ServerProcess& srv, const std::string& src, const std::string& method, const std::string& target,
           const std::string& body = {}, const Headers& headers = {}) {
  Client c(srv.enrollPort, src);
  c.send(request(method, target, body, headers));
  auto r = c.read();
  if (!r) throw std::runtime_error("no reply to " + method + " " + target);
  return *r;
}

Headers admin(const ServerProcess& srv) { return {{"Authorization", "Bearer " + srv.adminToken()}}; }

store::EnrollToken mint(const ServerProcess& srv, const std::string& body = R"({"label":"t"})") {
  auto r = call(srv, "127.0.0.1", "POST", "/api/v1/tokens", body, admin(srv));
  EXPECT_EQ(r.status, 200) << r.body;
  auto t = base::decodeJson<store::EnrollToken>(r.body);
  if (!t) throw std::runtime_error("token reply: " + r.body);
  return *t;
}

std::string enrollBody(const std::string& token, const std::string& csrPEM, const std::string& host = "pc-1",
                       const std::string& os = "windows") {
  proto::EnrollRequest req;
  req.token = token;
  req.csr_pem = csrPEM;
  req.info = {host, os, "amd64", "1.0.0"};
  return base::encodeJson(req);
}

std::string newCSR() {
  auto r = pki::NewCSR("agent");
  if (!r) throw std::runtime_error("csr");
  return r->csrPEM;
}

store::StoreData state(const ServerProcess& srv) {
  auto d = base::decodeJson<store::StoreData>(testsupport::slurp(srv.dataDir() + "/state.json"));
  return d ? *d : store::StoreData{};
}

// Verifies certPEM against caPEM as a client certificate; "" when it holds,
// else why not. cn receives its Common Name.
std::string verifyClientCert(const std::string& certPEM, const std::string& caPEM, std::string& cn) {
  auto load = [](const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return x;
  };
  X509* cert = load(certPEM);
  X509* ca = load(caPEM);
  if (!cert || !ca) return "unparsable PEM";
  char name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, name, sizeof name);
  cn = name;
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);
  std::string why = X509_verify_cert(ctx) == 1 ? "" : X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  X509_free(cert);
  X509_free(ca);
  return why;
}

std::chrono::nanoseconds lifetime(const store::EnrollToken& t) { return t.expires_at - t.created_at; }

class ApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { srv_ = new ServerProcess(); }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  static ServerProcess* srv_;
};
ServerProcess* ApiTest::srv_ = nullptr;

TEST_F(ApiTest, RoutesAndPlainReplies) {
  const ServerProcess& srv = *srv_;
  std::string ip = freshIP();
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = call(srv, ip, method, "/healthz");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "ok");
  }
  EXPECT_EQ(call(srv, ip, "GET", "/healthz?probe=1").body, "ok");

  for (const char* path : {"/", "/api/v1/enroll/", "/api/v1", "/healthz/x", "/API/v1/devices"}) {
    auto r = call(srv, ip, "GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n");
    EXPECT_EQ(r.headers["Content-Type"], "text/plain; charset=utf-8");
    EXPECT_EQ(r.headers["X-Content-Type-Options"], "nosniff");
  }

  auto r = call(srv, ip, "GET", "/api/v1/enroll");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "POST only\n");
  r = call(srv, ip, "PUT", "/api/v1/tokens", "{}", admin(srv));
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "GET or POST\n");
  // The device list answers whatever the method, as JSON.
  r = call(srv, ip, "DELETE", "/api/v1/devices?x=1", {}, admin(srv));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["Content-Type"], "application/json");
  EXPECT_TRUE(r.body.starts_with("[") && r.body.ends_with("]\n")) << r.body;
}

TEST_F(ApiTest, ConnectionsKeptAliveUntilAskedOrBodyUnread) {
  Client c(srv_->enrollPort, freshIP());
  c.send(request("GET", "/healthz") + request("GET", "/healthz"));  // pipelined
  for (int i = 0; i < 2; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
  c.send(request("GET", "/nothing"));
  ASSERT_TRUE(c.read());
  c.send(request("GET", "/healthz", {}, {{"Connection", "close"}}));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->headers["Connection"], "close");
  EXPECT_TRUE(c.closedWithin(5s));

  // A refusal that leaves the body unread ends the connection.
  Client d(srv_->enrollPort, freshIP());
  d.send(request("POST", "/api/v1/tokens", R"({"label":"x"})"));
  r = d.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(d.closedWithin(5s));

  // A client that waits for leave to send its body gets it, then the reply.
  Client f(srv_->enrollPort, freshIP());
  std::string body = R"({"label":"expect"})";
  f.send(request("POST", "/api/v1/tokens", {},
                 {{"Authorization", "Bearer " + srv_->adminToken()},
                  {"Expect", "100-continue"},
                  {"Content-Length", std::to_string(body.size())}}));
  r = f.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 100);
  f.send(body);
  r = f.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("\"label\":\"expect\""), std::string::npos) << r->body;

  // A request that cannot be parsed is refused and ends the connection.
  Client e(srv_->enrollPort, freshIP());
  e.send("GET /healthz HTTP/1.1\r\nBad Header Line\r\n\r\n");
  r = e.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(e.closedWithin(5s));
}

TEST_F(ApiTest, HeadersMustArriveWithinTenSeconds) {
  Client c(srv_->enrollPort, freshIP());
  auto start = std::chrono::steady_clock::now();
  c.send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(c.closedWithin(20s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 9s);
  EXPECT_LE(took, 15s);
}

TEST_F(ApiTest, EnrollIssuesCertificateAndConsumesToken) {
  const ServerProcess& srv = *srv_;
  std::string ip = freshIP();
  auto tok = mint(srv);

  // A bad request consumes nothing.
  auto r = call(srv, ip, "POST", "/api/v1/enroll", enrollBody(tok.token, "-----BEGIN CERTIFICATE REQUEST-----\nxx"));
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.starts_with("bad csr: ")) << r.body;
  EXPECT_FALSE(state(srv).tokens.at(tok.token).Used());

  // Whatever follows the first JSON value is ignored.
  r = call(srv, ip, "POST", "/api/v1/enroll", enrollBody(tok.token, newCSR()) + " trailing {garbage");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["Content-Type"], "application/json");
  auto resp = base::decodeJson<proto::EnrollResponse>(r.body);
  ASSERT_TRUE(resp);
  EXPECT_TRUE(std::regex_match(resp->device_id, std::regex("[0-9a-f]{16}"))) << resp->device_id;
  std::string cn;
  EXPECT_EQ(verifyClientCert(resp->cert_pem, resp->ca_pem, cn), "");
  EXPECT_EQ(cn, resp->device_id);
  EXPECT_EQ(resp->ca_pem, testsupport::slurp(srv.dataDir() + "/ca.crt"));

  auto st = state(srv);
  ASSERT_TRUE(st.devices.contains(resp->device_id));
  const auto& dev = st.devices.at(resp->device_id);
  EXPECT_TRUE(std::regex_match(dev.code, std::regex("[0-9]{12}"))) << dev.code;
  EXPECT_EQ(dev.hostname, "pc-1");
  EXPECT_EQ(st.tokens.at(tok.token).used_by, resp->device_id);
  EXPECT_NE(srv.audit().find("ENROLL OK device=" + resp->device_id + " host=\"pc-1\" os=windows arch=amd64"),
            std::string::npos)
      << srv.audit();

  // The token is single-use; the audit line shows only its first six characters.
  r = call(srv, ip, "POST", "/api/v1/enroll", enrollBody(tok.token, newCSR(), "pc-2"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "enrollment token already used\n");
  std::string audit = srv.audit();
  EXPECT_NE(audit.find("ENROLL DENIED host=\"pc-2\" os=windows token=" + tok.token.substr(0, 6) +
                       ".. err=enrollment token already used"),
            std::string::npos)
      << audit;
  EXPECT_EQ(audit.find(tok.token.substr(0, 7)), std::string::npos);

  // The device list shows it.
  auto list = call(srv, ip, "GET", "/api/v1/devices", {}, admin(srv));
  EXPECT_NE(list.body.find("\"id\":\"" + resp->device_id + "\",\"code\":\"" + dev.code + "\""), std::string::npos)
      << list.body;
}

TEST_F(ApiTest, EnrollRefusals) {
  const ServerProcess& srv = *srv_;
  std::string big(1024 * 1024 + 1, ' ');
  std::string chunked = "POST /api/v1/enroll HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name, raw;
    int status;
    std::string body;  // exact, or a prefix when it ends in "..."
  };
  const Case cases[] = {
      {"not json", request("POST", "/api/v1/enroll", "hello"), 400, "bad request: ..."},
      {"empty", request("POST", "/api/v1/enroll"), 400, "bad request: ..."},
      {"wrong type", request("POST", "/api/v1/enroll", R"({"token":5})"), 400, "bad request: ..."},
      {"over 1 MiB", request("POST", "/api/v1/enroll", big), 400, "bad request: http: request body too large\n"},
      {"chunked over 1 MiB", chunked, 400, "bad request: http: request body too large\n"},
      {"no token, closed server", request("POST", "/api/v1/enroll", enrollBody("", newCSR())), 403,
       "registrazione libera non abilitata: serve un token\n"},
      {"unknown token", request("POST", "/api/v1/enroll", enrollBody("feedbeef", newCSR())), 403,
       "unknown enrollment token\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client cl(srv.enrollPort, freshIP());
    cl.send(c.raw);
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.body.ends_with("...")) {
      EXPECT_TRUE(r->body.starts_with(c.body.substr(0, c.body.size() - 3))) << r->body;
      EXPECT_GT(r->body.size(), c.body.size() - 2) << "the cause is missing";
    } else {
      EXPECT_EQ(r->body, c.body);
    }
  }
}

TEST_F(ApiTest, ClientTextCannotForgeAuditLines) {
  const ServerProcess& srv = *srv_;
  auto r = call(srv, freshIP(), "POST", "/api/v1/enroll",
                enrollBody("ab\ncd\nFORGED", newCSR(), "pc\nFORGED", "win\nFORGED x=y"));
  EXPECT_EQ(r.status, 403);
  std::string audit = srv.audit();
  EXPECT_EQ(audit.find("\nFORGED"), std::string::npos) << audit;
  EXPECT_NE(audit.find(R"(host="pc\nFORGED" os="win\nFORGED x=y" token="ab\ncd\n".. err=unknown enrollment token)"),
            std::string::npos)
      << audit;
}

TEST_F(ApiTest, SixthEnrollmentInABurstIsRefusedBeforeItsBody) {
  const ServerProcess& srv = *srv_;
  std::string ip = freshIP();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(call(srv, ip, "POST", "/api/v1/enroll", "{}").status, 400);
  // Only the head is sent: the reply must not wait for a body.
  Client c(srv.enrollPort, ip);
  c.send("POST /api/v1/enroll HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n");
  auto r = c.read(5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, "troppe richieste di enrollment, riprova più tardi\n");
  EXPECT_TRUE(c.closedWithin(5s));
  EXPECT_NE(srv.audit().find("ENROLL RATE-LIMITED ip=" + ip + "\n"), std::string::npos);
  // Another address is not held back.
  EXPECT_EQ(call(srv, freshIP(), "POST", "/api/v1/enroll", "{}").status, 400);
}

TEST_F(ApiTest, AdministratorToken) {
  const ServerProcess& srv = *srv_;
  const std::string& tok = srv.adminToken();
  struct Case {
    std::string name;
    std::optional<std::string> authorization;
    int status;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 401},
      {"scheme only", "Bearer ", 401},
      {"wrong token", "Bearer " + tok.substr(1), 401},
      {"token and more", "Bearer " + tok + "0", 401},
      {"no scheme", tok, 401},
      {"right", "Bearer " + tok, 200},
      {"any seven characters first", "xyz:123" + tok, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    if (c.authorization) h["Authorization"] = *c.authorization;
    for (const char* path : {"/api/v1/devices", "/api/v1/tokens"}) {
      auto r = call(srv, freshIP(), "GET", path, {}, h);
      EXPECT_EQ(r.status, c.status) << path;
      if (c.status == 401) EXPECT_EQ(r.body, "unauthorized\n");
    }
  }
}

TEST_F(ApiTest, TwoFailuresLockTheAddress) {
  const ServerProcess& srv = *srv_;
  std::string ip = freshIP();
  Headers bad{{"Authorization", "Bearer nope"}};
  EXPECT_EQ(call(srv, ip, "GET", "/api/v1/devices", {}, bad).status, 401);
  EXPECT_EQ(call(srv, ip, "GET", "/api/v1/tokens", {}, bad).status, 401);
  for (const char* path : {"/api/v1/devices", "/api/v1/tokens"}) {
    auto r = call(srv, ip, "GET", path, {}, admin(srv));
    EXPECT_EQ(r.status, 429) << path;
    EXPECT_EQ(r.body, "troppi tentativi, riprova più tardi\n");
  }
  EXPECT_NE(srv.audit().find("ADMIN API LOCKED ip=" + ip + "\n"), std::string::npos);
  EXPECT_EQ(call(srv, freshIP(), "GET", "/api/v1/devices", {}, admin(srv)).status, 200);
}

TEST_F(ApiTest, MintingTokens) {
  const ServerProcess& srv = *srv_;
  struct Case {
    std::string body;
    std::chrono::nanoseconds want;
    std::string label;
  };
  const Case cases[] = {
      {R"({"label":"reception","ttl_sec":3600})", 1h, "reception"},
      {R"({"label":"zero","ttl_sec":0})", 24h, "zero"},
      {R"({"ttl_sec":-30})", 24h, ""},
      {R"({"ttl_sec":1})", 1s, ""},
      {"", 24h, ""},
      {"not json", 24h, ""},
      {R"({"label":"half","ttl_sec":"soon"})", 24h, ""},  // undecodable: all defaults
      {R"({"label":"big"})" + std::string(70 * 1024, ' '), 24h, ""},  // over 64 KiB: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 60));
    auto t = mint(srv, c.body);
    EXPECT_TRUE(std::regex_match(t.token, std::regex("[0-9a-f]{48}"))) << t.token;
    EXPECT_EQ(lifetime(t), c.want);
    EXPECT_EQ(t.label, c.label);
    EXPECT_FALSE(t.Used());
  }

  // An absurd lifetime is capped instead of overflowing into the past.
  auto t = mint(srv, R"({"ttl_sec":9000000000000000000})");
  EXPECT_GT(t.expires_at, t.created_at + 24h * 365 * 50);
  EXPECT_LT(t.expires_at, t.created_at + 24h * 366 * 101);

  // The list holds every token with its value.
  auto list = call(srv, freshIP(), "GET", "/api/v1/tokens", {}, admin(srv));
  EXPECT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"token\":\"" + t.token + "\""), std::string::npos);
}

TEST(ApiOpenTest, SelfRegistrationOnAnOpenServer) {
  ServerProcess srv({"-open"});
  auto list = call(srv, "127.0.0.1", "GET", "/api/v1/devices", {}, admin(srv));
  EXPECT_EQ(list.body, "[]\n");

  auto r = call(srv, freshIP(), "POST", "/api/v1/enroll", enrollBody("", newCSR(), "kiosk"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto resp = base::decodeJson<proto::EnrollResponse>(r.body);
  ASSERT_TRUE(resp);
  auto st = state(srv);
  ASSERT_TRUE(st.devices.contains(resp->device_id));
  EXPECT_TRUE(std::regex_match(st.devices.at(resp->device_id).code, std::regex("[0-9]{12}")));
  EXPECT_TRUE(st.tokens.empty());
  EXPECT_NE(srv.audit().find("ENROLL OK device=" + resp->device_id + " host=\"kiosk\""), std::string::npos);

  // A token, when given, is still checked.
  r = call(srv, freshIP(), "POST", "/api/v1/enroll", enrollBody("0011223344", newCSR()));
  EXPECT_EQ(r.status, 403);
  EXPECT_NE(srv.audit().find("token=001122.. err=unknown enrollment token"), std::string::npos);
}

}  // namespace
