// A store that draws the same codes at the same time on every run, so a
// finding replays the same way.
#pragma once

#include <chrono>
#include <cstdint>

#include "store/store.hpp"

namespace fuzzsupport {

inline store::Options fixedStoreOptions() {
  store::Options o;
  o.now = [] { return base::TimePoint(std::chrono::seconds(1'780'000'000)); };
  o.drawCode = [n = std::uint64_t{0}]() mutable -> base::Result<std::uint64_t> { return n++ % store::kCodeSpace; };
  return o;
}

}  // namespace fuzzsupport
