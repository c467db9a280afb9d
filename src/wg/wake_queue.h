// An unbounded queue with one awaiting reader, for the in-memory tunnel
// device and binding: pushes come from any thread, the reader is a coroutine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace wg {

template <class T>
class WakeQueue {
 public:
  explicit WakeQueue(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // False (and dropped) when the queue is closed.
  bool push(T value) {
    std::shared_ptr<boost::asio::steady_timer> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(value));
      wake = wake_;
    }
    if (wake) boost::asio::post(executor_, [wake] { wake->cancel(); });
    return true;
  }

  // Closing drops what is queued and ends the reader's wait.
  void close() {
    std::shared_ptr<boost::asio::steady_timer> wake;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      items_.clear();
      wake = wake_;
    }
    if (wake) boost::asio::post(executor_, [wake] { wake->cancel(); });
  }

  void reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

  // The next item, or nothing once the queue is closed.
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      std::shared_ptr<boost::asio::steady_timer> wake;
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return std::nullopt;
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          co_return v;
        }
        wake_ = std::make_shared<boost::asio::steady_timer>(executor_);
        wake_->expires_after(std::chrono::hours(24));
        wake = wake_;
      }
      co_await wake->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
  }

 private:
  boost::asio::any_io_executor executor_;
  std::mutex mu_;
  std::deque<T> items_;
  std::shared_ptr<boost::asio::steady_timer> wake_;
  bool closed_ = false;
};

}  // namespace wg
