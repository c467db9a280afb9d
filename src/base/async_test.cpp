// Event, Context and Queue, driven on a real io_context.
#include "base/testing/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "base/context.h"
#include "base/event.h"
#include "base/queue.h"
#include "base/runtime.h"

namespace base {
namespace {

using namespace std::chrono_literals;

using basetest::runOn;

asio::awaitable<bool> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  auto [ec] = co_await t.async_wait(use_nothrow);
  co_return !ec;
}

TEST(Event, WaitersCompleteOnRaiseAndLateWaitersAtOnce) {
  Runtime rt(2);
  Event ev;
  auto early = std::async(std::launch::async, [&] { return runOn(rt.executor(), ev.wait()); });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ev.raised());
  ev.raise();
  ev.raise();
  EXPECT_TRUE(early.get());
  EXPECT_TRUE(runOn(rt.executor(), ev.wait()));
  EXPECT_TRUE(ev.blockingWaitFor(0s));
}

TEST(Event, CancelledWaitReportsFalseAndLeavesEventUsable) {
  Runtime rt(2);
  Event ev;
  auto r = runOn(rt.executor(), [&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto race = ev.wait() || sleepFor(10ms);
    auto v = co_await std::move(race);
    co_return static_cast<int>(v.index());
  }());
  EXPECT_EQ(r, 1) << "the timer wins; the event wait is cancelled";
  EXPECT_FALSE(ev.blockingWaitFor(1ms));
  ev.raise();
  EXPECT_TRUE(runOn(rt.executor(), ev.wait()));
}

// Waiters cancelled out of the middle of the list must leave the others
// intact, each completed exactly once (a waiter's handler cannot be moved
// about without fault).
TEST(Event, CancellingSomeWaitersLeavesTheOthersWaiting) {
  asio::io_context io;
  Event ev;
  constexpr int kWaiters = 4;
  asio::cancellation_signal signals[kWaiters];
  std::vector<std::error_code> results[kWaiters];
  for (int i = 0; i < kWaiters; ++i) {
    ev.async_wait(asio::bind_cancellation_slot(
        signals[i].slot(),
        asio::bind_executor(io, [&results, i](std::error_code ec) { results[i].push_back(ec); })));
  }
  signals[0].emit(asio::cancellation_type::terminal);  // the first, while later ones wait
  signals[2].emit(asio::cancellation_type::terminal);
  io.run();
  io.restart();
  ev.raise();
  signals[3].emit(asio::cancellation_type::terminal);  // too late: already raised
  io.run();
  const std::error_code aborted = make_error_code(asio::error::operation_aborted);
  const std::error_code want[kWaiters] = {aborted, {}, aborted, {}};
  for (int i = 0; i < kWaiters; ++i) {
    ASSERT_EQ(results[i].size(), 1u) << "waiter " << i;
    EXPECT_EQ(results[i][0], want[i]) << "waiter " << i;
  }
}

// The path bind's shape: two coroutines race one event against their own
// timers, and the earlier waiter's timer fires first.
TEST(Event, EarlierWaiterTimingOutLeavesTheLaterOne) {
  asio::io_context io;
  Event ev;
  std::vector<int> winners;
  auto race = [&](std::chrono::milliseconds limit) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto op = ev.wait() || sleepFor(limit);
    auto r = co_await std::move(op);
    winners.push_back(static_cast<int>(r.index()));
  };
  asio::co_spawn(io, race(1ms), asio::detached);
  asio::co_spawn(io, race(1h), asio::detached);
  while (winners.empty() && io.run_one()) {
  }
  ev.raise();
  io.run();
  EXPECT_EQ(winners, (std::vector<int>{1, 0})) << "the short timer, then the event";
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto root = Context::withCancel(Context::background());
  auto child = Context::withCancel(root);
  auto grandchild = Context::withCancel(child);
  auto sibling = Context::withCancel(root);
  int calls = 0;
  auto reg = grandchild.onEnd([&] { ++calls; });
  child.cancel();
  EXPECT_TRUE(grandchild.err().is(canceledError()));
  EXPECT_TRUE(child.ended());
  EXPECT_FALSE(root.ended());
  EXPECT_FALSE(sibling.ended());
  child.cancel();
  EXPECT_EQ(calls, 1);

  // A child of an ended context is born ended; its callback runs at once.
  auto late = Context::withCancel(child);
  EXPECT_TRUE(late.ended());
  int lateCalls = 0;
  auto r2 = late.onEnd([&] { ++lateCalls; });
  EXPECT_EQ(lateCalls, 1);
}

TEST(Context, DroppedRegistrationIsNotCalled) {
  auto ctx = Context::withCancel(Context::background());
  int calls = 0;
  {
    auto reg = ctx.onEnd([&] { ++calls; });
  }
  ctx.cancel();
  EXPECT_EQ(calls, 0);
}

// An owner whose end callback captures a raw `this`, as the WebSocket
// wrappers do; dropping the owner drops the registration.
struct CallbackOwner {
  explicit CallbackOwner(const Context& ctx, std::function<void(CallbackOwner*)> body)
      : body(std::move(body)), reg(ctx.onEnd([this] { this->body(this); })) {}
  std::function<void(CallbackOwner*)> body;
  int touched = 0;
  Context::Registration reg;
};

// Dropping a registration while its callback runs on another thread waits
// for the callback; otherwise the callback touches a freed owner.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto ctx = Context::withCancel(Context::background());
  std::promise<void> entered;
  std::atomic<bool> ownerGone{false};
  bool sawOwnerGone = false;
  auto* owner = new CallbackOwner(ctx, [&](CallbackOwner* self) {
    entered.set_value();
    // Give a wrongly early return of the registration's reset time to show.
    for (auto end = std::chrono::steady_clock::now() + 200ms;
         !ownerGone && std::chrono::steady_clock::now() < end;) {
      std::this_thread::yield();
    }
    sawOwnerGone = ownerGone;
    ++self->touched;
  });
  std::thread canceller([&] { ctx.cancel(); });
  entered.get_future().wait();
  delete owner;
  ownerGone = true;
  canceller.join();
  EXPECT_FALSE(sawOwnerGone) << "the owner was deleted while its callback ran";
}

// Dropping a registration whose callback has not run yet, while the context
// is ending on another thread, keeps it from running at all.
TEST(Context, RegistrationDroppedDuringEndIsNotCalled) {
  auto ctx = Context::withCancel(Context::background());
  std::promise<void> firstRunning, secondDropped;
  int secondCalls = 0;
  auto first = ctx.onEnd([&] {
    firstRunning.set_value();
    secondDropped.get_future().wait_for(10s);
  });
  auto second = std::make_unique<Context::Registration>(ctx.onEnd([&] { ++secondCalls; }));
  std::thread canceller([&] { ctx.cancel(); });
  firstRunning.get_future().wait();
  second.reset();
  secondDropped.set_value();
  canceller.join();
  EXPECT_EQ(secondCalls, 0);
}

// A callback may drop its own registration (and a later one) without waiting
// for itself.
TEST(Context, CallbackMayDropRegistrations) {
  auto ctx = Context::withCancel(Context::background());
  Context::Registration own, later;
  int laterCalls = 0;
  own = ctx.onEnd([&] {
    own = Context::Registration();
    later = Context::Registration();
  });
  later = ctx.onEnd([&] { ++laterCalls; });
  ctx.cancel();
  EXPECT_TRUE(ctx.ended());
  EXPECT_EQ(laterCalls, 0);
}

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  bg.cancel();
  EXPECT_FALSE(bg.ended());
  EXPECT_FALSE(bg.err());
}

TEST(Context, DeadlineEndsContextAndCancelsRunningOperation) {
  Runtime rt(2);
  auto parent = Context::withCancel(Context::background());
  auto ctx = Context::withTimeout(parent, rt.executor(), 30ms);
  auto err =
      runOn(rt.executor(), ctx.run([]() -> asio::awaitable<void> { co_await sleepFor(10s); }()));
  EXPECT_TRUE(err.is(deadlineExceededError())) << err.text();
  EXPECT_EQ(err.text(), "context deadline exceeded");
  EXPECT_FALSE(parent.ended());

  // A later deadline does not extend an earlier inherited one.
  auto tight = Context::withTimeout(Context::background(), rt.executor(), 20ms);
  auto loose = Context::withTimeout(tight, rt.executor(), 1h);
  EXPECT_EQ(loose.deadline(), tight.deadline());
  loose.done().blockingWaitFor(5s);
  EXPECT_TRUE(loose.err().is(deadlineExceededError()));
}

TEST(Context, RunGivesOperationResultWhenItFinishesFirst) {
  Runtime rt(2);
  auto ctx = Context::withCancel(Context::background());
  auto r = runOn(rt.executor(), ctx.run([]() -> asio::awaitable<int> { co_return 42; }()));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  ctx.cancel();
  auto r2 = runOn(rt.executor(), ctx.run(sleepFor(10s)));
  EXPECT_TRUE(r2.error().is(canceledError()));
}

TEST(Queue, HandsOutInOrderAndEndsAfterClose) {
  Runtime rt(2);
  Queue<int> q;
  EXPECT_TRUE(q.push(1));
  EXPECT_TRUE(q.push(2));
  EXPECT_TRUE(q.pushLast(3));
  EXPECT_FALSE(q.push(4)) << "pushLast closed the queue";
  auto drained = runOn(rt.executor(), [&]() -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto v = co_await q.next();
      if (!v) co_return got;
      got.push_back(*v);
    }
  }());
  EXPECT_EQ(drained, (std::vector<int>{1, 2, 3}));
}

TEST(Queue, NextWaitsForPushFromAnotherThread) {
  Runtime rt(2);
  Queue<std::string> q;
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.push("late");
    q.close();
    q.close();
  });
  auto first = runOn(rt.executor(), q.next());
  auto second = runOn(rt.executor(), q.next());
  producer.join();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "late");
  EXPECT_FALSE(second);
}

TEST(Queue, ManyProducersLoseNothing) {
  Runtime rt(4);
  Queue<int> q;
  constexpr int kPerThread = 2000, kThreads = 4;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) q.push(t * kPerThread + i);
    });
  }
  auto sum = std::async(std::launch::async, [&] {
    return runOn(rt.executor(), [&]() -> asio::awaitable<long> {
      long s = 0;
      for (int n = 0; n < kPerThread * kThreads; ++n) s += *co_await q.next();
      co_return s;
    }());
  });
  for (auto& p : producers) p.join();
  const long n = kPerThread * kThreads;
  EXPECT_EQ(sum.get(), n * (n - 1) / 2);
}

}  // namespace
}  // namespace base
