#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/log.hpp"
#include "ctl/ctl.hpp"

namespace ctl {

namespace {

using namespace std::chrono_literals;
constexpr auto kRedrawEvery = 100ms;
constexpr std::string_view kEraseLine = "\r\x1b[K";

// The line on screen, so a fatal message does not land in its middle.
Progress* active = nullptr;

}  // namespace

std::string formatProgress(std::uint64_t done, std::int64_t total, double bytesPerSecond) {
  std::string out = humanBytes(done);
  if (total >= 0) {
    auto t = static_cast<std::uint64_t>(total);
    auto pct = t == 0 ? 100 : std::min<unsigned __int128>(100, static_cast<unsigned __int128>(done) * 100 / t);
    out += fmt::format(" / {} ({}%)", humanBytes(t), static_cast<unsigned>(pct));
  }
  auto rate = bytesPerSecond > 0 ? static_cast<std::uint64_t>(bytesPerSecond) : 0;
  out += fmt::format("  {}/s", humanBytes(rate));
  return out;
}

Progress::Progress(std::int64_t total)
    : enabled_(::isatty(2) == 1), total_(total), start_(Clock::now()), last_(start_) {
  if (enabled_) active = this;
}

Progress::~Progress() { finish(); }

void Progress::add(std::uint64_t n) {
  done_ += n;
  if (!enabled_) return;
  auto now = Clock::now();
  if (drawn_ && now - last_ < kRedrawEvery) return;
  last_ = now;
  draw();
}

void Progress::draw() {
  double secs = std::chrono::duration<double>(Clock::now() - start_).count();
  double rate = secs > 0 ? static_cast<double>(done_) / secs : 0;
  std::string line = fmt::format("\r{}\x1b[K", formatProgress(done_, total_, rate));
  writeFd(2, line);
  drawn_ = true;
}

void Progress::finish() {
  if (active == this) active = nullptr;
  if (enabled_ && drawn_) writeFd(2, kEraseLine);
  enabled_ = false;
  drawn_ = false;
}

void fatal(std::string_view msg) {
  if (active) active->finish();
  base::fatal(msg);
}

}  // namespace ctl
