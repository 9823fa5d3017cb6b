#include <gtest/gtest.h>

#include "ratelimit/ratelimit.hpp"

namespace {

using namespace std::chrono_literals;
using ratelimit::Limiter;

// A clock the test moves by hand.
struct FakeClock {
  Limiter::Clock::time_point t = Limiter::Clock::time_point(1'700'000'000s);
  Limiter::NowFn fn() {
    return [this] { return t; };
  }
};

TEST(Limiter, BurstThenRefuse) {
  FakeClock clock;
  Limiter l(0.1, 5, clock.fn());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(l.Allow("a")) << i;
  EXPECT_FALSE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("b"));  // keys are independent
  EXPECT_FALSE(l.AllowN("c", 5.5));
  EXPECT_TRUE(l.AllowN("c", 5));
  clock.t += 10s;  // one token back at 0.1 per second
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_FALSE(l.Allow("a"));
}

TEST(Limiter, PenaltiesLockOutWithFloor) {
  FakeClock clock;
  Limiter l(0.1, 5, clock.fn());
  EXPECT_FALSE(l.Exhausted("ip"));
  EXPECT_EQ(l.size(), 0u);  // asking does not create a bucket

  l.Penalize("ip", 3);
  EXPECT_FALSE(l.Exhausted("ip"));  // 2 left
  l.Penalize("ip", 3);
  EXPECT_TRUE(l.Exhausted("ip"));  // -1
  EXPECT_FALSE(l.AllowN("ip", 0));  // debt refuses even nothing
  clock.t += 19s;
  EXPECT_TRUE(l.Exhausted("ip"));  // 0.9
  clock.t += 2s;
  EXPECT_FALSE(l.Exhausted("ip"));  // past 1 after 20 s

  for (int i = 0; i < 5; ++i) l.Penalize("floor", 3);
  clock.t += 59s;
  EXPECT_TRUE(l.Exhausted("floor"));  // -5 + 5.9
  clock.t += 2s;
  EXPECT_FALSE(l.Exhausted("floor"));  // the floor caps the lock-out at 60 s
}

TEST(Limiter, BackwardsClockRefillsNothing) {
  FakeClock clock;
  Limiter l(1, 2, clock.fn());
  EXPECT_TRUE(l.AllowN("k", 2));
  clock.t -= 60s;
  EXPECT_FALSE(l.Allow("k"));
  clock.t += 60s;  // back where last was: still nothing elapsed
  EXPECT_FALSE(l.Allow("k"));
  clock.t += 1s;
  EXPECT_TRUE(l.Allow("k"));
}

TEST(Limiter, CleanupForgetsIdle) {
  FakeClock clock;
  Limiter l(1, 1, clock.fn());
  l.Allow("old");
  clock.t += 2min;
  l.Allow("recent");
  clock.t += 59min;
  l.Cleanup(1h);  // "old" last refilled 61 minutes ago, "recent" 59
  EXPECT_EQ(l.size(), 1u);
  EXPECT_FALSE(l.Exhausted("old"));  // forgotten: a fresh key
  EXPECT_TRUE(l.Allow("recent"));
}

}  // namespace
