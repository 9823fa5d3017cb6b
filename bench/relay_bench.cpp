// The server under load, run for real: N idle agents held (server memory per
// agent above its idle baseline), and one large-frame stream relayed from an
// agent to an operator against a plain TLS stream between two processes on
// the same machine, measured in the same run.
//
//   bench_relay [agents=1000] [frames=200] [frame_bytes=2000000]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "base/encoding.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "pki/pki.hpp"
#include "proto/framing.hpp"
#include "proto/records.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

unsigned short freePort() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close = s.rfind(')');
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool waitAccepting(unsigned short port) {
  for (int i = 0; i < 500; ++i) {
    asio::io_context io;
    tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

struct Identity {
  std::string id, cert;
};

// An agent that greets and then answers pings until the end of the run.
asio::awaitable<void> idleAgent(asio::ssl::context& ctx, unsigned short port, std::atomic<int>& greeted) {
  auto ex = co_await asio::this_coro::executor;
  auto s = std::make_shared<TlsStream>(tcp::socket(ex), ctx);
  auto [cec] = co_await s->lowest_layer().async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
  if (cec) co_return;
  auto [hec] = co_await s->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) co_return;
  auto w = proto::LineWriter<TlsStream>::create(s);
  proto::Hello hello;
  hello.info = {"bench", "windows", "amd64", "0.1.0"};
  std::string helloLine = proto::line(proto::kHello, hello);
  co_await w->send(std::move(helloLine));
  proto::LineReader<TlsStream> r(*s);
  bool counted = false;
  for (;;) {
    auto env = co_await proto::readEnvelope(r);
    if (!env) co_return;
    if (env->type == proto::kHelloAck && !counted) {
      counted = true;
      ++greeted;
    } else if (env->type == proto::kPing) {
      w->post(proto::line(proto::kPong));
    }
  }
}

std::shared_ptr<asio::ssl::context> clientCtx(const std::string& cert = {}, const std::string& key = {}) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_none);
  if (!cert.empty()) {
    ctx->use_certificate_chain(asio::buffer(cert));
    ctx->use_private_key(asio::buffer(key), asio::ssl::context::pem);
  }
  return ctx;
}

// Blocking helpers for the streaming part.
std::unique_ptr<TlsStream> dial(asio::io_context& io, asio::ssl::context& ctx, unsigned short port) {
  auto s = std::make_unique<TlsStream>(io, ctx);
  s->lowest_layer().connect({asio::ip::address_v4::loopback(), port});
  s->lowest_layer().set_option(tcp::no_delay(true));
  boost::system::error_code ec;
  s->handshake(asio::ssl::stream_base::client, ec);
  if (ec) std::fprintf(stderr, "dial %u: %s\n", port, ec.message().c_str());
  return s;
}

std::string readLine(TlsStream& s, std::string& buf) {
  for (;;) {
    auto lf = buf.find('\n');
    if (lf != std::string::npos) {
      std::string line = buf.substr(0, lf + 1);
      buf.erase(0, lf + 1);
      return line;
    }
    char tmp[1 << 16];
    size_t n = s.read_some(asio::buffer(tmp));
    buf.append(tmp, n);
  }
}

std::string frameLine(const std::string& session, std::size_t payload) {
  proto::ScreenFrame f;
  f.session_id = session;
  f.format = "jpeg";
  std::string bytes(payload * 3 / 4, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  f.tiles.push_back({0, 0, 64, 64, base::base64Encode(bytes)});
  return proto::line(proto::kScreenFrame, f);
}

// Agent sends frames, at most `window` ahead of the operator's acks; returns
// payload bytes per second seen by the operator.
double relayedRate(unsigned short controlPort, unsigned short operatorPort, const std::string& adminToken,
                   const Identity& dev, const std::string& key, int frames, std::size_t frameBytes) {
  asio::io_context io;
  auto actx = clientCtx(dev.cert, key);
  auto octx = clientCtx();
  auto agent = dial(io, *actx, controlPort);
  std::string abuf, obuf;
  proto::Hello hello;
  asio::write(*agent, asio::buffer(proto::line(proto::kHello, hello)));
  readLine(*agent, abuf);  // hello.ack
  auto op = dial(io, *octx, operatorPort);
  asio::write(*op, asio::buffer(proto::encodeEnvelope("auth", "", R"({"token":")" + adminToken + R"("})")));
  readLine(*op, obuf);
  asio::write(*op, asio::buffer(proto::encodeEnvelope("screen.open", "",
                                                      R"({"session_id":"bench","device_id":")" + dev.id + R"("})")));
  readLine(*agent, abuf);  // screen.open
  std::string line = frameLine("bench", frameBytes);
  std::atomic<int> acked = 0;
  std::thread sender([&] {
    for (int i = 0; i < frames; ++i) {
      while (i - acked.load() >= 4) std::this_thread::yield();
      asio::write(*agent, asio::buffer(line));
    }
  });
  auto start = Clock::now();
  std::size_t got = 0;
  for (int i = 0; i < frames; ++i) {
    std::string l = readLine(*op, obuf);
    got += l.size();
    acked = i + 1;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  return static_cast<double>(got) / secs;
}

// The same lines over one TLS connection between two processes.
double plainRate(const pki::PemPair& pair, int frames, std::size_t frameBytes) {
  unsigned short port = freePort();
  pid_t child = fork();
  if (child == 0) {
    asio::io_context io;
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain(asio::buffer(pair.certPEM));
    ctx.use_private_key(asio::buffer(pair.keyPEM), asio::ssl::context::pem);
    tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), port});
    std::string line = frameLine("bench", frameBytes);
    // The first connections may be the parent's probes for the port.
    for (;;) {
      TlsStream s(acc.accept(), ctx);
      boost::system::error_code ec;
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      for (int i = 0; i < frames; ++i) asio::write(s, asio::buffer(line));
      _exit(0);
    }
  }
  waitAccepting(port);
  asio::io_context io;
  auto ctx = clientCtx();
  auto s = dial(io, *ctx, port);
  std::string buf;
  auto start = Clock::now();
  std::size_t got = 0;
  for (int i = 0; i < frames; ++i) got += readLine(*s, buf).size();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  waitpid(child, nullptr, 0);
  return static_cast<double>(got) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int agents = argc > 1 ? std::atoi(argv[1]) : 1000;
  int frames = argc > 2 ? std::atoi(argv[2]) : 200;
  std::size_t frameBytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2'000'000;
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-relay-" + std::to_string(getpid()));
  std::string data = (dir / "data").string();
  auto ca = pki::LoadOrCreateCA(data);
  auto req = pki::NewCSR("bench");
  if (!ca || !req) return 1;
  // The devices go straight into the store file, each with its certificate.
  store::StoreData sd;
  std::vector<Identity> ids;
  for (int i = 0; i < agents; ++i) {
    store::Device d;
    d.id = fmt::format("{:016x}", 0xbe00000000000000ull + static_cast<unsigned>(i));
    d.code = fmt::format("{:012d}", 100000000000ll + i);
    d.hostname = "bench-" + std::to_string(i);
    d.os = "windows";
    d.arch = "amd64";
    d.agent_ver = "0.1.0";
    sd.devices[d.id] = d;
    ids.push_back({d.id, *ca->SignCSR(req->csrPEM, d.id)});
  }
  (void)base::writeFileAtomic(data + "/state.json", base::encodeJsonIndented(sd), 0600);

  unsigned short enroll = freePort(), control = freePort(), oper = freePort();
  const std::string token = "bench-admin-token-0123456789abcdef";
  pid_t server = fork();
  if (server == 0) {
    std::string e = "127.0.0.1:" + std::to_string(enroll), c = "127.0.0.1:" + std::to_string(control),
                o = "127.0.0.1:" + std::to_string(oper);
    if (!std::getenv("BENCH_SERVER_LOG")) freopen("/dev/null", "w", stderr);
    execl(VELMORA_BIN, VELMORA_BIN, "server", "serve", "-data", data.c_str(), "-enroll-addr", e.c_str(),
          "-control-addr", c.c_str(), "-operator-addr", o.c_str(), "-admin-token", token.c_str(), nullptr);
    _exit(127);
  }
  if (!waitAccepting(control) || !waitAccepting(oper)) return 1;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long baseline = rssKiB(server);

  // N idle agents from one thread.
  asio::io_context io;
  auto ctx = clientCtx(ids[0].cert, req->keyPEM);
  std::vector<std::shared_ptr<asio::ssl::context>> ctxs;
  std::atomic<int> greeted = 0;
  for (int i = 0; i < agents; ++i) {
    ctxs.push_back(clientCtx(ids[i].cert, req->keyPEM));
    asio::co_spawn(io, idleAgent(*ctxs.back(), control, greeted), asio::detached);
  }
  std::thread ioThread([&] { io.run(); });
  auto t0 = Clock::now();
  while (greeted < agents && Clock::now() - t0 < std::chrono::seconds(120))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  long held = rssKiB(server);
  double cpu0 = cpuSeconds(server);
  std::this_thread::sleep_for(std::chrono::seconds(20));
  double idleCpu = (cpuSeconds(server) - cpu0) / 20.0;
  std::printf("idle agents: %d of %d greeted; server RSS %ld KiB idle, %ld KiB with agents: %.1f KiB per agent; "
              "CPU while they idle %.2f%% of one core (20 s heartbeat, 20 s window)\n",
              greeted.load(), agents, baseline, held, static_cast<double>(held - baseline) / agents, idleCpu * 100);

  // One large-frame stream beside them, against plain TLS.
  auto pair = ca->LoadOrCreateServerCert(data, {"localhost"});
  double relay = relayedRate(control, oper, token, ids[0], req->keyPEM, frames, frameBytes);
  double plain = plainRate(*pair, frames, frameBytes);
  std::printf("relay: %d frames of %zu bytes: relayed %.0f MB/s, plain TLS %.0f MB/s, ratio %.2f\n", frames,
              frameBytes, relay / 1e6, plain / 1e6, relay / plain);

  io.stop();
  ioThread.join();
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
