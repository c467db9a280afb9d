/*
 * Counts each source's credit in time: a packet costs 50 ms and elapsed time refunds it up to 250
 * ms, so an entry idle for a second is full again and can be forgotten.
 */
#include "wg/ratelimiter.h"

#include <algorithm>

namespace wg {
namespace {
constexpr Duration kPacketCost = Duration(seconds(1)) / kRateLimitPerSecond;
constexpr Duration kBurst = kPacketCost * kRateLimitBurst;
}  // namespace

bool RateLimiter::allow(Bytes source, TimePoint now) {
  if (now - lastSweep_ >= seconds(1)) forgetIdle(now);
  std::string key(source.begin(), source.end());
  auto it = buckets_.find(key);
  if (it == buckets_.end()) {
    // A full table turns new sources away, while known ones are still served, until a sweep frees
    // room.
    if (buckets_.size() >= kRateLimitMaxSources) return false;
    buckets_.emplace(std::move(key), Bucket{kBurst - kPacketCost, now});
    return true;
  }
  Bucket& b = it->second;
  b.tokens = std::min(kBurst, b.tokens + (now - b.last));
  b.last = now;
  if (b.tokens < kPacketCost) return false;
  b.tokens -= kPacketCost;
  return true;
}

void RateLimiter::forgetIdle(TimePoint now) {
  lastSweep_ = now;
  std::erase_if(buckets_, [now](const auto& e) { return now - e.second.last >= seconds(1); });
}

}  // namespace wg
