// The server under load, run for real (the `velmora` binary, forked):
//   - N idle agents connected from this process, answering heartbeats: server
//     memory per agent above its idle baseline, and its CPU while they idle
//     over two heartbeats;
//   - every agent reachable: one operator sends an inventory request to each
//     and every reply must come back;
//   - shell latency: a `shell.stdin` byte to its echoed `shell.data`, through
//     the server, beside the idle agents (median and 99th percentile);
//   - relay throughput: large `screen.frame` lines from one agent to one
//     operator, against one TLS connection between two processes, with the
//     same cipher, in the same run.
// The relay ends and the reference are plain blocking OpenSSL, so neither
// side's client code is what gets measured.
//
//   bench_relay [agents=1000] [frames=200] [frame_bytes=2000000] [round_trips=2000]
//   (frames=0 skips the relay measurement)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include "support.hpp"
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
// Completion token that returns each awaited operation's error code in a tuple instead of
// throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using benchsupport::cpuSeconds;
using benchsupport::freePort;
using benchsupport::waitAccepting;

// The server's resident memory, in KiB, read by name through the support helper.
long rssKiB(pid_t pid) { return benchsupport::statusKiB(pid, "VmRSS"); }

// Any setup or protocol failure ends the whole bench with status 1, with a message on stderr.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_relay: %s\n", what.c_str());
  std::exit(1);
}

// ------------------------------------------------------------ blocking TLS

// One blocking TLS connection straight over OpenSSL.
class RawTls {
 public:
  // A blocking connect to loopback; on failure the bench exits and prints errno. On success the fd
  // passes to RawTls, which closes it in its destructor.
  static std::unique_ptr<RawTls> dial(SSL_CTX* ctx, unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect: " + std::to_string(errno));
    // The constructor is private, so std::make_unique cannot reach it; hence the plain new.
    auto t = std::unique_ptr<RawTls>(new RawTls(ctx, fd));
    if (SSL_connect(t->ssl_) != 1) die("TLS connect failed");
    return t;
  }
  // Takes a socket that is already accepted. A failed handshake returns null, and the destructor
  // of the discarded object closes the fd.
  static std::unique_ptr<RawTls> accept(SSL_CTX* ctx, int fd) {
    auto t = std::unique_ptr<RawTls>(new RawTls(ctx, fd));
    if (SSL_accept(t->ssl_) != 1) return nullptr;
    return t;
  }
  // The SSL object is freed before the descriptor it is attached to is closed.
  ~RawTls() {
    SSL_free(ssl_);
    ::close(fd_);
  }

  // With partial writes enabled, SSL_write_ex may accept only part of the data. The loop resends
  // the remainder until all of it is out.
  void write(std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &n) != 1) die("TLS write failed");
      data.remove_prefix(n);
    }
  }
  // Returns the next line including its '\n'; bytes after it stay in buf_ for the next call.
  // scanned_ marks how much of buf_ has already been searched, so a 2 MB line arriving in 64 KiB
  // reads is scanned once rather than from the start after each read.
  std::string readLine() {
    for (;;) {
      auto lf = buf_.find('\n', scanned_);
      if (lf != std::string::npos) {
        std::string line = buf_.substr(0, lf + 1);
        buf_.erase(0, lf + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buf_.size();
      char tmp[1 << 16];
      size_t n = 0;
      // A closed or failed connection ends the bench instead of returning a short line.
      if (SSL_read_ex(ssl_, tmp, sizeof tmp, &n) != 1) die("TLS read failed");
      buf_.append(tmp, n);
    }
  }
  std::string cipher() const { return SSL_get_cipher_name(ssl_); }

 private:
  // TCP_NODELAY keeps small lines, such as the one-byte shell round trips, from being delayed.
  RawTls(SSL_CTX* ctx, int fd) : ssl_(SSL_new(ctx)), fd_(fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    SSL_set_fd(ssl_, fd);
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE);
  }
  SSL* ssl_;
  int fd_;
  std::string buf_;
  size_t scanned_ = 0;
};

// Builds a client or server context. When a PEM certificate and key are given they are loaded,
// both for a server and for an agent presenting its device certificate. The caller frees the
// context with SSL_CTX_free.
SSL_CTX* rawCtx(bool server, const std::string& cert = {}, const std::string& key = {}) {
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!cert.empty()) {
    BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    if (!x || !k || SSL_CTX_use_certificate(ctx, x) != 1 || SSL_CTX_use_PrivateKey(ctx, k) != 1)
      die("load certificate");
    // The context takes its own references to the certificate and key, so the local ones are
    // released right away.
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
  }
  return ctx;
}

// ------------------------------------------------------------ idle agents

struct Identity {
  // A device id and its PEM certificate. Every certificate is signed from the one CSR, so all of
  // them share a single private key.
  std::string id, cert;
};

struct Counters {
  // greeted counts agents that received hello.ack. failed counts those that could not connect or
  // handshake, or whose connection ended before the ack. Once every agent has settled, the sum
  // equals the number spawned, and main relies on that sum both to throttle and to wait.
  std::atomic<int> greeted{0}, failed{0}, inventories{0};
};

// Decodes the envelope's data as Request to get its session_id. An undecodable body yields an
// empty id, and the reply is still sent.
template <class Request>
std::string sessionOf(const proto::Envelope& env) {
  auto r = base::decodeJson<Request>(env.data);
  return r ? r->session_id : std::string();
}

// An agent that greets, answers pings and inventory requests, and echoes a
// shell's stdin as its output, until the end of the run.
asio::awaitable<void> idleAgent(std::shared_ptr<asio::ssl::context> ctx, unsigned short port, Counters& c) {
  auto ex = co_await asio::this_coro::executor;
  // The stream is held in a shared_ptr because LineWriter::create is given one.
  auto s = std::make_shared<proto::TlsStream>(ex, *ctx);
  auto [cec] = co_await s->lowest_layer().async_connect({asio::ip::address_v4::loopback(), port}, kTuple);
  if (cec) {
    ++c.failed;
    co_return;
  }
  s->lowest_layer().set_option(tcp::no_delay(true));
  auto [hec] = co_await s->async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) {
    ++c.failed;
    co_return;
  }
  auto w = proto::LineWriter<proto::TlsStream>::create(s);
  proto::Hello hello;
  hello.info = {"bench", "windows", "amd64", "0.1.0"};
  std::string helloLine = proto::line(proto::kHello, hello);
  co_await w->send(std::move(helloLine));
  proto::LineReader<proto::TlsStream> r(*s);
  // counted makes an agent add to greeted at most once, and add to failed only if it was never
  // greeted. An agent that drops after its ack stays in greeted.
  bool counted = false;
  for (;;) {
    auto env = co_await proto::readEnvelope(r);
    if (!env) {
      if (!counted) ++c.failed;
      co_return;
    }
    if (env->type == proto::kHelloAck && !counted) {
      counted = true;
      ++c.greeted;
    } else if (env->type == proto::kPing) {
      // post queues a reply without awaiting it, so the read loop keeps reading while writes are
      // pending.
      w->post(proto::line(proto::kPong));
    } else if (env->type == proto::kInvGet) {
      proto::Inventory inv;
      inv.session_id = sessionOf<proto::InvGet>(*env);
      inv.hostname = "bench";
      w->post(proto::line(proto::kInvData, inv));
    } else if (env->type == proto::kShellOpen) {
      proto::ShellOpened o;
      o.session_id = sessionOf<proto::ShellOpen>(*env);
      o.shell = "bench";
      w->post(proto::line(proto::kShellOpened, o));
    } else if (env->type == proto::kShellStdin) {
      // The stdin bytes go back unchanged as stdout data, which is the line shellLatency waits
      // for.
      auto in = base::decodeJson<proto::ShellStdin>(env->data);
      if (!in) continue;
      proto::ShellData d;
      d.session_id = in->session_id;
      d.stream = "stdout";
      d.data_b64 = in->data_b64;
      w->post(proto::line(proto::kShellData, d));
    }
  }
}

// Each agent gets its own context because each presents its own certificate. The key is the same
// for all, and the server certificate is not verified.
std::shared_ptr<asio::ssl::context> clientCtx(const std::string& cert, const std::string& key) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_verify_mode(asio::ssl::verify_none);
  ctx->use_certificate_chain(asio::buffer(cert));
  ctx->use_private_key(asio::buffer(key), asio::ssl::context::pem);
  return ctx;
}

// The operator authenticates by sending the admin token in an "auth" envelope. Any reply that does
// not contain "auth.ack" ends the bench.
std::unique_ptr<RawTls> operatorLogin(SSL_CTX* ctx, unsigned short port, const std::string& adminToken) {
  auto op = RawTls::dial(ctx, port);
  op->write(proto::encodeEnvelope("auth", "", R"({"token":")" + adminToken + R"("})"));
  std::string ack = op->readLine();
  if (ack.find("auth.ack") == std::string::npos) die("operator login: " + ack);
  return op;
}

// One inventory request per device on one operator connection; true when
// every device answered.
int reachAll(SSL_CTX* ctx, unsigned short port, const std::string& token, const std::vector<Identity>& ids) {
  // Requests are written from a separate thread so sending and receiving overlap. The main thread
  // reads exactly one line per device and returns how many contained the inventory reply type.
  auto op = operatorLogin(ctx, port, token);
  std::thread sender([&] {
    for (size_t i = 0; i < ids.size(); ++i) {
      proto::InvGet g{fmt::format("inv-{}", i), ids[i].id};
      op->write(proto::line(proto::kInvGet, g));
    }
  });
  int answered = 0;
  for (size_t i = 0; i < ids.size(); ++i) {
    std::string l = op->readLine();
    // A line of any other type still uses up one of the ids.size() reads.
    if (l.find(proto::kInvData) != std::string::npos) ++answered;
  }
  sender.join();
  return answered;
}

// Sorts in place, then takes the nearest rank; the vector must not be empty. With 2000 samples, p
// = 0.99 gives index 1980.
double pct(std::vector<double>& v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Round trips of one byte through a shell session on an idle agent.
void shellLatency(SSL_CTX* ctx, unsigned short port, const std::string& token, const Identity& dev, int trips) {
  auto op = operatorLogin(ctx, port, token);
  proto::ShellOpen open;
  // A fixed session id; this bench opens only one shell session.
  open.session_id = "lat";
  open.device_id = dev.id;
  op->write(proto::line(proto::kShellOpen, open));
  std::string opened = op->readLine();
  if (opened.find(proto::kShellOpened) == std::string::npos) die("shell.open: " + opened);
  proto::ShellStdin in;
  in.session_id = "lat";
  in.data_b64 = base::base64Encode("x");
  const std::string line = proto::line(proto::kShellStdin, in);
  std::vector<double> us;
  // Each trip writes, then waits for its echo, so trips never overlap. The time covers operator to
  // server to agent and back.
  for (int i = 0; i < trips; ++i) {
    auto t0 = Clock::now();
    op->write(line);
    std::string back = op->readLine();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (back.find(proto::kShellData) == std::string::npos) die("shell: " + back);
  }
  const double p50 = pct(us, 0.5), p99 = pct(us, 0.99);
  // pct has already sorted us, so back() is the slowest trip.
  std::printf("shell latency: %d round trips of one byte: median %.0f us, p99 %.0f us, max %.0f us\n", trips, p50,
              p99, us.back());
}

// ------------------------------------------------------------ relay

std::string frameLine(const std::string& session, std::size_t payload) {
  // A frame with a single tile. payload is the target base64 length: 3/4 of it in raw bytes
  // encodes back to about payload characters. For example, 2,000,000 gives 1,500,000 raw bytes.
  proto::ScreenFrame f;
  f.session_id = session;
  f.format = "jpeg";
  std::string bytes(payload * 3 / 4, '\0');
  // Filler computed from each byte's index, identical on every call, so the relayed and plain runs
  // carry identical lines.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
  f.tiles.push_back({0, 0, 64, 64, base::base64Encode(bytes)});
  return proto::line(proto::kScreenFrame, f);
}

// The agent sends frames, at most 4 ahead of the operator; returns the
// bytes per second the operator received.
double relayedRate(unsigned short controlPort, unsigned short operatorPort, const std::string& adminToken,
                   const Identity& dev, const std::string& key, int frames, std::size_t frameBytes,
                   std::string& cipher) {
  // The agent context presents the device's certificate with the shared key, so the server accepts
  // this connection as that device.
  SSL_CTX* actx = rawCtx(false, dev.cert, key);
  SSL_CTX* octx = rawCtx(false);
  auto agent = RawTls::dial(actx, controlPort);
  proto::Hello hello;
  agent->write(proto::line(proto::kHello, hello));
  // The reply is read but its content is not checked.
  agent->readLine();  // hello.ack
  auto op = operatorLogin(octx, operatorPort, adminToken);
  proto::ScreenOpen so;
  so.session_id = "bench";
  so.device_id = dev.id;
  op->write(proto::line(proto::kScreenOpen, so));
  // Lines reaching the agent are read and discarded until the screen.open request arrives, so
  // frames are sent only once the session exists.
  for (;;)
    if (agent->readLine().find(proto::kScreenOpen) != std::string::npos) break;
  // The cipher of the agent's connection is recorded for the printout.
  cipher = agent->cipher();
  const std::string line = frameLine("bench", frameBytes);
  std::atomic<int> acked = 0;
  std::thread sender([&] {
    // The sender waits until it is fewer than 4 frames ahead of what the operator has fully read.
    // Frame i = 4 waits for acked ≥ 1.
    for (int i = 0; i < frames; ++i) {
      while (i - acked.load() >= 4) std::this_thread::yield();
      agent->write(line);
    }
  });
  // The clock starts after the session is set up, so only frame transfer is timed.
  auto start = Clock::now();
  std::size_t got = 0;
  for (int i = 0; i < frames; ++i) {
    // Sums the sizes of the lines as received by the operator, envelope included.
    got += op->readLine().size();
    acked = i + 1;
  }
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  SSL_CTX_free(actx);
  SSL_CTX_free(octx);
  return static_cast<double>(got) / secs;
}

// The same lines over one TLS connection between two processes.
double plainRate(const pki::PemPair& pair, int frames, std::size_t frameBytes, std::string& cipher) {
  // Listens on a loopback port chosen by the kernel; getsockname reads back which port that is.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    die("listen");
  // The child accepts as a TLS server with the CA-signed server certificate and writes every frame
  // with no window. The parent reads them as a client.
  pid_t child = fork();
  if (child == 0) {
    SSL_CTX* ctx = rawCtx(true, pair.certPEM, pair.keyPEM);
    auto s = RawTls::accept(ctx, ::accept(lfd, nullptr, nullptr));
    if (!s) _exit(1);
    std::string line = frameLine("bench", frameBytes);
    for (int i = 0; i < frames; ++i) s->write(line);
    // _exit keeps the child from running the parent's exit handlers and destructors.
    _exit(0);
  }
  ::close(lfd);
  // Timing starts after the handshake, matching the relayed measurement.
  SSL_CTX* ctx = rawCtx(false);
  auto s = RawTls::dial(ctx, ntohs(a.sin_port));
  cipher = s->cipher();
  auto start = Clock::now();
  std::size_t got = 0;
  for (int i = 0; i < frames; ++i) got += s->readLine().size();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  // The child is reaped before the reader's connection is closed.
  waitpid(child, nullptr, 0);
  s.reset();
  SSL_CTX_free(ctx);
  return static_cast<double>(got) / secs;
}

}  // namespace

int main(int argc, char** argv) {
  int agents = argc > 1 ? std::atoi(argv[1]) : 1000;
  int frames = argc > 2 ? std::atoi(argv[2]) : 200;
  // Frame size is parsed with strtoul because it is a size_t.
  std::size_t frameBytes = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2'000'000;
  int trips = argc > 4 ? std::atoi(argv[4]) : 2000;
  if (agents < 1) die("at least one agent");
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Both this process and the server (forked from it) hold one descriptor per agent.
  rlimit nofile{};
  // Raises the soft descriptor limit to the hard limit, then requires agents + 256 descriptors.
  // For example, 1000 agents need 1256.
  getrlimit(RLIMIT_NOFILE, &nofile);
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < static_cast<rlim_t>(agents) + 256)
    die(fmt::format("{} agents need {} descriptors; the limit is {}", agents, agents + 256, nofile.rlim_cur));

  // The process id in the directory name keeps concurrent runs apart.
  auto dir = std::filesystem::temp_directory_path() / ("velmora-bench-relay-" + std::to_string(getpid()));
  std::string data = (dir / "data").string();
  auto ca = pki::LoadOrCreateCA(data);
  auto req = pki::NewCSR("bench");
  if (!ca || !req) die("CA or key");
  // The devices go straight into the store file, each with its certificate.
  store::StoreData sd;
  std::vector<Identity> ids;
  for (int i = 0; i < agents; ++i) {
    store::Device d;
    d.id = fmt::format("{:016x}", 0xbe00000000000000ull + static_cast<unsigned>(i));
    // Codes are 100000000000 + i in 12 digits, so i = 7 gives 100000000007.
    d.code = fmt::format("{:012d}", 100000000000ll + i);
    d.hostname = "bench-" + std::to_string(i);
    d.os = "windows";
    d.arch = "amd64";
    d.agent_ver = "0.1.0";
    sd.devices[d.id] = d;
    // Each device gets a certificate for its own id, all signed from the one CSR.
    ids.push_back({d.id, *ca->SignCSR(req->csrPEM, d.id)});
  }
  // The store is written before the server starts, so every device exists when the agents connect.
  if (!base::writeFileAtomic(data + "/state.json", base::encodeJsonIndented(sd), 0600)) die("write state");

  unsigned short enroll = freePort(), control = freePort(), oper = freePort();
  const std::string token = "bench-admin-token-0123456789abcdef";
  pid_t server = fork();
  if (server == 0) {
    std::string e = "127.0.0.1:" + std::to_string(enroll), c = "127.0.0.1:" + std::to_string(control),
                o = "127.0.0.1:" + std::to_string(oper);
    if (!std::getenv("BENCH_SERVER_LOG")) (void)!freopen("/dev/null", "w", stderr);
    execl(VELMORA_BIN, VELMORA_BIN, "server", "serve", "-data", data.c_str(), "-enroll-addr", e.c_str(),
          "-control-addr", c.c_str(), "-operator-addr", o.c_str(), "-admin-token", token.c_str(), nullptr);
    _exit(127);
  }
  // Both the agents' control port and the operators' port must accept before the bench goes on.
  if (!waitAccepting(control) || !waitAccepting(oper)) die("server did not start");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Server memory before any agent connects; the per-agent figure is measured against it.
  const long baseline = rssKiB(server);

  // N idle agents, all on one thread, connecting at most ~256 at a time.
  asio::io_context io;
  // The work guard keeps io.run from returning while no coroutine is running yet, and between
  // spawns.
  auto guard = asio::make_work_guard(io);
  std::thread ioThread([&] { io.run(); });
  Counters c;
  auto t0 = Clock::now();
  // Spawning pauses in 2 ms steps whenever 256 or more agents have been spawned but are neither
  // greeted nor failed.
  for (int i = 0; i < agents; ++i) {
    while (i - c.greeted.load() - c.failed.load() >= 256) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    asio::co_spawn(io, idleAgent(clientCtx(ids[i].cert, req->keyPEM), control, c), asio::detached);
  }
  // Waits up to 300 s for every agent to settle.
  while (c.greeted + c.failed < agents && Clock::now() - t0 < std::chrono::seconds(300))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const double connectSecs = std::chrono::duration<double>(Clock::now() - t0).count();
  // A 3 s pause before memory is read, after the connect phase.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long held = rssKiB(server);
  // Two heartbeats (20 s each) inside the window.
  const double window = 40;
  const double cpu0 = cpuSeconds(server);
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  // Server CPU seconds over the 40 s window, as a fraction of one core; for example, 0.8 s gives
  // 2%.
  const double idleCpu = (cpuSeconds(server) - cpu0) / window;
  // Per-agent memory is (held − baseline) / agents; for example, (150,000 − 50,000) / 1000 = 100
  // KiB.
  std::printf("idle agents: %d of %d connected in %.1f s (%d failed); server RSS %ld KiB idle, %ld KiB with agents: "
              "%.1f KiB per agent; CPU while they idle %.2f%% of one core (20 s heartbeat, %.0f s window)\n",
              c.greeted.load(), agents, connectSecs, c.failed.load(), baseline, held,
              static_cast<double>(held - baseline) / agents, idleCpu * 100, window);

  SSL_CTX* opCtx = rawCtx(false);
  auto r0 = Clock::now();
  int reached = reachAll(opCtx, oper, token, ids);
  std::printf("reachable: %d of %d agents answered an operator's inventory request (%.2f s for all)\n", reached,
              agents, std::chrono::duration<double>(Clock::now() - r0).count());
  // The last agent serves for shell latency while every agent stays connected.
  if (trips > 0) shellLatency(opCtx, oper, token, ids[agents - 1], trips);
  SSL_CTX_free(opCtx);

  if (frames > 0) {
    // One large-frame stream beside the idle agents, against plain TLS.
    auto pair = ca->LoadOrCreateServerCert(data, {"localhost"});
    if (!pair) die("server certificate");
    // The plain reference uses a server certificate for "localhost" from the same CA.
    std::string relayCipher, plainCipher;
    // Opens a new agent connection with device 0's certificate while the idle agents are still
    // connected.
    double relay = relayedRate(control, oper, token, ids[0], req->keyPEM, frames, frameBytes, relayCipher);
    double plain = plainRate(*pair, frames, frameBytes, plainCipher);
    std::printf("relay: %d frames of %zu bytes: relayed %.0f MB/s (%s), plain TLS %.0f MB/s (%s), ratio %.2f\n",
                frames, frameBytes, relay / 1e6, relayCipher.c_str(), plain / 1e6, plainCipher.c_str(),
                relay / plain);
  }

  // Releasing the guard lets run return and stop ends it; only after join are the io objects safe
  // to destroy.
  guard.reset();
  io.stop();
  ioThread.join();
  // The server gets SIGTERM and is reaped before its data directory is removed.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
