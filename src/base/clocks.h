// The time sources of the parts that keep time (the WireGuard device, the
// path bind): the system's clocks unless a test gives its own to step time
// by hand.
#pragma once

#include <chrono>
#include <functional>

namespace base {

struct Clocks {
  // Every timer and age.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  // Timestamps that leave the process: handshake times, ticket expiry.
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
};

}  // namespace base
