// Loss repair by time (RACK) and by the tail-loss probe, on two stacks
// joined by an in-memory path of 20 ms each way and 1 Gbit/s
// (netstack/testing/link.h) that drops chosen first transmissions, or
// retransmissions, of the sender's data segments. How each loss was repaired is read from the
// stack's own counts: a repair that had to wait for the retransmission timeout shows as one.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>

#include "base/asio.h"
#include "base/testing/async.h"
#include "flight.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "netstack/congestion.h"
#include "netstack/core.h"
#include "netstack/port/congestion.h"
#include "netstack/stack.h"
#include "netstack/testing/link.h"
#include "netstack/testing/raw_tcp.h"
#include "netstack/testing/streams.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// One data segment as the path sees it: where its data ends, counted from
// the stream's first byte, and how often those bytes were sent before.
struct DataSegment {
  std::uint64_t end = 0;
  std::size_t bytes = 0;
  int transmission = 0;  // 0 for the first
};

class LossyPath : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!netstacktest::kFlowsKeepRealTime) GTEST_SKIP() << "the flow would not keep real time";
    netstacktest::LinkShape shape;
    shape.delay = 20ms;
    // A bottleneck below what the stacks carry in memory, with a queue
    // that Startup cannot overflow: the only losses are the test's.
    shape.rate = 1e9;
    shape.queueBytes = 16 << 20;
    net_.emplace(io_, shape);
    net_->path.ab.dropIf = [this](std::span<const std::uint8_t> packet) {
      return fromSender(packet);
    };
  }

  void TearDown() override {
    if (net_) net_->close(io_);
  }

  // What the sender's congestion control held at one moment.
  struct Window {
    std::uint32_t cwnd = 0;
    bool recovering = false;
    bool pastStartup = false;  // the model past Startup and Drain, or CUBIC
  };

  // Sends `size` patterned bytes from a to b; true when b read exactly
  // them. Every 2 ms meanwhile the sender's window is read into `windows`.
  bool transfer(std::size_t size, std::vector<Window>* windows = nullptr) {
    bool same = false;
    basetest::runHere(
        io_,
        [&]() -> asio::awaitable<void> {
          auto listener = co_await net_->b.listen(0);
          EXPECT_TRUE(listener.ok());
          if (!listener.ok()) co_return;
          auto dialing = net_->a.dial(base::Context::background(), listener->localEndpoint());
          auto conn = co_await std::move(dialing);
          auto accepted = co_await listener->accept();
          EXPECT_TRUE(conn.ok() && accepted.ok());
          if (!conn.ok() || !accepted.ok()) co_return;
          std::vector<std::uint8_t> sent = netstacktest::patterned(size), got(size);
          bool done = false;
          auto moving = [&]() -> asio::awaitable<void> {
            auto both =
                netstacktest::writeAll(*conn, sent) && netstacktest::readAll(*accepted, got);
            auto [wrote, read] = co_await std::move(both);
            same = !wrote && !read && got == sent;
            done = true;
          };
          if (windows) {
            auto watched = moving() && watch(conn->localEndpoint().port, done, *windows);
            co_await std::move(watched);
          } else {
            co_await moving();
          }
        }(),
        30s);
    return same;
  }

  static asio::awaitable<void> watch(std::uint16_t port, bool& done, std::vector<Window>& windows) {
    asio::steady_timer tick(co_await asio::this_coro::executor);
    while (!done) {
      auto reading = detail::Core::get().call([port] {
        for (struct tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
          if (pcb->local_port == port) {
            const auto state = detail::congestion::modelState(pcb);
            return std::optional<Window>(
                {pcb->cwnd, (pcb->flags & TF_INFR) != 0,
                 state != detail::Bbr::State::startup && state != detail::Bbr::State::drain});
          }
        }
        return std::optional<Window>();
      });
      auto w = co_await std::move(reading);
      if (w) windows.push_back(*w);
      tick.expires_after(2ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
  }

  // On the fixture's io_context: the core thread lets go of the caller's
  // executor only after it has resumed the caller, so a context made here
  // for the one call was at times destroyed under it.
  detail::RecoveryCounts counts() {
    std::optional<detail::RecoveryCounts> got;
    basetest::runHere(
        io_,
        [&]() -> asio::awaitable<void> {
          auto reading = detail::Core::get().call([] { return detail::recoveryCounts(); });
          got = co_await std::move(reading);
        }(),
        5s);
    return *got;
  }

  const netstacktest::Path& path() const { return net_->path; }

  // Which data segments of the sender the path drops.
  std::function<bool(const DataSegment&)> drop_;
  std::size_t dropped_ = 0;

 private:
  bool fromSender(std::span<const std::uint8_t> packet) {
    auto s = netstacktest::tcpSegment(packet);
    if (!s || s->payload == 0) return false;
    if (!first_) first_ = s->seq;
    const std::uint64_t end = std::uint32_t(s->seq - *first_) + s->payload;
    int& sent = transmissions_[end];
    const DataSegment seg{end, s->payload, sent++};
    if (!drop_ || !drop_(seg)) return false;
    ++dropped_;
    return true;
  }

  asio::io_context io_;
  std::optional<netstacktest::LinkedStacks> net_;
  std::optional<std::uint32_t> first_;
  std::map<std::uint64_t, int> transmissions_;
};

// The last segments of a transfer are lost: no later segment brings
// duplicate ACKs, so without the probe only the retransmission timeout
// would resend them.
TEST_F(LossyPath, ALostTailIsRepairedByTheProbe) {
  constexpr std::size_t kSize = 256 << 10;
  drop_ = [](const DataSegment& s) { return s.transmission == 0 && s.end + 3000 > kSize; };
  const auto before = counts();
  ASSERT_TRUE(transfer(kSize));
  const auto after = counts();
  EXPECT_GE(dropped_, 2u);
  EXPECT_GE(after.probes - before.probes, 1u);
  EXPECT_EQ(after.timeouts - before.timeouts, 0u) << "the tail waited for the timeout";
}

// A hole's retransmission is lost as well. DupThresh marks a segment lost
// only once; what is sent after the retransmission and delivered shows by
// time that it was lost again. Meanwhile (from the first retransmission to
// the second) the ACKs bring SACK blocks but no new cumulative ACK, and the
// sender goes on sending new data: more than the quarter mebibyte it queues
// ahead of what it sends.
TEST_F(LossyPath, ALostRetransmissionIsFoundByTime) {
  constexpr std::size_t kSize = 4 << 20;
  constexpr std::uint64_t kHole = 1 << 20;
  std::optional<std::uint64_t> hole;
  bool open = false;
  std::size_t sentWhileOpen = 0;
  drop_ = [&](const DataSegment& s) {
    if (!hole && s.end > kHole) hole = s.end;
    if (!hole) return false;
    if (s.end == *hole) {
      // From its first retransmission on, the sender knows of the hole.
      open = s.transmission == 1;
      return s.transmission <= 1;
    }
    if (open && s.transmission == 0) sentWhileOpen += s.bytes;
    return false;
  };
  const auto before = counts();
  ASSERT_TRUE(transfer(kSize));
  const auto after = counts();
  EXPECT_EQ(dropped_, 2u);
  EXPECT_GE(after.lostByTime - before.lostByTime, 1u);
  EXPECT_EQ(after.timeouts - before.timeouts, 0u)
      << "the lost retransmission waited for the timeout";
  EXPECT_GT(sentWhileOpen, std::size_t(1) << 20) << "the writer stopped while the hole was open";
}

// One random loss in a window of hundreds of segments: resent once, by
// fast retransmit or RACK within the round trip that shows it, and the
// window the sender keeps afterwards (its rate times the round trip) is at
// least three quarters of the one before. A loss-based controller keeps 70 %
// (CUBIC) or half (Reno). The loss comes once the model is past Startup,
// whose window is larger by its gain (2.89 against 2): on a busy machine
// Startup lasted until the loss, and the test saw that gain go.
TEST_F(LossyPath, ARandomLossCostsOneRetransmissionAndNotTheRate) {
  setCongestionControl(CongestionControl::model);
  constexpr std::size_t kSize = 160 << 20;
  constexpr std::uint64_t kLossAt = 16 << 20;
  std::optional<std::uint64_t> hole;
  std::vector<Window> windows;
  drop_ = [&](const DataSegment& s) {
    const bool pastStartup = !windows.empty() && windows.back().pastStartup;
    if (!hole && s.end > kLossAt && pastStartup) hole = s.end;
    return hole && s.end == *hole && s.transmission == 0;
  };
  const auto before = counts();
  ASSERT_TRUE(transfer(kSize, &windows));
  const auto after = counts();
  EXPECT_EQ(dropped_, 1u);
  EXPECT_EQ(after.timeouts - before.timeouts, 0u);
  EXPECT_EQ(path().ab.counts().retransmitted, 1u);

  const auto recovery =
      std::find_if(windows.begin(), windows.end(), [](const Window& w) { return w.recovering; });
  ASSERT_NE(recovery, windows.begin()) << "no sample before the loss";
  ASSERT_NE(recovery, windows.end()) << "no sample in the recovery";
  const auto resumed =
      std::find_if(recovery, windows.end(), [](const Window& w) { return !w.recovering; });
  ASSERT_NE(resumed, windows.end()) << "no sample after the recovery";
  const std::uint32_t cwndBefore = (recovery - 1)->cwnd;
  const auto least = std::min_element(
      resumed, windows.end(), [](const Window& a, const Window& b) { return a.cwnd < b.cwnd; });
  EXPECT_GE(double(least->cwnd), 0.75 * cwndBefore)
      << "from " << cwndBefore << " to " << least->cwnd;
}

}  // namespace
}  // namespace netstack
