// An asynchronous operation parked on the core's thread until lwIP can finish
// it: the caller's handler, run on the caller's executor (which it keeps busy
// meanwhile), and the caller's cancellation, forwarded to the core.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <memory>
#include <tuple>
#include <utility>

#include "base/asio.h"

namespace netstack::detail {

template <class... Args>
class Pending {
 public:
  Pending() = default;

  // Wraps `handler`; `onCancel` (called from any thread) runs when the
  // caller cancels the operation and must hand the cancellation to the core.
  template <class Handler, class OnCancel>
  Pending(Handler handler, const asio::any_io_executor& fallback, OnCancel onCancel) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign(
          [onCancel = std::move(onCancel)](asio::cancellation_type) mutable { onCancel(); });
    }
    auto work = asio::prefer(asio::get_associated_executor(handler, fallback),
                             asio::execution::outstanding_work.tracked);
    auto run = [h = std::move(handler), slot, work](Args... args) mutable {
      asio::post(work,
                 [h = std::move(h), slot, args = std::make_tuple(std::move(args)...)]() mutable {
                   if (slot.is_connected()) slot.clear();
                   std::apply(std::move(h), std::move(args));
                 });
    };
    handler_ = std::make_unique<Holder<decltype(run)>>(std::move(run));
  }

  explicit operator bool() const { return bool(handler_); }

  // Runs the handler (on its executor) and leaves this empty.
  void complete(Args... args) {
    auto h = std::move(handler_);
    if (h) h->run(std::move(args)...);
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run(Args... args) = 0;
  };
  template <class F>
  struct Holder final : Base {
    explicit Holder(F f) : f(std::move(f)) {}
    void run(Args... args) override { f(std::move(args)...); }
    F f;
  };
  std::unique_ptr<Base> handler_;
};

}  // namespace netstack::detail
