// The time sources of the parts that keep time (the WireGuard device, the
// path bind, the packet filter, the session, the relay server of the tests):
// the system's clocks and timers unless a test gives its own to step time by
// hand.
#pragma once

#include <chrono>
#include <functional>

#include "base/asio.h"

namespace base {

// Waits `d` on a steady timer of the calling coroutine's executor.
asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d);

struct Clocks {
  // Every timer and age.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  // Timestamps that leave the process: handshake times, ticket expiry.
  std::function<std::chrono::system_clock::time_point()> wall = [] {
    return std::chrono::system_clock::now();
  };
  // Waits `d` of the monotonic clock.
  std::function<asio::awaitable<void>(std::chrono::steady_clock::duration)> sleep = sleepFor;
};

}  // namespace base
