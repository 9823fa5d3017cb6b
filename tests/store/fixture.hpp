// Deterministic sources and ready-made state files for the store tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "store/store.hpp"

namespace storetest {

using namespace std::chrono_literals;

// 2026-03-01T10:20:30.5Z: a fraction, so the written form keeps one.
inline const base::TimePoint kT0 =
    std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 10h + 20min + 30s + 500ms;

// IDs and tokens counting up from 1, and call codes taken from a queue
// (falling back to the real random source once it is empty).
struct Sources {
  std::mutex mu;
  std::uint64_t next = 0;
  std::deque<std::uint64_t> codes;
  base::TimePoint now = kT0;

  store::Options options() {
    store::Options o;
    o.now = [this] {
      std::lock_guard lk(mu);
      return now;
    };
    o.randHex = [this](std::size_t n) -> base::Result<std::string> {
      std::lock_guard lk(mu);
      return fmt::format("{:0{}x}", ++next, 2 * n);
    };
    o.drawCode = [this]() -> base::Result<std::uint64_t> {
      std::lock_guard lk(mu);
      if (codes.empty()) return store::randomCodeNumber();
      std::uint64_t c = codes.front();
      codes.pop_front();
      return c;
    };
    return o;
  }
  void setNow(base::TimePoint t) {
    std::lock_guard lk(mu);
    now = t;
  }
};

// n offline devices with IDs 0000000000000000, 0000000000000001, ... and
// distinct codes.
inline std::string deviceID(int i) { return fmt::format("{:016x}", i); }
inline store::StoreData manyDevices(int n) {
  store::StoreData data;
  for (int i = 0; i < n; ++i) {
    store::Device d{.id = deviceID(i),
                    .code = store::formatCode(static_cast<std::uint64_t>(i) * 7919),
                    .hostname = fmt::format("pc-{}", i),
                    .os = "windows",
                    .arch = "amd64",
                    .agent_ver = "1.0.0",
                    .enrolled_at = kT0,
                    .last_seen = kT0,
                    .online = false};
    data.devices.emplace(d.id, d);
  }
  return data;
}
inline void writeState(const std::string& path, const store::StoreData& data) {
  auto r = base::writeFile(path, base::encodeJsonIndented(data), 0600);
  if (!r) throw std::runtime_error(r.error().message());
}

}  // namespace storetest
