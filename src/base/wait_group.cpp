#include "base/wait_group.h"

namespace base {

void WaitGroup::add() {
  std::lock_guard lock(mu_);
  if (count_++ == 0) zero_ = Event();
}

void WaitGroup::done() {
  Event zero;
  {
    std::lock_guard lock(mu_);
    if (--count_ > 0) return;
    zero = zero_;
  }
  zero.raise();
}

// The event of the next zero, raised already when the count is zero now.
Event WaitGroup::zeroNow() {
  std::lock_guard lock(mu_);
  if (count_ > 0) return zero_;
  Event zero;
  zero.raise();
  return zero;
}

asio::awaitable<void> WaitGroup::wait() {
  const Event zero = zeroNow();  // wait() is a coroutine on this event: it must outlive it
  auto waiting = zero.wait();
  co_await std::move(waiting);
}

bool WaitGroup::blockingWaitFor(std::chrono::steady_clock::duration d) {
  return zeroNow().blockingWaitFor(d);
}

}  // namespace base
