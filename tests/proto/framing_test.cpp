#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>

#include "proto/framing.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using proto::LineReader;
using proto::LineWriter;

// A connected pair of loopback sockets.
std::pair<tcp::socket, tcp::socket> socketPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::move(a), std::move(b)};
}

// A syntactically valid envelope line of exactly n bytes, line feed included.
std::string lineOfSize(std::size_t n) {
  std::string head = R"({"type":"screen.frame","data":")";
  std::string tail = "\"}\n";
  return head + std::string(n - head.size() - tail.size(), 'A') + tail;
}

template <class F>
void runCoro(asio::io_context& io, F f) {
  bool done = false;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    co_await f();
    done = true;
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  io.run();
  io.restart();
  ASSERT_TRUE(done);
}

TEST(Framing, BoundIsInclusive) {
  struct Case {
    std::size_t lineSize, bound;
    bool ok;
  };
  const Case cases[] = {
      {proto::kOperatorMaxLine, proto::kOperatorMaxLine, true},
      {proto::kOperatorMaxLine + 1, proto::kOperatorMaxLine, false},
      {5'000'000, proto::kControlMaxLine, true},   // a screen frame from an agent
      {5'000'000, proto::kOperatorMaxLine, false},  // the same from an operator
      {5'000'000, 0, true},                        // unbounded read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.lineSize) + " within " + std::to_string(c.bound));
    asio::io_context io;
    auto [a, b] = socketPair(io);
    std::string line = lineOfSize(c.lineSize);
    // Another line right behind must not count against the first.
    std::string wire = line + lineOfSize(100);
    std::thread writer([&, s = std::move(a)]() mutable {
      boost::system::error_code ec;  // the reader may hang up on a refused line
      asio::write(s, asio::buffer(wire), ec);
    });
    runCoro(io, [&]() -> asio::awaitable<void> {
      LineReader<tcp::socket> r(b);
      auto env = co_await proto::readBounded(r, c.bound);
      if (c.ok) {
        EXPECT_TRUE(env.has_value()) << (env ? "" : env.error().message());
        if (env) {
          EXPECT_EQ(env->type, "screen.frame");
          EXPECT_EQ(env->data.size(), c.lineSize - 32);
        }
        auto next = co_await proto::readBounded(r, c.bound);
        EXPECT_TRUE(next.has_value());
      } else {
        EXPECT_FALSE(env.has_value());
        if (!env) {
          EXPECT_EQ(env.error().message(), "frame troppo grande");
          EXPECT_TRUE(env.error().is(base::ErrorKind::TooLarge));
        }
      }
    });
    b.close();
    writer.join();
  }
}

TEST(Framing, ReadErrors) {
  asio::io_context io;
  auto [a, b] = socketPair(io);
  asio::write(a, asio::buffer(std::string("not json\n{\"type\":\"pi")));
  a.shutdown(tcp::socket::shutdown_send);
  runCoro(io, [&]() -> asio::awaitable<void> {
    LineReader<tcp::socket> r(b);
    auto bad = co_await proto::readEnvelope(r);
    EXPECT_FALSE(bad.has_value());
    // A partial line before the end of the stream is not a line.
    auto eof = co_await proto::readEnvelope(r);
    EXPECT_FALSE(eof.has_value());
    if (!eof) { EXPECT_TRUE(eof.error().is(base::ErrorKind::Closed)); }
  });
}

TEST(Framing, DataForwardedByteForByte) {
  const std::string data = R"({"session_id":"ab","zeta":[1,2.50,{"k":"\u00e8"}],"alpha":null,"session_id":"cd"})";
  asio::io_context io;
  auto [a, b] = socketPair(io);
  auto [c, d] = socketPair(io);
  asio::write(a, asio::buffer(R"(  {"data":)" + data + R"(,"type":"shell.data","x":1}  )" + "\n"));
  runCoro(io, [&]() -> asio::awaitable<void> {
    LineReader<tcp::socket> in(b);
    auto env = co_await proto::readBounded(in, proto::kControlMaxLine);
    EXPECT_TRUE(env.has_value());
    if (!env) co_return;
    EXPECT_EQ(env->data, data);
    auto w = LineWriter<tcp::socket>::create(std::make_shared<tcp::socket>(std::move(c)));
    auto sent = co_await w->write(env->type, env->id, env->data);
    EXPECT_TRUE(sent.has_value());
    LineReader<tcp::socket> out(d);
    auto line = co_await out.readLine(0);
    EXPECT_TRUE(line.has_value());
    if (line) { EXPECT_EQ(*line, R"({"type":"shell.data","data":)" + data + "}\n"); }
  });
}

// Many tasks on several threads write to one connection at once: every line
// arrives whole.
TEST(Framing, ConcurrentWritersNeverInterleave) {
  asio::io_context io;
  auto [a, b] = socketPair(io);
  auto writer = LineWriter<tcp::socket>::create(std::make_shared<tcp::socket>(std::move(a)));
  constexpr int kTasks = 8, kLines = 200;
  std::atomic<int> failures = 0;
  for (int t = 0; t < kTasks; ++t) {
    asio::co_spawn(io, [&, t]() -> asio::awaitable<void> {
      for (int i = 0; i < kLines; ++i) {
        std::string payload(1000 + (i * 37 + t * 101) % 20000, static_cast<char>('a' + t));
        std::string data = "{\"t\":" + std::to_string(t) + ",\"p\":\"" + payload + "\"}";
        if (i % 2) {
          if (!(co_await writer->write("x", "", data))) ++failures;
        } else if (!writer->post(proto::encodeEnvelope("x", "", data))) {
          ++failures;
        }
      }
    }, asio::detached);
  }
  int lines = 0;
  std::array<int, kTasks> perTask{};
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    LineReader<tcp::socket> r(b);
    for (; lines < kTasks * kLines; ++lines) {
      auto env = co_await proto::readBounded(r, proto::kControlMaxLine);
      EXPECT_TRUE(env.has_value()) << "line " << lines;
      if (!env) co_return;
      int t = env->data[5] - '0';
      EXPECT_EQ(env->data.find_first_not_of(static_cast<char>('a' + t), 13), env->data.size() - 2);
      ++perTask[t];
    }
  }, asio::detached);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  t1.join();
  t2.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(lines, kTasks * kLines);
  for (int n : perTask) EXPECT_EQ(n, kLines);
}

// A peer that stops reading: a deadline fails the write with a time-out, and a
// bounded queue refuses further lines instead of growing.
TEST(Framing, StalledPeer) {
  asio::io_context io;
  auto [a, b] = socketPair(io);
  auto stream = std::make_shared<tcp::socket>(std::move(a));
  auto w = LineWriter<tcp::socket>::create(stream, {.deadline = std::chrono::milliseconds(300)});
  runCoro(io, [&]() -> asio::awaitable<void> {
    std::string big = lineOfSize(64 << 20);
    auto r = co_await w->send(big);
    EXPECT_FALSE(r.has_value());
    if (!r) { EXPECT_TRUE(r.error().is(base::ErrorKind::Timeout)) << r.error().message(); }
    // Once failed, the writer refuses everything.
    auto again = co_await w->write("ping", "", "");
    EXPECT_FALSE(again.has_value());
    EXPECT_FALSE(w->post(proto::encodeEnvelope("ping")));
  });

  auto [c, d] = socketPair(io);
  auto bounded = LineWriter<tcp::socket>::create(std::make_shared<tcp::socket>(std::move(c)),
                                                 {.maxQueued = 8 << 20});
  int accepted = 0;
  while (accepted < 1000 && bounded->post(lineOfSize(1 << 20))) ++accepted;
  EXPECT_LT(accepted, 1000);
  EXPECT_TRUE(bounded->failed());
  io.run();
}

// The same framing over TLS, with a throwaway certificate.
TEST(Framing, OverTls) {
  auto dir = std::filesystem::temp_directory_path() / ("framing-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost -keyout " +
                    (dir / "k.pem").string() + " -out " + (dir / "c.pem").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  asio::io_context io;
  asio::ssl::context server(asio::ssl::context::tls_server), client(asio::ssl::context::tls_client);
  server.use_certificate_chain_file((dir / "c.pem").string());
  server.use_private_key_file((dir / "k.pem").string(), asio::ssl::context::pem);
  client.set_verify_mode(asio::ssl::verify_none);
  auto [a, b] = socketPair(io);
  auto cs = std::make_shared<proto::TlsStream>(std::move(a), client);
  proto::TlsStream ss(std::move(b), server);
  runCoro(io, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    co_await (cs->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable) &&
              ss.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable));
    auto w = LineWriter<proto::TlsStream>::create(cs, {.deadline = std::chrono::seconds(30)});
    std::string frame = lineOfSize(3'000'000);
    asio::co_spawn(io, [w, frame]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await w->send(frame));
      EXPECT_TRUE(co_await w->write("ping", "", ""));
    }, asio::detached);
    LineReader<proto::TlsStream> r(ss);
    auto first = co_await proto::readBounded(r, proto::kControlMaxLine);
    auto second = co_await proto::readBounded(r, proto::kControlMaxLine);
    EXPECT_TRUE(first.has_value());
    if (first) { EXPECT_EQ(first->data.size(), frame.size() - 32); }
    EXPECT_TRUE(second.has_value());
    if (second) { EXPECT_EQ(second->type, "ping"); }
  });
  std::filesystem::remove_all(dir);
}

}  // namespace
