// A count of running tasks that can be waited on until it falls to zero.
//
// The count may rise again after reaching zero; a wait started then waits for
// the next zero. Thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

#include "base/asio.h"
#include "base/event.h"

namespace base {

class WaitGroup {
 public:
  void add();
  void done();
  // Returns once the count is zero (at once when it is).
  asio::awaitable<void> wait();
  // False when the time ran out before the count reached zero.
  bool blockingWaitFor(std::chrono::steady_clock::duration d);

 private:
  Event zeroNow();

  std::mutex mu_;
  std::size_t count_ = 0;
  Event zero_;  // raised when count_ last fell to zero
};

}  // namespace base
