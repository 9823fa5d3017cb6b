// Agent certificates signed per second: the CPU cost of each enrollment and renewal.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "pki/pki.hpp"

namespace {

// Each run recreates a CA in a fixed temp directory, deleting whatever is there first. The timed
// loop signs the same CSR over and over with one fixed id string, so only signing is measured.
void BM_SignCSR(benchmark::State& state) {
  auto dir = std::filesystem::temp_directory_path() / "velmora-bench-pki";
  std::filesystem::remove_all(dir);
  auto ca = pki::LoadOrCreateCA(dir.string());
  auto req = pki::NewCSR("bench-host");
  if (!ca || !req) {
    state.SkipWithError("setup failed");
    return;
  }
  for (auto _ : state) {
    auto cert = ca->SignCSR(req->csrPEM, "0123456789abcdef");
    if (!cert) state.SkipWithError(cert.error().message().c_str());
    benchmark::DoNotOptimize(cert);
  }
  // kIsRate divides the iteration count by elapsed time, which gives certificates per second.
  state.counters["certs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SignCSR)->Unit(benchmark::kMicrosecond);

// Each iteration makes a whole new CSR, including generating its key.
void BM_NewCSR(benchmark::State& state) {
  for (auto _ : state) {
    auto req = pki::NewCSR("bench-host");
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_NewCSR)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
