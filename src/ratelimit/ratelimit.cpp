/*
 * Keeps one token bucket per string key in a map guarded by a single mutex. Each call reads the
 * clock before locking. AllowN creates a missing bucket full, refills it by elapsed seconds times
 * rate capped at burst, then spends. Penalize subtracts without refilling, Exhausted refills but
 * never creates, and Cleanup drops buckets whose last refill is older than the cutoff.
 */
#include "ratelimit/ratelimit.hpp"

#include <algorithm>

namespace ratelimit {

Limiter::Limiter(double rate, double burst, NowFn now)
    : rate_(rate), burst_(burst), now_(now ? std::move(now) : NowFn([] { return Clock::now(); })) {}

Limiter::Bucket& Limiter::bucketLocked(std::string_view key, Clock::time_point now) {
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) it = buckets_.emplace(std::string(key), Bucket{burst_, now}).first;
  return it->second;
}

// A clock that steps backwards refills nothing and leaves last alone.
void Limiter::refill(Bucket& b, Clock::time_point now) const {
  double elapsed = std::chrono::duration<double>(now - b.last).count();
  if (elapsed <= 0) return;
  // With rate 0.5 and burst 5, a key at -5 after penalties needs 12 seconds to climb back to 1
  // token.
  b.tokens = std::min(burst_, b.tokens + elapsed * rate_);
  b.last = now;
}

bool Limiter::AllowN(std::string_view key, double n) {
  auto now = now_();
  std::lock_guard lk(mu_);
  Bucket& b = bucketLocked(key, now);
  refill(b, now);
  if (n > b.tokens) return false;
  b.tokens -= n;
  return true;
}

void Limiter::Penalize(std::string_view key, double n) {
  auto now = now_();
  std::lock_guard lk(mu_);
  Bucket& b = bucketLocked(key, now);
  b.tokens = std::max(-burst_, b.tokens - n);
}

bool Limiter::Exhausted(std::string_view key) {
  auto now = now_();
  std::lock_guard lk(mu_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) return false;
  refill(it->second, now);
  return it->second.tokens < 1;
}

void Limiter::Cleanup(std::chrono::nanoseconds idle) {
  auto cutoff = now_() - idle;
  std::lock_guard lk(mu_);
  std::erase_if(buckets_, [&](const auto& kv) { return kv.second.last < cutoff; });
}

std::size_t Limiter::size() const {
  std::lock_guard lk(mu_);
  return buckets_.size();
}

}  // namespace ratelimit
