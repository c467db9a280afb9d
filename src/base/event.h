// A one-shot signal: raised once, stays raised.
//
// Waiters are coroutines (`wait`, or `async_wait` with any completion token)
// or blocked threads (`blockingWait`). All members are thread-safe; copies
// share one signal.
//
// A waiter's handler is never move-assigned: Boost 1.81's
// any_completion_handler recurses without end in its move assignment (it
// rewraps itself through its converting constructor). Waiters therefore sit
// in map nodes, which stay put when another waiter is erased.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "base/asio.h"

namespace base {

class Event {
 public:
  Event();

  // Raises the signal and completes every waiter. Later calls do nothing.
  void raise() const;
  bool raised() const;

  // Completes with no error once raised (at once when it already is). Honours
  // per-operation cancellation: a cancelled wait completes with operation_aborted.
  template <class Token>
  auto async_wait(Token&& token) const {
    return asio::async_initiate<Token, void(std::error_code)>(
        [state = state_](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler);
          addWaiter(state, slot,
                    Completion([ex, h = std::move(handler)](std::error_code ec) mutable {
                      asio::post(ex, asio::append(std::move(h), ec));
                    }));
        },
        token);
  }

  // Waits until raised; false when the wait was cancelled instead.
  asio::awaitable<bool> wait() const;

  void blockingWait() const;
  // False when the time ran out first.
  bool blockingWaitFor(std::chrono::steady_clock::duration d) const;

 private:
  // Posts the waiter's handler to its own executor.
  using Completion = asio::any_completion_handler<void(std::error_code)>;
  // Guarded by `mu`. Waiters are keyed by registration order.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool raised = false;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, Completion> waiters;
  };
  static void addWaiter(const std::shared_ptr<State>& state, asio::cancellation_slot slot,
                        Completion complete);

  std::shared_ptr<State> state_;
};

}  // namespace base
