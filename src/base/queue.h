// An unbounded first-in-first-out queue with a wake signal and a closed flag.
//
// Any thread may push; `push` never waits. `next` hands items out oldest
// first and reports "no more" (nullopt) once the queue is closed and empty.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/asio.h"
#include "base/event.h"

namespace base {

template <class T>
class Queue {
 public:
  // False when the queue is closed; the item is dropped.
  bool push(T item) { return add(std::move(item), false); }

  // As push, and closes the queue in the same step: this is the last item it takes.
  bool pushLast(T item) { return add(std::move(item), true); }

  // No more pushes; items already queued are still handed out.
  void close() {
    Event old;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      old = std::exchange(wake_, Event());
    }
    old.raise();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The oldest item, waiting for one; nullopt when closed and empty, or when
  // the wait is cancelled.
  asio::awaitable<std::optional<T>> next() {
    for (;;) {
      Event wake;
      {
        std::lock_guard lock(mu_);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          co_return item;
        }
        if (closed_) co_return std::nullopt;
        wake = wake_;
      }
      if (!co_await wake.wait()) co_return std::nullopt;
    }
  }

 private:
  // The wake signal is swapped under the lock and raised after it, so no
  // other lock is ever taken while the queue's is held.
  bool add(T item, bool last) {
    Event old;
    {
      std::lock_guard lock(mu_);
      if (closed_) return false;
      items_.push_back(std::move(item));
      if (last) closed_ = true;
      old = std::exchange(wake_, Event());
    }
    old.raise();
    return true;
  }

  mutable std::mutex mu_;
  std::deque<T> items_;
  Event wake_;
  bool closed_ = false;
};

}  // namespace base
