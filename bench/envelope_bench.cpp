// Envelope scanner against a full JSON parse of the same screen.frame line,
// and the cost of encoding such a frame. Prints the scanner/parse throughput
// ratios measured in this run. Decoding into an owned Envelope adds one copy
// of the data to the scan; a parse adds a scan plus that copy and a tree.
#include <cstdio>
#include <map>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/parse.hpp>

#include "base/encoding.hpp"
#include "proto/records.hpp"

namespace {

// Two 5 MB frames of incompressible tile bytes. Grid: many tiles of one or
// two 64-pixel cells of busy content (scattered changes). Bands: few tiles
// as wide as the screen, where the frame is mostly a handful of long strings.
enum Shape { kGridTiles = 0, kBandTiles = 1 };

proto::ScreenFrame makeFrame(Shape shape) {
  proto::ScreenFrame fr;
  fr.session_id = "9f86d081884c7d659a2feaa0c55ad015";
  fr.seq = 1234;
  fr.width = 2560;
  fr.height = 1440;
  fr.format = "jpeg";
  std::mt19937_64 rng(42);
  const std::size_t base = shape == kGridTiles ? 4'000 : 100'000;
  std::size_t total = 0;
  for (int i = 0; total < 5'000'000; ++i) {
    std::string bytes(base + rng() % (base * 2), '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    proto::ScreenTile t;
    if (shape == kGridTiles)
      t = {(i % 40) * 64, (i / 40 % 22) * 64, 64, 64, base::base64Encode(bytes)};
    else
      t = {0, (i % 22) * 64, 2560, 64, base::base64Encode(bytes)};
    total += t.data_b64.size() + 48;
    fr.tiles.push_back(std::move(t));
  }
  return fr;
}

const proto::ScreenFrame& frame(Shape shape) {
  static const proto::ScreenFrame grid = makeFrame(kGridTiles);
  static const proto::ScreenFrame bands = makeFrame(kBandTiles);
  return shape == kGridTiles ? grid : bands;
}

const std::string& frameLine(Shape shape) {
  static const std::string grid = proto::line(proto::kScreenFrame, frame(kGridTiles));
  static const std::string bands = proto::line(proto::kScreenFrame, frame(kBandTiles));
  return shape == kGridTiles ? grid : bands;
}

void BM_DecodeEnvelope(benchmark::State& state) {
  const std::string& line = frameLine(static_cast<Shape>(state.range(0)));
  for (auto _ : state) {
    auto env = proto::decodeEnvelope(line);
    if (!env) state.SkipWithError(env.error().message().c_str());
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_DecodeEnvelope)->Arg(kGridTiles)->Arg(kBandTiles)->Unit(benchmark::kMillisecond);

// The scanner alone: the line checked, "data" located but not copied (what a
// relay needs before it writes the data into its outgoing line).
void BM_ScanEnvelope(benchmark::State& state) {
  const std::string& line = frameLine(static_cast<Shape>(state.range(0)));
  for (auto _ : state) {
    auto env = proto::scanEnvelope(line);
    if (!env) state.SkipWithError(env.error().message().c_str());
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_ScanEnvelope)->Arg(kGridTiles)->Arg(kBandTiles)->Unit(benchmark::kMillisecond);

void BM_BoostJsonParse(benchmark::State& state) {
  const std::string& line = frameLine(static_cast<Shape>(state.range(0)));
  for (auto _ : state) {
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec) state.SkipWithError(ec.message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_BoostJsonParse)->Arg(kGridTiles)->Arg(kBandTiles)->Unit(benchmark::kMillisecond);

void BM_EncodeFrameLine(benchmark::State& state) {
  const proto::ScreenFrame& f = frame(static_cast<Shape>(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) {
    std::string line = proto::line(proto::kScreenFrame, f);
    size = line.size();
    benchmark::DoNotOptimize(line);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeFrameLine)->Arg(kGridTiles)->Arg(kBandTiles)->Unit(benchmark::kMillisecond);

// Prints as usual and keeps each benchmark's throughput for the ratio: the
// median when repetitions were asked for, else the single run.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  double rate(const std::string& name) const {
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (auto it = runs_.find(name); it != runs_.end()) return it->second;
    return 0;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      if (run.error_occurred || it == run.counters.end()) continue;
      if (run.run_type == Run::RT_Iteration)
        runs_[run.run_name.str()] = it->second.value;
      else if (run.aggregate_name == "median")
        medians_[run.run_name.str()] = it->second.value;
    }
  }

 private:
  std::map<std::string, double> runs_, medians_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (Shape shape : {kGridTiles, kBandTiles})
    std::printf("screen.frame line /%d: %zu bytes, %zu tiles\n", shape, frameLine(shape).size(),
                frame(shape).tiles.size());
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (Shape shape : {kGridTiles, kBandTiles}) {
    std::string arg = "/" + std::to_string(shape);
    double scan = reporter.rate("BM_ScanEnvelope" + arg);
    double decode = reporter.rate("BM_DecodeEnvelope" + arg);
    double parse = reporter.rate("BM_BoostJsonParse" + arg);
    if (scan <= 0 || decode <= 0 || parse <= 0) continue;
    std::printf("%s: scanner %.0f MB/s (%.2fx full parse), scanner+copy %.0f MB/s (%.2fx), full parse %.0f MB/s\n",
                shape == kGridTiles ? "grid tiles" : "band tiles", scan / 1e6, scan / parse, decode / 1e6,
                decode / parse, parse / 1e6);
  }
  return 0;
}
