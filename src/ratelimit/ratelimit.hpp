// Keyed token buckets against brute force and flooding. Failures push a key
// into debt (Penalize); Exhausted asks without spending, which together make a
// lock-out that grows with the number of failures.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ratelimit {

class Limiter {
 public:
  using Clock = std::chrono::system_clock;
  using NowFn = std::function<Clock::time_point()>;

  // rate tokens per second, at most burst held; a new key starts full.
  Limiter(double rate, double burst, NowFn now = {});

  bool AllowN(std::string_view key, double n);
  bool Allow(std::string_view key) { return AllowN(key, 1); }
  // Takes n tokens without refilling first; debt stops at -burst.
  void Penalize(std::string_view key, double n);
  // Less than one token left. A key never seen is not exhausted.
  bool Exhausted(std::string_view key);
  // Forgets buckets not refilled within idle.
  void Cleanup(std::chrono::nanoseconds idle);

  std::size_t size() const;

 private:
  struct Bucket {
    double tokens;
    Clock::time_point last;
  };
  Bucket& bucketLocked(std::string_view key, Clock::time_point now);
  void refill(Bucket& b, Clock::time_point now) const;

  mutable std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
  double rate_;
  double burst_;
  NowFn now_;
};

}  // namespace ratelimit
