// Brute force against the login paths. The server runs in this process, so
// the key derivations it runs can be counted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/auth.hpp"
#include "base/json.hpp"
#include "proto/records.hpp"
#include "server/harness.hpp"
#include "server/server.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace testsupport;
using namespace std::chrono_literals;

const std::string kAdminToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string kWrongLogin = R"({"username":"otto","password":"not-the-password"})";

// The operator channel and the HTTPS API of a server, on loopback ports,
// served by two threads like the server's own.
class InProcessServer {
 public:
  InProcessServer() {
    auto ca = pki::LoadOrCreateCA(dir_.path());
    auto st = store::Store::Open(dir_.file("state.json"));
    auto users = auth::Store::Open(dir_.file("operators.json"));
    if (!ca || !st || !users) throw std::runtime_error("server state");
    s_.ca = std::move(*ca);
    s_.st = std::move(*st);
    s_.users = std::move(*users);
    if (!s_.users->Add("otto", "password-1", "operator")) throw std::runtime_error("account");
    s_.adminToken = kAdminToken;
    if (!s_.auditLogger.openFile(dir_.file("audit.log"))) throw std::runtime_error("audit log");
    auto pair = s_.ca.LoadOrCreateServerCert(dir_.path(), {"127.0.0.1"});
    if (!pair) throw std::runtime_error("server certificate");
    s_.operatorTLS = server::serverTLS(*pair);
    s_.webTLS = server::serverTLS(*pair);
    operatorPort = listen(s_.operatorTLS, server::handleOperator);
    apiPort = listen(s_.webTLS, server::serveHTTP);
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~InProcessServer() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  std::string audit() const { return slurp(dir_.file("audit.log")); }

  unsigned short operatorPort = 0, apiPort = 0;

 private:
  using Handler = asio::awaitable<void> (*)(server::Server&, server::StreamPtr, bool);

  unsigned short listen(std::shared_ptr<asio::ssl::context> tls, Handler handle) {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    unsigned short port = acc.local_endpoint().port();
    asio::co_spawn(io_, acceptLoop(std::move(acc), std::move(tls), handle), asio::detached);
    return port;
  }

  asio::awaitable<void> acceptLoop(tcp::acceptor acc, std::shared_ptr<asio::ssl::context> tls, Handler handle) {
    for (;;) {
      auto [ec, sock] = co_await acc.async_accept(asio::make_strand(io_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto conn = std::make_shared<server::TlsStream>(std::move(sock), *tls);
      asio::co_spawn(conn->get_executor(), handle(s_, conn, false), asio::detached);
    }
  }

  TempDir dir_;
  server::Server s_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

// The first line a login gets: "auth.ack", or the error's message.
std::string tryLogin(unsigned short port, const std::string& from, const std::string& authData) {
  Conn::Options opts;
  opts.source = from;
  std::string why;
  auto c = Conn::dial(port, opts, &why);
  if (!c) return "<no connection: " + why + ">";
  c->sendEnvelope("auth", authData);
  auto env = c->read(60s);
  if (!env) return "<no answer>";
  if (env->type != "error") return env->type;
  return base::decodeJson<proto::ErrorMsg>(env->data)->message;
}

// What the lock-out lets through from one address in a span of time: two
// failures from a fresh address, then one more at the earliest 20 s later
// and at most one per 20 s after that.
std::uint64_t derivationsAllowed(std::chrono::steady_clock::duration span) {
  return 2 + static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count() / 20);
}

struct Tally {
  int refused = 0, locked = 0;
  std::vector<std::string> other;
  void add(const std::string& answer) {
    if (answer == "autenticazione fallita")
      ++refused;
    else if (answer == "troppi tentativi, riprova più tardi")
      ++locked;
    else
      other.push_back(answer);
  }
};

// 100 wrong passwords from one address, one after another and all at once:
// each gets its answer, and the address pays at most the derivations the
// lock-out allows.
TEST(BruteForce, WrongPasswordsRunFewDerivations) {
  InProcessServer srv;
  struct Case {
    const char* name;
    const char* from;
    bool parallel;
  };
  for (const auto& c : {Case{"one after another", "127.0.0.2", false}, Case{"all at once", "127.0.0.3", true}}) {
    std::vector<std::string> answers(100);
    auto before = auth::derivations();
    auto start = std::chrono::steady_clock::now();
    if (c.parallel) {
      std::vector<std::thread> clients;
      for (auto& a : answers) clients.emplace_back([&] { a = tryLogin(srv.operatorPort, c.from, kWrongLogin); });
      for (auto& t : clients) t.join();
    } else {
      for (auto& a : answers) a = tryLogin(srv.operatorPort, c.from, kWrongLogin);
    }
    auto span = std::chrono::steady_clock::now() - start;
    auto ran = auth::derivations() - before;

    Tally t;
    for (const auto& a : answers) t.add(a);
    EXPECT_TRUE(t.other.empty()) << c.name << ": " << t.other.front();
    EXPECT_EQ(t.refused + t.locked, 100) << c.name;
    EXPECT_GE(t.refused, 2) << c.name;
    EXPECT_EQ(static_cast<std::uint64_t>(t.refused), ran) << c.name << ": one derivation per refusal";
    EXPECT_LE(ran, derivationsAllowed(span)) << c.name;
    std::printf("[ brute force ] %s: 100 wrong logins from %s in %.1f s, %d refused, %d locked out, %llu key "
                "derivations\n",
                c.name, c.from, std::chrono::duration<double>(span).count(), t.refused, t.locked,
                static_cast<unsigned long long>(ran));
  }
  // A locked address is refused even with the right password, at no cost.
  auto before = auth::derivations();
  EXPECT_EQ(tryLogin(srv.operatorPort, "127.0.0.3", R"({"username":"otto","password":"password-1"})"),
            "troppi tentativi, riprova più tardi");
  EXPECT_EQ(auth::derivations(), before);
  // Other addresses are not held up.
  EXPECT_EQ(tryLogin(srv.operatorPort, "127.0.0.4", R"({"username":"otto","password":"password-1"})"), "auth.ack");
}

// Wrong administrator tokens on the API: every request is answered, none
// runs a derivation, and the lock-out they cause holds for operator logins
// from that address too.
TEST(BruteForce, WrongAdminTokensAreAnsweredAndLockTheAddress) {
  InProcessServer srv;
  auto before = auth::derivations();
  std::map<int, int> statuses;
  for (int i = 0; i < 100; ++i) {
    auto r = https(srv.apiPort, "GET", "/api/v1/devices", "",
                   {{"Authorization", "Bearer wrong-token-" + std::to_string(i)}});
    ++statuses[r.status];
  }
  EXPECT_EQ(statuses[401], 2);
  EXPECT_EQ(statuses[429], 98);
  EXPECT_EQ(tryLogin(srv.operatorPort, "127.0.0.1", kWrongLogin), "troppi tentativi, riprova più tardi");
  EXPECT_EQ(auth::derivations(), before);
  EXPECT_TRUE(eventually([&] {
    std::string audit = srv.audit();
    int n = 0;
    for (auto at = audit.find("ADMIN API LOCKED ip=127.0.0.1\n"); at != std::string::npos;
         at = audit.find("ADMIN API LOCKED ip=127.0.0.1\n", at + 1))
      ++n;
    return n == 98;
  }));
}

}  // namespace
