// The process's one lwIP core and the thread that runs it.
//
// lwIP keeps its state in globals and, built without an operating system, is
// not thread-safe: every lwIP call of every stack runs on this one thread, as
// a job posted here. After each job the core delivers what the interfaces
// looped back to themselves and re-arms the timer that drives lwIP's timeouts.
// Results go back to the caller's executor; nothing here ever waits for
// another thread.
#pragma once

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/asio.h"

namespace netstack::detail {

class Core {
 public:
  // Started on first use; lives as long as the process.
  static Core& get();

  // Runs `fn` on the core's thread.
  template <class F>
  void post(F&& fn) {
    asio::post(io_, [this, fn = std::forward<F>(fn)]() mutable {
      fn();
      afterJob();
    });
  }

  // Runs `fn` on the core's thread and resumes the caller, on its own
  // executor, with what `fn` returned.
  template <class F>
  asio::awaitable<std::invoke_result_t<F&>> call(F fn) {
    std::optional<std::invoke_result_t<F&>> result;
    // Only references cross into the initiation: the frame outlives the wait.
    auto ran = asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, &fn, &result](auto handler) {
          auto work = asio::prefer(asio::get_associated_executor(handler),
                                   asio::execution::outstanding_work.tracked);
          post([h = std::move(handler), &fn, &result, work]() mutable {
            result.emplace(fn());
            asio::post(work, std::move(h));
          });
        },
        asio::use_awaitable);
    co_await std::move(ran);
    co_return std::move(*result);
  }

  // True on the core's thread. Every lwIP call asks, so it is one
  // thread-local load.
  static bool onThread() { return onCoreThread_; }

 private:
  Core();
  void stopAtExit();
  void afterJob();
  void armTimer();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  std::thread thread_;
  static inline thread_local bool onCoreThread_ = false;
};

}  // namespace netstack::detail
