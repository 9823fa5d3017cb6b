// Device store costs with 10,000 enrolled devices, on the real disk (under
// /var/tmp, or VELMORA_BENCH_DIR): enrollment latency and throughput alone
// and with 8 concurrent callers, whose changes share writes; online marks per
// second; lookups while enrollments are being written.
//
//   bench_store [--benchmark_filter=...]
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "store/store.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
// Devices written into the store file before each run; lookups and online marks wrap their device
// index back to 0 at this count.
constexpr int kDevices = 10'000;
// The writer thread of the lookup benchmark also stops once all of these are used.
constexpr int kTokens = 1'000;  // enough for 100 calls on each of 8 threads

std::string gDir;
std::unique_ptr<store::Store> gStore;
// Tokens in the order setUp made them; gNextToken hands out their indexes to concurrent callers.
std::vector<std::string> gTokens;
std::atomic<size_t> gNextToken{0};

// Per-call latencies of all threads of one run.
std::mutex gLatMu;
std::vector<double> gLatMs;

// 16 zero-padded hex digits, e.g. 255 gives "00000000000000ff", matching the ids setUp stores.
std::string deviceID(int i) { return fmt::format("{:016x}", i); }

// Writes a complete state file first and only then opens the store, so every run starts with all
// devices and tokens already loaded.
void setUp(const benchmark::State&) {
  gDir = benchsupport::scratchDir("store-bench");

  store::StoreData data;
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kDevices; ++i) {
    // The code is derived from i * 99,991; BM_DeviceByCodeWhileWriting recomputes the same value
    // to find device i.
    store::Device d{.id = deviceID(i),
                    .code = store::formatCode(static_cast<std::uint64_t>(i) * 99'991),
                    .hostname = fmt::format("DESKTOP-{:06d}", i),
                    .os = "windows",
                    .arch = "amd64",
                    .agent_ver = "1.4.2",
                    .enrolled_at = now,
                    .last_seen = now,
                    .online = true};
    data.devices.emplace(d.id, d);
  }
  gTokens.clear();
  for (int i = 0; i < kTokens; ++i) {
    store::EnrollToken t;
    // Token i + 1 as 48 hex digits, e.g. i = 0 gives 47 zeros then "1", so every token is
    // distinct.
    t.token = fmt::format("{:048x}", i + 1);
    t.label = "bench";
    t.created_at = now;
    t.expires_at = now + 24h;
    gTokens.push_back(t.token);
    data.tokens.emplace(t.token, t);
  }
  // setUp runs before each registered run, so the shared counter and latencies start empty each
  // time.
  gNextToken = 0;
  gLatMs.clear();
  const std::string path = gDir + "/state.json";
  auto w = base::writeFile(path, base::encodeJsonIndented(data), 0600);
  // A failed write is wrapped into the Open result type, so one check below reports either failure
  // and ends the process.
  auto s = w ? store::Store::Open(path) : base::Result<std::unique_ptr<store::Store>>(base::fail(w.error()));
  if (!s) {
    std::fprintf(stderr, "open store: %s\n", s.error().message().c_str());
    std::exit(1);
  }
  gStore = std::move(*s);
}

void tearDown(const benchmark::State&) {
  // The store is closed before its directory is removed.
  gStore.reset();
  std::error_code ec;
  std::filesystem::remove_all(gDir, ec);
}

double ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Thread 0 reports for the whole run: the loop's end waits for every thread.
void reportLatencies(benchmark::State& state) {
  std::lock_guard lk(gLatMu);
  if (gLatMs.empty()) return;
  std::sort(gLatMs.begin(), gLatMs.end());
  // Index p * n, clamped to the last element: with 800 values, p50 reads index 400 and p99 index
  // 792.
  auto pct = [](double p) { return gLatMs[std::min(gLatMs.size() - 1, static_cast<size_t>(p * gLatMs.size()))]; };
  double sum = 0;
  for (double v : gLatMs) sum += v;
  state.counters["lat_mean_ms"] = sum / gLatMs.size();
  state.counters["lat_p50_ms"] = pct(0.50);
  state.counters["lat_p99_ms"] = pct(0.99);
  state.counters["lat_max_ms"] = gLatMs.back();
}

void BM_ConsumeToken(benchmark::State& state) {
  const store::DeviceDetails details{"DESKTOP-NEW", "windows", "amd64", "1.4.2"};
  // Store writes are compared with calls below; the ratio drops under 1 when concurrent callers'
  // changes share a write.
  const std::uint64_t writesBefore = gStore->writes();
  std::vector<double> lat;
  for (auto _ : state) {
    // The atomic post-increment gives each call on any thread a distinct token.
    const size_t i = gNextToken++;
    if (i >= gTokens.size()) {
      state.SkipWithError("token pool exhausted");
      break;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto dev = gStore->ConsumeToken(gTokens[i], details);
    // Latency is recorded before the result is checked, so a failed call still counts.
    lat.push_back(ms(std::chrono::steady_clock::now() - t0));
    if (!dev) {
      state.SkipWithError(dev.error().message().c_str());
      break;
    }
  }
  {
    // Merged once per thread after the loop, so the lock stays out of the timed calls.
    std::lock_guard lk(gLatMu);
    gLatMs.insert(gLatMs.end(), lat.begin(), lat.end());
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // Other threads may still be adding their latencies; wait for them all.
    const size_t total = static_cast<size_t>(state.iterations()) * state.threads();
    // Bounded wait: a thread that stopped early with an error adds fewer latencies, and the count
    // might never be reached.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lk(gLatMu);
        if (gLatMs.size() >= total) break;
      }
      std::this_thread::sleep_for(1ms);
    }
    reportLatencies(state);
    state.counters["writes_per_call"] =
        static_cast<double>(gStore->writes() - writesBefore) / static_cast<double>(total);
  }
}
// Threads(1) and Threads(8) are two runs, each with its own setUp and tearDown on a fresh store.
BENCHMARK(BM_ConsumeToken)
    ->Setup(setUp)
    ->Teardown(tearDown)
    ->Iterations(100)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_MarkSeen(benchmark::State& state) {
  const std::uint64_t writesBefore = gStore->writes();
  // Threads start 1,249 devices apart, e.g. thread 7 at 8,743, and wrap at kDevices.
  int i = state.thread_index() * 1249;
  for (auto _ : state) {
    gStore->MarkSeen(deviceID(i), true);
    if (++i == kDevices) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    // writes() counts the whole store, so thread 0 reports for all threads.
    state.counters["writes"] = static_cast<double>(gStore->writes() - writesBefore);
    state.counters["writes_per_call"] = static_cast<double>(gStore->writes() - writesBefore) /
                                        static_cast<double>(state.iterations() * state.threads());
  }
}
// Several seconds, so the once-a-second flush of a large file runs meanwhile.
BENCHMARK(BM_MarkSeen)
    ->Setup(setUp)
    ->Teardown(tearDown)
    ->MinTime(3.0)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

// Lookups by code while another thread enrolls devices back to back, each
// enrollment rewriting the whole file.
void BM_DeviceByCodeWhileWriting(benchmark::State& state) {
  std::atomic<bool> stop{false};
  std::atomic<int> enrolled{0};
  std::jthread writer([&] {
    const store::DeviceDetails details{"DESKTOP-NEW", "windows", "amd64", "1.4.2"};
    // Runs until stop is set or every token is used; only successful enrollments are counted.
    for (size_t k = 0; !stop && k < gTokens.size(); ++k)
      if (gStore->ConsumeToken(gTokens[k], details)) ++enrolled;
  });
  std::vector<double> lat;
  int i = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // Same formula as setUp, so this is device i's code.
    auto d = gStore->DeviceByCode(store::formatCode(static_cast<std::uint64_t>(i) * 99'991));
    lat.push_back(ms(std::chrono::steady_clock::now() - t0));
    if (!d) {
      state.SkipWithError("device not found");
      break;
    }
    if (++i == kDevices) i = 0;
  }
  // Set before join so the writer leaves its loop and the enrollment count is final before
  // reporting.
  stop = true;
  writer.join();
  state.SetItemsProcessed(state.iterations());
  // Only one benchmark thread runs here and the writer never touches gLatMs, so no locked merge is
  // needed.
  gLatMs = std::move(lat);
  reportLatencies(state);
  state.counters["enrollments"] = enrolled.load();
}
BENCHMARK(BM_DeviceByCodeWhileWriting)
    ->Setup(setUp)
    ->Teardown(tearDown)
    ->MinTime(3.0)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
