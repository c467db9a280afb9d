// Handshake rate limit per source, applied while the device is under load
// (after mac2 proved the source real): a token bucket per source endpoint,
// kRateLimitPerSecond packets a second with a burst of kRateLimitBurst. The
// table is bounded; sources idle for a second are forgotten. Not locked; the
// device locks.
#pragma once

#include <string>
#include <unordered_map>

#include "wg/constants.h"
#include "wg/crypto.h"

namespace wg {

inline constexpr int kRateLimitPerSecond = 20;
inline constexpr int kRateLimitBurst = 5;
inline constexpr std::size_t kRateLimitMaxSources = 8192;

class RateLimiter {
 public:
  bool allow(Bytes source, TimePoint now);
  std::size_t size() const { return buckets_.size(); }

 private:
  struct Bucket {
    Duration tokens;  // time worth of packets, at most kRateLimitBurst packets
    TimePoint last;
  };
  void forgetIdle(TimePoint now);

  std::unordered_map<std::string, Bucket> buckets_;
  TimePoint lastSweep_{};
};

}  // namespace wg
