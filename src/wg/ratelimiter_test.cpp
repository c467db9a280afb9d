/*
 * Drives the limiter with invented times instead of a clock, so refills and sweeps land on exact
 * milliseconds and nothing sleeps.
 */
#include "wg/ratelimiter.h"

#include <gtest/gtest.h>

namespace wg {
namespace {

const TimePoint t0 = TimePoint() + std::chrono::hours(1);
const std::vector<std::uint8_t> a = {1, 2, 3}, b = {4, 5, 6};

TEST(RateLimiter, BurstThenSteadyRatePerSource) {
  RateLimiter r;
  for (int i = 0; i < kRateLimitBurst; ++i) EXPECT_TRUE(r.allow(a, t0)) << i;
  EXPECT_FALSE(r.allow(a, t0));
  EXPECT_TRUE(r.allow(b, t0));  // another source has its own bucket
  // The bucket was empty at t0, so 49 ms later it holds 49 of the 50 ms a packet costs. The
  // refused call keeps that credit, and one more millisecond is enough.
  EXPECT_FALSE(r.allow(a, t0 + milliseconds(1000 / kRateLimitPerSecond) - milliseconds(1)));
  EXPECT_TRUE(r.allow(a, t0 + milliseconds(1000 / kRateLimitPerSecond)));
  EXPECT_FALSE(r.allow(a, t0 + milliseconds(1000 / kRateLimitPerSecond)));
  // A long pause refills only up to the burst.
  TimePoint later = t0 + seconds(30);
  for (int i = 0; i < kRateLimitBurst; ++i) EXPECT_TRUE(r.allow(a, later)) << i;
  EXPECT_FALSE(r.allow(a, later));
}

TEST(RateLimiter, TableIsBoundedAndForgetsIdleSources) {
  RateLimiter r;
  for (std::size_t i = 0; i < kRateLimitMaxSources; ++i) {
    std::uint32_t n = static_cast<std::uint32_t>(i);
    ASSERT_TRUE(r.allow(Bytes(reinterpret_cast<const std::uint8_t*>(&n), 4), t0));
  }
  EXPECT_FALSE(r.allow(a, t0));  // full: new sources wait
  // The sweep runs before the lookup and drops every entry, so `a` finds room.
  EXPECT_TRUE(r.allow(a, t0 + seconds(1)));
  EXPECT_EQ(r.size(), 1u);
}

}  // namespace
}  // namespace wg
