#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "asio/tls_stream.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class TlsStream : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("tls-stream-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 "
                      "-subj /CN=localhost -keyout " + (dir_ / "k.pem").string() + " -out " +
                      (dir_ / "c.pem").string() + " 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  TlsStream() {
    server_.use_certificate_chain_file((dir_ / "c.pem").string());
    server_.use_private_key_file((dir_ / "k.pem").string(), asio::ssl::context::pem);
    client_.set_verify_mode(asio::ssl::verify_none);
  }

  std::pair<tcp::socket, tcp::socket> socketPair() {
    tcp::acceptor acc(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(io_), b(io_);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    return {std::move(a), std::move(b)};
  }

  // Runs the loop until n handlers have counted themselves done.
  void runUntil(const int& done, int n) {
    io_.restart();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (done < n && std::chrono::steady_clock::now() < until) io_.run_one_for(std::chrono::seconds(1));
    ASSERT_EQ(done, n) << "the exchange did not finish";
  }

  template <class Client, class Server>
  void handshake(Client& c, Server& s) {
    int done = 0;
    error_code ce, se;
    c.async_handshake(asio::ssl::stream_base::client, [&](error_code e) { ce = e, ++done; });
    s.async_handshake(asio::ssl::stream_base::server, [&](error_code e) { se = e, ++done; });
    runUntil(done, 2);
    ASSERT_FALSE(ce || se) << ce.message() << " / " << se.message();
  }

  template <class F>
  void run(F f) {
    io_.restart();
    bool done = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      co_await f();
      done = true;
    }, asio::detached);
    io_.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(done) << "the exchange did not finish";
  }

  static inline std::filesystem::path dir_;
  asio::io_context io_;
  asio::ssl::context server_{asio::ssl::context::tls_server}, client_{asio::ssl::context::tls_client};
};

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
  return s;
}

// Both ends write 8 MB while reading the other's 8 MB on the same
// connection: records, partial writes and waits in both directions at once.
TEST_F(TlsStream, FullDuplexBulkTransfer) {
  auto [a, b] = socketPair();
  tls::Stream c(std::move(a), client_), s(std::move(b), server_);
  const std::string up = pattern(8 << 20, 1), down = pattern(8 << 20, 2);
  std::string gotUp(up.size(), '\0'), gotDown(down.size(), '\0');
  handshake(c, s);
  int done = 0;
  error_code errs[4];
  auto count = [&](int i) { return [&, i](error_code ec, std::size_t) { errs[i] = ec, ++done; }; };
  asio::async_write(c, asio::buffer(up), count(0));
  asio::async_write(s, asio::buffer(down), count(1));
  asio::async_read(s, asio::buffer(gotUp), count(2));
  asio::async_read(c, asio::buffer(gotDown), count(3));
  runUntil(done, 4);
  for (auto& ec : errs) EXPECT_FALSE(ec) << ec.message();
  EXPECT_TRUE(gotUp == up);
  EXPECT_TRUE(gotDown == down);
}

// Against the usual Asio stream on the other end, with a verify callback
// that refuses (the OpenSSL error comes back) and one that accepts.
TEST_F(TlsStream, VerifyCallbackDecidesTheHandshake) {
  for (bool accept : {false, true}) {
    SCOPED_TRACE(accept ? "accepting" : "refusing");
    auto [a, b] = socketPair();
    tls::Stream c(std::move(a), client_);
    asio::ssl::stream<tcp::socket> s(std::move(b), server_);
    int calls = 0;
    c.set_verify_mode(asio::ssl::verify_peer);
    c.set_verify_callback([&](bool, asio::ssl::verify_context& vc) {
      ++calls;
      EXPECT_NE(X509_STORE_CTX_get_current_cert(vc.native_handle()), nullptr);
      return accept;
    });
    int done = 0;
    error_code ce, se;
    c.async_handshake(asio::ssl::stream_base::client, [&](error_code e) {
      ce = e, ++done;
      // A refused handshake leaves the server waiting for the rest.
      if (e) s.lowest_layer().close();
    });
    s.async_handshake(asio::ssl::stream_base::server, [&](error_code e) { se = e, ++done; });
    runUntil(done, 2);
    if (!accept) {
      EXPECT_EQ(ce.category(), asio::error::get_ssl_category());
      EXPECT_NE(ce.message().find("certificate verify failed"), std::string::npos) << ce.message();
    } else {
      ASSERT_FALSE(ce || se) << ce.message() << " / " << se.message();
      run([&]() -> asio::awaitable<void> {
        std::string hello = "hello\n", got(6, '\0');
        co_await asio::async_write(c, asio::buffer(hello), kTuple);
        co_await asio::async_read(s, asio::buffer(got), kTuple);
        EXPECT_EQ(got, hello);
      });
    }
    EXPECT_GE(calls, 1);
  }
}

// How a read learns that the peer is gone: the codes callers tell apart.
TEST_F(TlsStream, EndOfStreamErrors) {
  enum class How { CloseNotify, Close, Reset };
  struct Case {
    How how;
    error_code want;
  } cases[] = {{How::CloseNotify, asio::error::eof},
               {How::Close, asio::ssl::error::stream_truncated},
               {How::Reset, asio::error::connection_reset}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want.message());
    auto [a, b] = socketPair();
    tls::Stream c(std::move(a), client_);
    asio::ssl::stream<tcp::socket> s(std::move(b), server_);
    io_.restart();
    handshake(c, s);
    run([&]() -> asio::awaitable<void> {
      if (tc.how == How::CloseNotify) {
        // Only the close_notify is needed; the peer's own shutdown never completes.
        s.async_shutdown([](error_code) {});
      } else {
        if (tc.how == How::Reset) s.lowest_layer().set_option(asio::socket_base::linger(true, 0));
        s.lowest_layer().close();
      }
      char byte;
      auto [ec, n] = co_await c.async_read_some(asio::buffer(&byte, 1), kTuple);
      EXPECT_EQ(ec, tc.want) << ec.message();
      EXPECT_EQ(n, 0u);
      if (tc.how == How::CloseNotify) s.lowest_layer().close();
    });
  }
}

// A write to a peer that has gone fails with an error; the process gets no
// SIGPIPE (which would end this test binary).
TEST_F(TlsStream, WritingToAGonePeerFails) {
  auto [a, b] = socketPair();
  tls::Stream c(std::move(a), client_);
  asio::ssl::stream<tcp::socket> s(std::move(b), server_);
  handshake(c, s);
  run([&]() -> asio::awaitable<void> {
    s.lowest_layer().close();
    const std::string chunk(1 << 20, 'x');
    error_code ec;
    for (int i = 0; i < 100 && !ec; ++i) std::tie(ec, std::ignore) = co_await asio::async_write(c, asio::buffer(chunk), kTuple);
    EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset) << ec.message();
  });
}

// A pending read ends when the socket's operations are cancelled (how
// deadlines work); an empty read completes at once.
TEST_F(TlsStream, CancelAndEmptyRead) {
  auto [a, b] = socketPair();
  tls::Stream c(std::move(a), client_), s(std::move(b), server_);
  handshake(c, s);
  run([&]() -> asio::awaitable<void> {
    auto [e0, n0] = co_await c.async_read_some(asio::mutable_buffer(), kTuple);
    EXPECT_FALSE(e0);
    EXPECT_EQ(n0, 0u);
    asio::steady_timer t(io_, std::chrono::milliseconds(50));
    t.async_wait([&](error_code) { c.lowest_layer().cancel(); });
    char buf[16];
    auto [ec, n] = co_await c.async_read_some(asio::buffer(buf), kTuple);
    EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
    // The connection is still usable afterwards.
    co_await asio::async_write(s, asio::buffer("ok", 2), kTuple);
    auto [e2, n2] = co_await asio::async_read(c, asio::buffer(buf, 2), kTuple);
    EXPECT_FALSE(e2);
    EXPECT_EQ(std::string(buf, 2), "ok");
  });
}

}  // namespace
