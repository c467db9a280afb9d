// Running a step on an I/O object's executor from any thread: Asio objects
// must not be touched from a thread other than the one running their
// operations, so closing a socket or descriptor goes through here.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>

namespace wg {

// Runs `fn` at once when this thread runs `ex` (an io_context's), otherwise
// on `ex`, and waits for it. Should nothing run `ex`, `fn` runs here after a
// second rather than never.
inline void runOn(const boost::asio::any_io_executor& ex, const std::function<void()>& fn) {
  if (auto* io = ex.target<boost::asio::io_context::executor_type>();
      io && io->running_in_this_thread()) {
    fn();
    return;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::future<void> finished = done->get_future();
  boost::asio::post(ex, [fn, done, ran] {
    if (!ran->exchange(true)) fn();
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(1)) != std::future_status::ready &&
      !ran->exchange(true)) {
    fn();
  }
}

}  // namespace wg
