// Enrollments per second through the real server: `velmora server serve` on
// loopback, its data on the real disk (under /var/tmp, or VELMORA_BENCH_DIR)
// with a store of 10,000 devices and one unused token per enrollment written
// beforehand. Concurrent clients each open a fresh TLS connection and POST
// /api/v1/enroll with a certificate request, every one from its own address
// in 127.0.0.0/8, so the per-address limit never applies. Every reply must be
// 200; afterwards the server is killed (SIGKILL) and "state.json" must hold
// every device that was answered, since each is durable before its reply.
//
//   bench_enroll [devices=10000] [enrollments=3000] [concurrency=32]
//
// VELMORA_BIN in the environment names another server binary to measure.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/resource.h>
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
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "support.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "pki/pki.hpp"
#include "proto/records.hpp"
#include "store/store.hpp"

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using TlsStream = asio::ssl::stream<tcp::socket>;
using namespace std::chrono_literals;
// Completion token that hands back each awaited operation's error code in a tuple instead of
// throwing, so every stage below can record its own failure in the Outcome and return early.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using benchsupport::cpuSeconds;
using benchsupport::freePort;
using benchsupport::machineJiffies;
using benchsupport::waitAccepting;

// Combined user and system CPU time of this whole process, in seconds. main reads it before and
// after the timed run so the client's own share of the load can be printed beside the server's.
double selfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // A timeval holds seconds plus microseconds; for example {2, 500000} becomes 2.5.
  auto sec = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return sec(ru.ru_utime) + sec(ru.ru_stime);
}

// Enrollment i comes from 127.10.0.1 upwards, skipping .0 and .255.
asio::ip::address_v4 clientAddress(int i) {
  auto n = static_cast<std::uint32_t>(i);
  std::uint32_t host = n % 254 + 1, rest = n / 254;
  // The low 8 bits of rest fill the third octet and its higher bits are added to 10 in the second.
  // So after 254 × 256 = 65,024 enrollments the addresses move on to 127.11.0.1.
  return asio::ip::address_v4((127u << 24) | ((10u + (rest >> 8)) << 16) | ((rest & 255u) << 8) | host);
}

// The result of one attempt, kept per index in main's outcomes vector. status stays 0 when the
// transport failed or a 200 reply could not be decoded. ms is set only once a response read has
// finished, so attempts that failed earlier keep 0.
struct Outcome {
  int status = 0;
  std::string error;  // transport failure, or the body of a refusal
  std::string deviceID;
  double ms = 0;
};

// Timing starts before the socket is opened, so ms includes connect, TLS handshake, request and
// the whole reply. Each stage that fails writes its name into error and returns at once.
asio::awaitable<Outcome> enrollOnce(asio::ssl::context& ctx, unsigned short port, asio::ip::address_v4 from,
                                    const std::string& body) {
  Outcome out;
  auto t0 = Clock::now();
  auto ex = co_await asio::this_coro::executor;
  TlsStream s(ex, ctx);
  auto& sock = s.lowest_layer();
  boost::system::error_code ec;
  // The socket is opened explicitly so it can be bound before connecting. Binding to port 0 fixes
  // the source address but leaves the port to the kernel, and that is what gives each enrollment
  // its own client address at the server.
  sock.open(tcp::v4(), ec);
  if (!ec) sock.bind({from, 0}, ec);
  if (ec) {
    out.error = "bind " + from.to_string() + ": " + ec.message();
    co_return out;
  }
  tcp::endpoint server(asio::ip::address_v4::loopback(), port);
  auto [cec] = co_await sock.async_connect(server, kTuple);
  if (cec) {
    out.error = "connect: " + cec.message();
    co_return out;
  }
  // Nagle's algorithm is turned off so the small request is sent at once instead of waiting for an
  // ACK.
  sock.set_option(tcp::no_delay(true));
  auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, kTuple);
  if (hec) {
    out.error = "handshake: " + hec.message();
    co_return out;
  }
  // Version 11 is HTTP/1.1. With Connection: close, each connection carries exactly one
  // enrollment.
  http::request<http::string_body> req{http::verb::post, "/api/v1/enroll", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  req.set(http::field::connection, "close");
  req.body() = body;
  // prepare_payload sets Content-Length from the body.
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(s, req, kTuple);
  if (wec) {
    out.error = "write: " + wec.message();
    co_return out;
  }
  boost::beast::flat_buffer buf;
  http::response<http::string_body> res;
  auto [rec, rn] = co_await http::async_read(s, buf, res, kTuple);
  // Latency is taken before the reply is checked, so refused and malformed replies also carry a
  // time. main only uses the times of 200 replies.
  out.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (rec) {
    out.error = "read: " + rec.message();
    co_return out;
  }
  out.status = res.result_int();
  // For any status other than 200, the body becomes the error text; main prints it for up to five
  // failures.
  if (out.status != 200) {
    out.error = res.body();
    co_return out;
  }
  // A 200 counts only if the body decodes as an EnrollResponse with both a device id and a
  // certificate. Otherwise status is reset to 0 so main treats the attempt as failed, and at most
  // 200 characters of the body are kept.
  auto reply = base::decodeJson<proto::EnrollResponse>(res.body());
  if (!reply || reply->device_id.empty() || reply->cert_pem.empty()) {
    out.error = "bad reply: " + res.body().substr(0, 200);
    out.status = 0;
    co_return out;
  }
  out.deviceID = reply->device_id;
  // The reply has been read whole; the server may drop the connection now.
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
  co_return out;
}

// One of `concurrency` clients: takes the next enrollment until none is left.
asio::awaitable<void> client(asio::ssl::context& ctx, unsigned short port, const std::vector<std::string>& bodies,
                             std::atomic<int>& next, std::vector<Outcome>& outcomes) {
  // Indices are claimed with an atomic post-increment, so each index is handled by exactly one
  // client and each client writes only its own outcomes slot. With a single io_context thread,
  // clients interleave only at co_await points.
  for (;;) {
    int i = next++;
    // The index that finds the list exhausted is claimed and dropped, so next can end up past
    // bodies.size() by up to the number of clients.
    if (i >= static_cast<int>(bodies.size())) co_return;
    auto at = static_cast<std::size_t>(i);
    outcomes[at] = co_await enrollOnce(ctx, port, clientAddress(i), bodies[at]);
  }
}

// Counts the times "state.json" is replaced (each store write ends with a
// rename onto it), from outside the server.
class RenameCounter {
 public:
  // The watch is on the directory, because a rename replaces the file rather than changing it;
  // IN_MOVED_TO reports each rename into the directory. If inotify_init1 fails, fd_ is negative,
  // poll ignores that entry and times out every 50 ms, and the count stays 0.
  explicit RenameCounter(const std::string& dir) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO);
    // The thread is started in the constructor body, after every member has been initialized, so
    // it never sees fd_ or the atomics unset.
    thread_ = std::thread([this] {
      // The buffer is aligned for inotify_event so the casts below land on properly aligned
      // headers; 64 KiB holds many events per read.
      alignas(inotify_event) char buf[64 * 1024];
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms timeout bounds how long the destructor waits for the thread to notice stop_.
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = read(fd_, buf, sizeof buf);
        // Events vary in length: a fixed header followed by len bytes of padded name, so the walk
        // advances by both. A read returning -1 skips the loop entirely.
        for (ssize_t at = 0; at < n;) {
          auto* ev = reinterpret_cast<inotify_event*>(buf + at);
          // Only renames whose name is state.json are counted; renames of any other name in the
          // directory are ignored.
          if (ev->len && std::string_view(ev->name) == "state.json") ++count_;
          at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        }
      }
    });
  }
  // Events still queued when stop_ is set are never read, which is why main waits 100 ms before
  // taking the count.
  ~RenameCounter() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  // Safe to read while the thread is still counting, since count_ is atomic.
  long count() const { return count_; }

 private:
  int fd_;
  std::atomic<bool> stop_ = false;
  std::atomic<long> count_ = 0;
  std::thread thread_;
};

// Nearest rank with no interpolation on an already sorted vector: index floor(p·n), capped at n−1.
// With n = 3000, p = 0.99 gives index 2970 and p = 0.5 gives 1500. An empty vector gives 0.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number. That is accepted for devices but rejected for
  // enrollments and concurrency.
  int devices = argc > 1 ? std::atoi(argv[1]) : 10'000;
  int enrollments = argc > 2 ? std::atoi(argv[2]) : 3'000;
  int concurrency = argc > 3 ? std::atoi(argv[3]) : 32;
  if (devices < 0 || enrollments < 1 || concurrency < 1) {
    std::fprintf(stderr, "usage: bench_enroll [devices=10000] [enrollments=3000] [concurrency=32]\n");
    return 2;
  }
  // With SIGPIPE ignored, writing to a connection the server has already closed returns an error
  // instead of ending the bench.
  signal(SIGPIPE, SIG_IGN);
  // Line buffering makes each result line appear at once, even when stdout is redirected.
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // data becomes the server's -data directory; the CA is created there and state.json is written
  // there.
  const std::string dir = benchsupport::scratchDir("bench-enroll"), data = dir + "/data";
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  };
  // The CA and a single CSR are made in-process, and that same CSR PEM goes into every request
  // body.
  auto ca = pki::LoadOrCreateCA(data);
  auto csr = pki::NewCSR("bench");
  if (!ca || !csr) {
    std::fprintf(stderr, "CA or CSR failed\n");
    cleanup();
    return 1;
  }

  // The store as a server with this many devices would have it, plus one
  // unused token per enrollment.
  store::StoreData sd;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < devices; ++i) {
    // Ids are 0xbe00000000000000 plus i in 16 hex digits, so i = 1 gives be00000000000001. Codes
    // come from i × 99,991, so i = 2 gives 199,982 before store::formatCode formats it.
    store::Device d{.id = fmt::format("{:016x}", 0xbe00000000000000ull + static_cast<unsigned>(i)),
                    .code = store::formatCode(static_cast<std::uint64_t>(i) * 99'991),
                    .hostname = fmt::format("DESKTOP-{:06d}", i),
                    .os = "windows",
                    .arch = "amd64",
                    .agent_ver = "0.1.0",
                    .enrolled_at = now,
                    .last_seen = now,
                    .online = false};
    sd.devices.emplace(d.id, d);
  }
  std::vector<std::string> tokens, bodies;
  for (int i = 0; i < enrollments; ++i) {
    store::EnrollToken t;
    // Each token is 0xe0000000 + i zero-padded to 48 hex digits, so every enrollment has its own
    // token. Expiry is 24 h ahead, so none lapses during a run bounded to 10 minutes.
    t.token = fmt::format("{:048x}", 0xe0000000u + static_cast<unsigned>(i));
    t.label = "bench";
    t.created_at = now;
    t.expires_at = now + 24h;
    sd.tokens.emplace(t.token, t);
    // tokens keeps the same order as bodies, so after the run outcome i can be checked against
    // token i.
    tokens.push_back(t.token);
    proto::EnrollRequest req;
    req.token = t.token;
    req.csr_pem = csr->csrPEM;
    req.info = {fmt::format("BENCH-{:05d}", i), "windows", "amd64", "0.1.0"};
    bodies.push_back(base::encodeJson(req));
  }
  // The store is written with mode 0600 before the server starts, so the server begins with every
  // device and token already present.
  if (auto w = base::writeFileAtomic(data + "/state.json", base::encodeJsonIndented(sd), 0600); !w) {
    std::fprintf(stderr, "write state.json: %s\n", w.error().message().c_str());
    cleanup();
    return 1;
  }

  // VELMORA_BIN in the environment takes precedence over the compiled-in path.
  const char* bin = getenv("VELMORA_BIN") ? getenv("VELMORA_BIN") : VELMORA_BIN;
  // One free port per listener. Only the enroll port carries traffic here; the other two just fill
  // the server's required flags.
  unsigned short enroll = freePort(), control = freePort(), oper = freePort();
  pid_t server = fork();
  if (server == 0) {
    std::string e = "127.0.0.1:" + std::to_string(enroll), c = "127.0.0.1:" + std::to_string(control),
                o = "127.0.0.1:" + std::to_string(oper);
    // The server's stderr is discarded unless BENCH_SERVER_LOG is set; the (void)! discards
    // freopen's result.
    if (!std::getenv("BENCH_SERVER_LOG")) (void)!freopen("/dev/null", "w", stderr);
    execl(bin, bin, "server", "serve", "-data", data.c_str(), "-enroll-addr", e.c_str(), "-control-addr", c.c_str(),
          "-operator-addr", o.c_str(), "-admin-token", "bench-admin-token-0123456789abcdef", nullptr);
    // Reached only when execl fails. _exit skips atexit handlers and the flushing of stdio buffers
    // the child inherited.
    _exit(127);
  }
  // SIGKILL gives the server no chance to write anything more. waitpid reaps it, so the file is
  // read only after the process is gone.
  auto stopServer = [&] {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
  };
  if (!waitAccepting(enroll)) {
    std::fprintf(stderr, "server did not start\n");
    stopServer();
    cleanup();
    return 1;
  }
  // A fixed pause after the port first accepts and before the load begins.
  std::this_thread::sleep_for(500ms);

  // The concurrency hint of 1 matches the single thread that calls run_for, on which every client
  // runs.
  asio::io_context io(1);
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The bench measures the server, not certificate checks on the client.
  ctx.set_verify_mode(asio::ssl::verify_none);
  // Sized up front: clients write into slots by index and keep a reference to the vector, so it
  // must never reallocate while they run.
  std::vector<Outcome> outcomes(static_cast<std::size_t>(enrollments));
  std::atomic<int> next = 0;
  // The spawned coroutines do not start until run_for below.
  for (int c = 0; c < concurrency; ++c) asio::co_spawn(io, client(ctx, enroll, bodies, next, outcomes), asio::detached);

  // The counter starts before the timed run and watches the data directory, so it sees every store
  // write made during the load.
  auto writes = std::make_unique<RenameCounter>(data);
  // Baselines for server CPU, client CPU and machine-wide busy time, taken just before the run
  // starts.
  double serverCpu0 = cpuSeconds(server), selfCpu0 = selfCpuSeconds();
  auto machine0 = machineJiffies();
  auto t0 = Clock::now();
  // Bounded like any load run here: what is not answered by then counts as failed.
  io.run_for(std::chrono::minutes(10));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double serverCpu = cpuSeconds(server) - serverCpu0, selfCpu = selfCpuSeconds() - selfCpu0;
  // The first member of machineJiffies() is busy time in clock ticks across all cores; dividing by
  // _SC_CLK_TCK gives seconds. Subtracting server and client CPU and dividing by elapsed time
  // gives other load in cores. For example, 12 s busy − 6 − 2 over 10 s gives 0.4.
  auto machine1 = machineJiffies();
  // What the rest of the machine used meanwhile, in cores: the figures are
  // only comparable between quiet runs.
  double otherCores = std::max(0.0, (machine1.first - machine0.first) / static_cast<double>(sysconf(_SC_CLK_TCK)) -
                                        serverCpu - selfCpu) /
                      secs;
  // Gives the watcher thread time to read the last rename events before it is stopped.
  std::this_thread::sleep_for(100ms);
  long fileWrites = writes->count();
  // reset joins the watcher thread and closes the inotify descriptor before the server is killed.
  writes.reset();

  // No goodbye: whatever was answered must already be in the file.
  stopServer();
  // The file is read after the kill, so what it holds is exactly what the server had already
  // written.
  auto text = base::readFile(data + "/state.json");
  // A failed read is turned into a failed decode result, so a single check of stored covers both
  // cases.
  auto stored =
      text ? base::decodeJson<store::StoreData>(*text) : base::Result<store::StoreData>(base::fail(text.error()));

  int ok = 0, missing = 0, wrongToken = 0;
  std::vector<double> lat;
  std::vector<std::string> failures;
  for (int i = 0; i < enrollments; ++i) {
    const Outcome& o = outcomes[static_cast<std::size_t>(i)];
    // Enrollments still unclaimed when the time limit hit keep status 0 and are counted as
    // failures here. Only the first five failures are kept for printing.
    if (o.status != 200) {
      if (failures.size() < 5) failures.push_back(fmt::format("#{}: status {} {}", i, o.status, o.error));
      continue;
    }
    ++ok;
    lat.push_back(o.ms);
    // If state.json cannot be decoded, latencies are still collected but the per-device checks are
    // skipped; pass is false in that case anyway.
    if (!stored) continue;
    if (!stored->devices.contains(o.deviceID)) ++missing;
    auto t = stored->tokens.find(tokens[static_cast<std::size_t>(i)]);
    // Token i must still be present, and its used_by must equal the device id returned for that
    // same enrollment.
    if (t == stored->tokens.end() || t->second.used_by != o.deviceID) ++wrongToken;
  }
  // Sorting makes the percentiles valid and makes lat.back() the maximum.
  std::sort(lat.begin(), lat.end());

  std::printf("enrollment: %d of %d answered 200 in %.2f s with %d concurrent clients, %d devices stored before\n", ok,
              enrollments, secs, concurrency, devices);
  // Throughput counts only 200 replies, over the whole timed run.
  std::printf("enrollment: %.0f enrollments/s (target >= 300); latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
              ok / secs, percentile(lat, 0.50), percentile(lat, 0.99), lat.empty() ? 0.0 : lat.back());
  // Per-enrollment server cost is serverCpu × 1000 / ok; for example, 6 s over 3000 enrollments
  // gives 2.00 ms.
  std::printf(
      "enrollment: server CPU %.2f s = %.0f%% of one core (%.2f ms per enrollment); bench client CPU %.0f%%; "
      "other processes meanwhile %.0f%% of one core (%ld cores)\n",
      serverCpu, serverCpu / secs * 100, ok ? serverCpu * 1000 / ok : 0.0, selfCpu / secs * 100, otherCores * 100,
      sysconf(_SC_NPROCESSORS_ONLN));
  std::error_code sizeEc;
  // The error_code overload means a missing file prints 0.0 instead of throwing.
  auto fileBytes = std::filesystem::file_size(data + "/state.json", sizeEc);
  // Enrollments per write is ok divided by renames; for example, 3000 over 600 renames gives 5.0.
  std::printf(
      "store: state.json (%.1f MB at the end) rewritten %ld times, %.1f per second, %.1f enrollments per "
      "write\n",
      sizeEc ? 0.0 : static_cast<double>(fileBytes) / 1e6, fileWrites, fileWrites / secs,
      fileWrites ? static_cast<double>(ok) / static_cast<double>(fileWrites) : 0.0);
  if (!stored) {
    std::printf("durability: state.json unreadable after SIGKILL: %s\n", stored.error().message().c_str());
  } else {
    std::printf(
        "durability: after SIGKILL state.json holds %zu devices; %d answered devices missing, "
        "%d tokens not marked used by their device\n",
        stored->devices.size(), missing, wrongToken);
  }
  for (const auto& f : failures) std::printf("failure %s\n", f.c_str());

  cleanup();
  // The run passes only if every enrollment got a 200, the file decoded, and no device or token
  // check failed.
  bool pass = ok == enrollments && stored && missing == 0 && wrongToken == 0;
  return pass ? 0 : 1;
}
