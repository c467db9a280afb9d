#include "base/clocks.h"

namespace base {

asio::awaitable<void> sleepFor(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto waiting = timer.async_wait(use_nothrow);
  co_await std::move(waiting);
}

}  // namespace base
