// Windows that follow the path (port/window.h): two stacks joined by an
// in-memory path of 20 ms each way (netstack/testing/link.h); a flow that the first
// windows hold back grows them, one that its reader holds back does not,
// and what they grow comes back when the connection closes.
#include "window.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <optional>

#include "base/asio.h"
#include "base/testing/async.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwipopts.h"
#include "netstack/core.h"
#include "netstack/limits.h"
#include "netstack/stack.h"
#include "netstack/testing/link.h"
#include "netstack/testing/streams.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

struct Windows {
  std::uint32_t receive = 0;                    // the receiver's window at most
  std::uint32_t offered = 0;                    // the largest window the sender was offered
  std::size_t send = 0;                         // the sender's send buffer
  std::size_t receiveGrown = 0, sendGrown = 0;  // of all connections
};

class LongPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netstacktest::kFlowsKeepRealTime) GTEST_SKIP() << "the flow would not keep real time";
    netstacktest::LinkShape shape;
    shape.delay = 20ms;
    net_.emplace(io_, shape);
  }

  void TearDown() override {
    if (net_) net_->close(io_);
  }

  void run(asio::awaitable<void> body) { basetest::runHere(io_, std::move(body), 60s); }

  // The windows of the connection from the sender's port `from` to the
  // receiver's port `to`.
  static asio::awaitable<Windows> windows(std::uint16_t from, std::uint16_t to) {
    auto reading = detail::Core::get().call([from, to] {
      Windows w{0, 0, 0, detail::window::receiveGrown(), detail::window::sendGrown()};
      for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
        if (pcb->local_port == to) w.receive = detail::window::receiveCap(pcb);
        if (pcb->local_port == from) {
          w.send = detail::window::sendCap(pcb, 0);
          w.offered = pcb->snd_wnd_max;
        }
      }
      return w;
    });
    co_return co_await std::move(reading);
  }

  asio::io_context io_;
  std::optional<netstacktest::LinkedStacks> net_;
};

TEST_F(LongPath, AFlowTheWindowsHoldBackGrowsThemAndGivesThemBack) {
  run([&]() -> asio::awaitable<void> {
    auto listener = co_await net_->b.listen(0);
    auto dialing = net_->a.dial(base::Context::background(), listener->localEndpoint());
    auto conn = co_await std::move(dialing);
    auto accepted = co_await listener->accept();
    EXPECT_TRUE(conn.ok() && accepted.ok());
    if (!conn.ok() || !accepted.ok()) co_return;
    const auto from = conn->localEndpoint().port, to = listener->localEndpoint().port;
    const auto start = co_await windows(from, to);
    EXPECT_EQ(start.receive, std::uint32_t(BRISEL_TCP_INITIAL_WND));

    // In memory the stacks carry well over the 600 Mbit/s that the first
    // window allows at 40 ms.
    constexpr std::size_t kSize = 256 << 20;
    std::vector<std::uint8_t> sent(kSize, 0x5a), got(kSize);
    auto both = netstacktest::writeAll(*conn, sent) && netstacktest::readAll(*accepted, got);
    auto [wrote, read] = co_await std::move(both);
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(read);
    const auto grown = co_await windows(from, to);
    EXPECT_GT(grown.receive, start.receive);
    EXPECT_LE(grown.receive, std::uint32_t(TCP_WND));
    // The reader keeps up, so the peer is offered (nearly) all of it.
    EXPECT_GE(grown.offered, grown.receive / 4 * 3)
        << "the window grew, but not what the peer heard";
    EXPECT_GT(grown.send, kBaseSendBuffer);
    EXPECT_LE(grown.send, std::size_t(TCP_SND_BUF));
    EXPECT_EQ(grown.receiveGrown - start.receiveGrown, grown.receive - start.receive);

    conn->close();
    accepted->close();
    asio::steady_timer settle(co_await asio::this_coro::executor, 100ms);
    co_await settle.async_wait(asio::use_awaitable);
    const auto closed = co_await windows(from, to);
    EXPECT_EQ(closed.receiveGrown, start.receiveGrown);
    EXPECT_EQ(closed.sendGrown, start.sendGrown);
  }());
}

}  // namespace
}  // namespace netstack
