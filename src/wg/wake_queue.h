// An unbounded queue with one awaiting reader, for the in-memory tunnel
// device and binding: pushes come from any thread, the reader is a coroutine.
//
// The wake signal is a channel holding at most one token: every push (and
// close) leaves a token unless one is already there, and the reader looks at
// the items before it waits for a token, so no wake is lost and a wait costs
// no timer. A token left from an item already taken only makes the reader
// look once more.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace wg {

template <class T>
class WakeQueue {
 public:
  explicit WakeQueue(boost::asio::any_io_executor executor) : wake_(std::move(executor), 1) {}

  // False (and dropped) when the queue is closed.
  bool push(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(value));
    }
    wake_.try_send(boost::system::error_code());
    return true;
  }

  // Queues all of `values` at once, so that the reader finds them together.
  bool pushAll(std::vector<T> values) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      for (T& v : values) items_.push_back(std::move(v));
    }
    wake_.try_send(boost::system::error_code());
    return true;
  }

  // The next item if one is queued, without waiting.
  std::optional<T> tryNext() {
    std::lock_guard lock(mu_);
    if (closed_ || items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    return v;
  }

  // Closing drops what is queued and ends the reader's wait.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      items_.clear();
    }
    wake_.try_send(boost::system::error_code());
  }

  void reopen() {
    std::lock_guard lock(mu_);
    closed_ = false;
  }

  // The next item, or nothing once the queue is closed.
  boost::asio::awaitable<std::optional<T>> next() {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return std::nullopt;
        if (!items_.empty()) {
          T v = std::move(items_.front());
          items_.pop_front();
          co_return v;
        }
      }
      auto op = wake_.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_await std::move(op);
    }
  }

 private:
  std::mutex mu_;
  std::deque<T> items_;
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake_;
  bool closed_ = false;
};

}  // namespace wg
