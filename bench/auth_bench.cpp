// The cost of one operator login: verifying a password against an account
// made with the default 210,000 PBKDF2-HMAC-SHA-256 iterations.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "auth/auth.hpp"

namespace {

// Holds one account in a throw-away directory for the whole run.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<auth::Store> store;

  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-auth-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto s = auth::Store::Open((dir / "operators.json").string());
    if (!s || !(*s)->Add("bench", "bench-password", "operator")) std::abort();
    store = std::move(*s);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Verify(benchmark::State& state) {
  auto& s = *fixture().store;
  for (auto _ : state) {
    auto role = s.Verify("bench", "bench-password");
    if (!role) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(role);
  }
  state.counters["iterations"] = static_cast<double>(auth::kIterations);
}
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);

// A wrong password costs the same: the whole derivation runs either way.
void BM_VerifyWrong(benchmark::State& state) {
  auto& s = *fixture().store;
  for (auto _ : state) {
    auto role = s.Verify("bench", "wrong-password");
    if (role) state.SkipWithError("wrong password accepted");
    benchmark::DoNotOptimize(role);
  }
}
BENCHMARK(BM_VerifyWrong)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
