// Test-only: waiting in tests for what happens on other threads or in
// coroutines, always with a bound. `eventually` polls a condition;
// `runOn` and `runHere` run a coroutine and wait for its value.
//
// A coroutine still running at its bound refers to the test's objects, which
// are about to be destroyed, so a timeout ends the test's process (saying so
// on standard error) rather than return and leave it running.
#pragma once

#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>

#include "base/asio.h"

namespace basetest {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(10);

// Polls `pred` a few milliseconds apart until it holds or `limit` has
// passed; its last answer.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kWaitLimit);

[[noreturn]] void abortTimedOut(std::chrono::milliseconds limit);

// Runs `aw` on `ex`, which other threads run (a base::Runtime's), and waits
// for its value; an exception it ends with is rethrown here.
template <class T>
T runOn(asio::any_io_executor ex, asio::awaitable<T> aw,
        std::chrono::milliseconds limit = kWaitLimit) {
  auto done = asio::co_spawn(std::move(ex), std::move(aw), asio::use_future);
  if (done.wait_for(limit) != std::future_status::ready) abortTimedOut(limit);
  return done.get();
}

// Runs `aw` on `io`, which this thread runs until the coroutine has ended.
template <class T>
T runHere(asio::io_context& io, asio::awaitable<T> aw,
          std::chrono::milliseconds limit = kWaitLimit) {
  auto done = asio::co_spawn(io, std::move(aw), asio::use_future);
  const auto end = std::chrono::steady_clock::now() + limit;
  if (io.stopped()) io.restart();
  while (done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= end) abortTimedOut(limit);
    io.run_one_for(std::chrono::milliseconds(100));
  }
  return done.get();
}

}  // namespace basetest
