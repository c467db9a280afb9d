// The stack's bounds on TCP (netstack/limits.h) against a peer that writes
// its own segments into the stack's tunnel device and reads the answers:
// out-of-order floods over many connections, datagrams longer than the
// packets they carry, SYNs past the caps, connections ending in TIME_WAIT.
// What the stack holds is read from its own counts: the bytes of inbound
// packets not yet freed, and lwIP's pool of pcbs.
#include "netstack/limits.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <map>
#include <optional>
#include <vector>

#include "base/asio.h"
#include "base/testing/async.h"
#include "inbound.h"
#include "lwip/memp.h"
#include "lwip/stats.h"
#include "lwipopts.h"
#include "netstack/core.h"
#include "netstack/stack.h"
#include "netstack/testing/raw_tcp.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address_v4;
using netstacktest::kAck;
using netstacktest::kFin;
using netstacktest::kRst;
using netstacktest::kSyn;
using netstacktest::Segment;

constexpr std::uint16_t kPort = 80;
constexpr std::size_t kSegment = 1300;
// Packets written between two waits for lwIP to take them: well within the
// stack's inbound queue.
constexpr int kBatch = 1024;

// One connection of the peer, and the next sequence number it sends.
struct Conn {
  netstacktest::Flow flow;
  std::uint32_t next = 1000;
};

// What the stack answered on one connection, by kind.
struct Answers {
  std::optional<Segment> synAck, rst, fin;
};

class RawPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Stack::create(make_address_v4("10.0.0.2"));
    ASSERT_TRUE(s.ok()) << s.error().text();
    stack_.emplace(std::move(*s));
    tun_ = stack_->tun();
    asio::co_spawn(io_, readAnswers(), asio::detached);
    run([&]() -> asio::awaitable<void> {
      auto l = co_await stack_->listen(kPort);
      EXPECT_TRUE(l.ok());
      if (l) listener_.emplace(std::move(*l));
    }());
  }

  void TearDown() override {
    stack_->close();
    io_.run_for(1s);
  }

  void run(asio::awaitable<void> body) { basetest::runHere(io_, std::move(body), 120s); }

  asio::awaitable<void> send(Segment s, std::size_t trailing = 0) {
    auto packet = netstacktest::tcpPacket(s, trailing);
    auto writing = tun_->write(packet);
    EXPECT_FALSE(co_await std::move(writing));
    if (++unsettled_ >= kBatch) co_await settle();
  }

  // Until lwIP has taken every packet written so far.
  asio::awaitable<void> settle() {
    unsettled_ = 0;
    auto barrier = detail::Core::get().call([] { return 0; });
    co_await std::move(barrier);
  }

  // Polls until `pred` holds, at most about a second; its last answer.
  // `pred` captures by reference only: a closure the awaiting call may build.
  template <class Pred>
  asio::awaitable<bool> until(Pred pred) {
    asio::steady_timer timer(io_);
    for (int i = 0; i < 1000 && !pred(); ++i) {
      timer.expires_after(1ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    co_return pred();
  }

  Answers& answers(const Conn& c) { return answers_[{c.flow.src.to_uint(), c.flow.sport}]; }

  // A SYN; true when the stack answers with its SYN-ACK (then `c` knows the
  // stack's sequence number), false for a reset or no answer.
  asio::awaitable<bool> knock(Conn& c) {
    answers(c) = {};
    co_await send(c.flow.segment(kSyn, c.next++));
    co_await settle();
    co_await until([&] { return answers(c).synAck || answers(c).rst; });
    if (!answers(c).synAck) co_return false;
    c.flow.theirs = answers(c).synAck->seq + 1;
    co_return true;
  }

  // A whole handshake; false when the SYN is not answered with a SYN-ACK.
  asio::awaitable<bool> open(Conn& c) {
    const bool answered = co_await knock(c);
    if (!answered) co_return false;
    co_await send(c.flow.segment(kAck, c.next));
    co_return true;
  }

  asio::awaitable<void> reset(Conn& c) { co_await send(c.flow.segment(kRst, c.next)); }

  // `count` connections from `from`, ports from `firstPort` on.
  std::vector<Conn> conns(const char* from, std::uint16_t firstPort, int count) {
    std::vector<Conn> list(count);
    for (int i = 0; i < count; ++i) {
      list[i].flow.src = make_address_v4(from);
      list[i].flow.dst = stack_->address();
      list[i].flow.sport = std::uint16_t(firstPort + i);
      list[i].flow.dport = kPort;
    }
    return list;
  }

  // Segments of data covering the window beyond a hole at its first byte.
  asio::awaitable<void> fillBeyondAHole(Conn& c) {
    for (std::uint32_t at = 1; at + kSegment <= TCP_WND; at += kSegment) {
      co_await send(c.flow.segment(kAck, c.next + at, kSegment));
    }
  }

  static asio::awaitable<std::size_t> pcbsInUse() {
    auto reading = detail::Core::get().call([] { return lwip_stats.memp[MEMP_TCP_PCB]->used; });
    co_return co_await std::move(reading);
  }

  std::optional<Stack> stack_;
  std::shared_ptr<wg::Tun> tun_;
  asio::io_context io_;
  std::optional<TcpListener> listener_;

 private:
  asio::awaitable<void> readAnswers() {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto reading = tun_->read(buf);
      auto n = co_await std::move(reading);
      if (!n) co_return;
      auto s = netstacktest::tcpSegment(std::span(buf).first(*n));
      if (!s) continue;
      Answers& a = answers_[{s->dst.to_uint(), s->dport}];
      if (s->flags & kRst) {
        a.rst = *s;
      } else if (s->flags & kSyn) {
        a.synAck = *s;
      } else if (s->flags & kFin) {
        a.fin = *s;
      }
    }
  }

  int unsettled_ = 0;
  std::map<std::pair<std::uint32_t, std::uint16_t>, Answers> answers_;
};

// Each connection may hold a window of out-of-order data, but not all of
// them at once: together they stay within the bound, the queues dropped
// being the largest, and the stack goes on accepting connections.
TEST_F(RawPeer, OutOfOrderDataOfManyConnectionsStaysWithinTheTotal) {
  // More windows than the bound holds.
  constexpr int kConns = int(kMaxOoseqBytes / TCP_WND) + 2;
  run([&]() -> asio::awaitable<void> {
    auto flood = conns("10.0.0.9", 1000, kConns);
    for (auto& c : flood) {
      const bool opened = co_await open(c);
      EXPECT_TRUE(opened);
    }
    co_await settle();
    const std::size_t before = detail::inboundHeld();
    for (auto& c : flood) co_await fillBeyondAHole(c);
    co_await settle();
    const std::size_t held = detail::inboundHeld() - before;
    EXPECT_LE(held, kMaxOoseqBytes);
    EXPECT_GT(held, kMaxOoseqBytes / 2) << "the queues were not filled";

    auto late = conns("10.0.0.10", 1000, 1);
    const bool opened = co_await open(late[0]);
    EXPECT_TRUE(opened);
  }());
}

// A datagram may carry bytes beyond the length its IPv4 header gives; only
// the packet is kept. Were the whole datagram kept with each tiny segment,
// one connection's queue would hold several windows' worth.
TEST_F(RawPeer, ADatagramLongerThanItsPacketHoldsOnlyThePacket) {
  run([&]() -> asio::awaitable<void> {
    auto c = conns("10.0.0.9", 1000, 1)[0];
    const bool opened = co_await open(c);
    EXPECT_TRUE(opened);
    co_await settle();
    const std::size_t before = detail::inboundHeld();
    // One byte at every other sequence number: more segments than the
    // queue keeps, each in a datagram of a full segment's size.
    for (std::uint32_t i = 1; i <= 8000; ++i) {
      co_await send(c.flow.segment(kAck, c.next + 2 * i, 1), kSegment);
    }
    co_await settle();
    const std::size_t held = detail::inboundHeld() - before;
    EXPECT_LE(held, std::size_t(TCP_WND));
    EXPECT_GT(held, std::size_t(4000 * 41)) << "the tiny segments were not queued";
  }());
}

// A peer's connections count from their SYN on; the next one is reset,
// while another peer still connects, and one of the first ending makes room.
TEST_F(RawPeer, ThePeersConnectionPastTheCapIsReset) {
  struct Case {
    const char* name;
    const char* peer;
    const char* other;
    bool handshake;  // complete each handshake, or leave it half open
  };
  const Case cases[] = {
      {"half-open", "10.0.0.9", "10.0.0.10", false},
      {"established", "10.0.0.11", "10.0.0.12", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    run([&]() -> asio::awaitable<void> {
      auto mine = conns(k.peer, 1000, kMaxConnectionsPerPeer + 1);
      for (int i = 0; i < kMaxConnectionsPerPeer; ++i) {
        bool answered = false;
        if (k.handshake) {
          answered = co_await open(mine[i]);
        } else {
          answered = co_await knock(mine[i]);
        }
        EXPECT_TRUE(answered) << "connection " << i;
        if (!answered) co_return;
      }
      Conn& past = mine.back();
      const bool over = co_await knock(past);
      EXPECT_FALSE(over);
      EXPECT_TRUE(answers(past).rst);
      if (answers(past).rst) EXPECT_EQ(answers(past).rst->ack, past.next) << "it answers the SYN";

      auto others = conns(k.other, 1000, 1);
      const bool another = co_await open(others[0]);
      EXPECT_TRUE(another);

      co_await reset(mine[0]);
      const bool room = co_await knock(past);
      EXPECT_TRUE(room);
      for (auto& c : mine) co_await reset(c);
      co_await reset(others[0]);
      co_await settle();
    }());
  }
}

// Connections the caps let in wait until they are accepted, however many
// come before the accepting side takes the first: none is reset for it.
TEST_F(RawPeer, ConnectionsWaitToBeAcceptedWithoutALimitOfTheirOwn) {
  run([&]() -> asio::awaitable<void> {
    auto burst = conns("10.0.0.9", 1000, kMaxConnectionsPerPeer);
    for (auto& c : burst) {
      const bool opened = co_await open(c);
      EXPECT_TRUE(opened);
    }
    // The stack answers in order: once a later SYN's answer is here, so is
    // any reset of the burst.
    auto later = conns("10.0.0.10", 1000, 1);
    const bool answered = co_await knock(later[0]);
    EXPECT_TRUE(answered);
    for (auto& c : burst) EXPECT_FALSE(answers(c).rst) << "port " << c.flow.sport;
    for (auto& c : burst) {
      auto accepting = listener_->accept();
      auto s = co_await std::move(accepting);
      EXPECT_TRUE(s.ok());
      if (s) EXPECT_EQ(s->remoteEndpoint(), (Endpoint{c.flow.src, c.flow.sport}));
    }
  }());
}

// The stack's connections of every peer and its own together: a SYN past
// them is reset, and a dial fails with an error that says why.
TEST_F(RawPeer, TheStacksConnectionsPastTheCapAreRefused) {
  run([&]() -> asio::awaitable<void> {
    const char* peers[] = {"10.0.0.9", "10.0.0.10", "10.0.0.11", "10.0.0.12"};
    static_assert(std::size(peers) * kMaxConnectionsPerPeer == kMaxConnections);
    std::vector<Conn> all;
    for (const char* peer : peers) {
      for (auto& c : conns(peer, 1000, kMaxConnectionsPerPeer)) {
        const bool opened = co_await open(c);
        EXPECT_TRUE(opened);
        all.push_back(c);
      }
    }
    auto past = conns("10.0.0.13", 1000, 1)[0];
    const bool over = co_await knock(past);
    EXPECT_FALSE(over);
    EXPECT_TRUE(answers(past).rst);

    auto ctx = base::Context::withTimeout(base::Context::background(), io_.get_executor(), 1s);
    auto dial = co_await stack_->dial(ctx, {make_address_v4("10.0.0.13"), 5000});
    ctx.cancel();
    EXPECT_FALSE(dial.ok());
    if (!dial.ok()) {
      EXPECT_NE(dial.error().text().find(std::to_string(kMaxConnections) + " connections"),
                std::string::npos)
          << dial.error().text();
    }

    co_await reset(all.front());
    const bool room = co_await knock(past);
    EXPECT_TRUE(room);
  }());
}

// Connections the stack closes first wait in TIME_WAIT, which no cap counts;
// lwIP's pool of pcbs bounds them, ending the oldest to make room.
TEST_F(RawPeer, ConnectionsInTimeWaitStayWithinThePool) {
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto accepting = listener_->accept();
          auto s = co_await std::move(accepting);
          if (!s) co_return;
          s->close();
        }
      },
      asio::detached);
  constexpr int kRound = 32;
  constexpr int kRounds = MEMP_NUM_TCP_PCB / kRound + 8;
  run([&]() -> asio::awaitable<void> {
    for (int round = 0; round < kRounds; ++round) {
      auto list = conns("10.0.0.9", std::uint16_t(1000 + round * kRound), kRound);
      for (auto& c : list) {
        const bool opened = co_await open(c);
        EXPECT_TRUE(opened);
      }
      co_await settle();
      // Each accepted connection is closed at once; the peer acknowledges
      // the stack's FIN with its own.
      const bool closed = co_await until([&] {
        for (auto& c : list) {
          if (!answers(c).fin) return false;
        }
        return true;
      });
      EXPECT_TRUE(closed);
      for (auto& c : list) {
        if (!answers(c).fin) continue;
        c.flow.theirs = answers(c).fin->seq + 1;
        co_await send(c.flow.segment(kFin | kAck, c.next));
      }
      co_await settle();
    }
    const std::size_t pcbs = co_await pcbsInUse();
    EXPECT_LE(pcbs, std::size_t(MEMP_NUM_TCP_PCB));
    auto late = conns("10.0.0.10", 1000, 1);
    const bool opened = co_await open(late[0]);
    EXPECT_TRUE(opened);
  }());
}

}  // namespace
}  // namespace netstack
