#include "base/event.h"

#include <boost/asio/cancellation_type.hpp>

namespace base {

Event::Event() : state_(std::make_shared<State>()) {}

void Event::raise() const {
  // Keep the state alive here: a woken waiter may drop the last other copy.
  const auto state = state_;
  std::map<std::uint64_t, Completion> waiters;
  {
    std::lock_guard lock(state->mu);
    if (state->raised) return;
    state->raised = true;
    waiters.swap(state->waiters);
  }
  state->cv.notify_all();
  for (auto& [id, complete] : waiters) std::move(complete)(std::error_code());
}

bool Event::raised() const {
  std::lock_guard lock(state_->mu);
  return state_->raised;
}

void Event::addWaiter(const std::shared_ptr<State>& state, asio::cancellation_slot slot,
                      Completion complete) {
  std::unique_lock lock(state->mu);
  if (state->raised) {
    lock.unlock();
    std::move(complete)(std::error_code());
    return;
  }
  const std::uint64_t id = state->nextId++;
  // The slot belongs to the operation, which may end as soon as raise() on
  // another thread sees the waiter; so it is set up under the lock, before the
  // waiter is published. It holds the state weakly and finds its waiter by
  // id, so a cancellation racing with raise() completes the waiter once.
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
      auto s = weak.lock();
      if (!s) return;
      std::unique_lock l(s->mu);
      auto node = s->waiters.extract(id);
      l.unlock();
      if (node) std::move(node.mapped())(make_error_code(asio::error::operation_aborted));
    });
  }
  state->waiters.emplace(id, std::move(complete));
}

asio::awaitable<bool> Event::wait() const {
  auto [ec] = co_await async_wait(use_nothrow);
  co_return !ec;
}

void Event::blockingWait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->raised; });
}

bool Event::blockingWaitFor(std::chrono::steady_clock::duration d) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, d, [&] { return state_->raised; });
}

}  // namespace base
