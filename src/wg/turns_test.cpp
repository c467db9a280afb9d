#include "wg/turns.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <vector>

namespace wg {
namespace {

namespace asio = boost::asio;

// Tasks wait for their tickets' turns in `waitOrder` and record their ticket
// when they get it; the tickets of `early` are finished without waiting,
// before the waits start or after. The turns must come in ticket order,
// whatever order the waits began in, and no finished ticket may hold up
// the ones after it.
struct TurnsCase {
  const char* name;
  std::vector<std::uint64_t> waitOrder;
  std::vector<std::uint64_t> early;
  bool earlyFirst;
  std::vector<std::uint64_t> served;
};

void PrintTo(const TurnsCase& c, std::ostream* os) { *os << c.name; }

class TurnsOrder : public ::testing::TestWithParam<TurnsCase> {};

TEST_P(TurnsOrder, ServesTicketsInOrder) {
  const TurnsCase& c = GetParam();
  asio::io_context io;
  Turns turns(io.get_executor());
  const std::size_t total = c.waitOrder.size() + c.early.size();
  for (std::size_t i = 0; i < total; ++i) EXPECT_EQ(turns.take(), i);
  std::vector<std::uint64_t> served;
  auto finishEarly = [&] {
    for (std::uint64_t t : c.early) turns.finish(t);
  };
  if (c.earlyFirst) finishEarly();
  for (std::uint64_t t : c.waitOrder) {
    asio::co_spawn(
        io,
        [&turns, &served, t]() -> asio::awaitable<void> {
          auto turn = turns.wait(t);
          co_await std::move(turn);
          served.push_back(t);
          // Let the other waiters run before passing the turn on.
          auto pass = asio::post(asio::use_awaitable);
          co_await std::move(pass);
          turns.finish(t);
        },
        asio::detached);
  }
  io.poll();
  if (!c.earlyFirst) finishEarly();
  io.run();
  EXPECT_EQ(served, c.served);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnsOrder,
    ::testing::Values(TurnsCase{"InOrder", {0, 1, 2}, {}, true, {0, 1, 2}},
                      TurnsCase{"WaitsBeganBackwards", {3, 2, 1, 0}, {}, true, {0, 1, 2, 3}},
                      TurnsCase{"EarlyFinishesPassAtOnce", {3, 1}, {0, 2}, true, {1, 3}},
                      TurnsCase{"AnEarlyFinishLaterWakesTheNext", {2, 1}, {0}, false, {1, 2}},
                      TurnsCase{"FinishedAfterTheLastWaiter", {0, 1}, {2, 3}, false, {0, 1}},
                      TurnsCase{"GapsOfSeveral", {4, 0}, {3, 1, 2}, false, {0, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// A task that leaves without finishing (a lane whose read failed) passes its
// turn on as it goes, so the tickets after it are served.
TEST(Turns, HeldTicketPassesWhenItsHolderLeaves) {
  asio::io_context io;
  Turns turns(io.get_executor());
  std::vector<std::uint64_t> served;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&turns, &served]() -> asio::awaitable<void> {
          Turns::Held held(turns, turns.take());
          auto turn = held.wait();
          co_await std::move(turn);
          served.push_back(held.ticket());
          if (held.ticket() == 0) co_return;  // leaves holding the turn
          held.finish();
        },
        asio::detached);
  }
  io.run();
  EXPECT_EQ(served, (std::vector<std::uint64_t>{0, 1, 2}));
  // Every ticket was finished exactly once: the next one has its turn now.
  Turns::Held next(turns, turns.take());
  bool got = false;
  asio::co_spawn(
      io,
      [&next, &got]() -> asio::awaitable<void> {
        auto turn = next.wait();
        co_await std::move(turn);
        got = true;
      },
      asio::detached);
  io.restart();
  io.run();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace wg
