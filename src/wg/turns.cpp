#include "wg/turns.h"

#include <boost/asio/post.hpp>

namespace wg {

namespace asio = boost::asio;

std::uint64_t Turns::take() {
  std::lock_guard lock(mu_);
  return next_++;
}

asio::awaitable<void> Turns::wait(std::uint64_t ticket) {
  {
    std::lock_guard lock(mu_);
    if (ticket == current_) co_return;
  }
  auto waiting = asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this, ticket](auto handler) {
        std::unique_lock lock(mu_);
        if (ticket != current_) {
          later_[ticket].emplace(std::move(handler));
          return;
        }
        // Its turn came between the look above and now.
        lock.unlock();
        resume(std::move(handler));
      },
      asio::use_awaitable);
  co_await std::move(waiting);
}

void Turns::finish(std::uint64_t ticket) {
  std::optional<Handler> next;
  {
    std::lock_guard lock(mu_);
    if (ticket != current_) {
      later_.try_emplace(ticket);  // done early: its turn passes when it comes
      return;
    }
    ++current_;
    for (auto it = later_.begin(); it != later_.end() && it->first == current_;) {
      if (it->second) {
        next = std::move(it->second);
        later_.erase(it);
        break;
      }
      it = later_.erase(it);
      ++current_;
    }
  }
  if (next) resume(std::move(*next));
}

// The handler's own executor, where it has one, runs it.
void Turns::resume(Handler handler) { asio::post(executor_, std::move(handler)); }

}  // namespace wg
