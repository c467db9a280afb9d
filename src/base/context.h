// Cancellable contexts with deadlines.
//
// A Context ends once: when cancelled, when its deadline passes, or when its
// parent ends. Ending runs the registered callbacks (which may cancel pending
// Asio operations) and raises `done`. Copies share one context; all members
// are thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "base/event.h"
#include "base/result.h"

namespace base {

// The errors a context ends with.
const Error& canceledError();          // "context canceled"
const Error& deadlineExceededError();  // "context deadline exceeded"

namespace detail {
struct ContextState;
}

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that never ends.
  static Context background();

  // A child that ends with its parent or when `cancel` is called on it.
  static Context withCancel(const Context& parent);

  // A child that also ends at `deadline` (or at the parent's, if earlier).
  // The deadline timer runs on `ex`.
  static Context withDeadline(const Context& parent, asio::any_io_executor ex,
                              Clock::time_point deadline);
  static Context withTimeout(const Context& parent, asio::any_io_executor ex,
                             Clock::duration timeout) {
    return withDeadline(parent, std::move(ex), Clock::now() + timeout);
  }
  // The same, for code without an executor of its own: the timer runs on a
  // process-wide timer thread.
  static Context withTimeout(const Context& parent, Clock::duration timeout) {
    return withTimeout(parent, timerExecutor(), timeout);
  }
  static asio::any_io_executor timerExecutor();

  // Ends the context (and its children) with canceledError(). Idempotent.
  void cancel() const;

  // Why the context ended; empty while it runs.
  Error err() const;
  bool ended() const { return static_cast<bool>(err()); }
  std::optional<Clock::time_point> deadline() const;

  // Raised when the context ends.
  const Event& done() const;

  // Runs `fn` once when the context ends (at once, on this thread, if it has
  // already ended). The callback runs on the thread that ends the context and
  // must be short. Dropping the Registration unregisters it.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    using State = detail::ContextState;
    Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    void reset();
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onEnd(std::function<void()> fn) const;

  // Runs `op` until it completes or the context ends, whichever comes first;
  // an ending context cancels the operation and gives err().
  template <class T>
  asio::awaitable<Result<T>> run(asio::awaitable<T> op) const {
    using namespace asio::experimental::awaitable_operators;
    auto first = std::move(op) || done().wait();
    auto r = co_await std::move(first);
    if (r.index() == 0) co_return Result<T>(std::move(std::get<0>(r)));
    co_return Result<T>(err());
  }
  asio::awaitable<Error> run(asio::awaitable<void> op) const;

  // Waits until the context ends.
  asio::awaitable<void> wait() const;

 private:
  using State = detail::ContextState;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  static void end(const std::shared_ptr<State>& s, const Error& why);
  static Context childOf(const Context& parent);

  // What a child registered with its parent and its deadline timer; dropped
  // with the last copy of the child.
  struct Links {
    Registration parent;
    Registration timer;
  };

  std::shared_ptr<State> state_;
  std::shared_ptr<Links> links_;
};

}  // namespace base
