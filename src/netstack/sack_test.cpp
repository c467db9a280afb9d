// Loss recovery with selective acknowledgements, on two stacks joined by an
// in-memory path with a fixed delay each way. The path reads the TCP headers
// it carries: it drops chosen first transmissions of data segments, counts
// retransmissions, notes which cumulative ACK the sender had seen when it
// sent each one, and can rewrite the SACK blocks of the receiver's ACKs.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <set>

#include "base/asio.h"
#include "base/testing/async.h"
#include "netstack/stack.h"
#include "netstack/testing/streams.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using boost::asio::ip::make_address_v4;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

void putBe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (24 - 8 * i));
}

// The TCP header of an IPv4 packet, as far as these tests need it.
struct Segment {
  std::uint32_t seq = 0, ack = 0;
  std::size_t payload = 0;
  std::uint8_t* options = nullptr;  // into the packet
  std::size_t optionsLen = 0;
};

std::optional<Segment> tcpOf(std::span<std::uint8_t> p) {
  if (p.size() < 20 || p[9] != 6) return std::nullopt;
  const std::size_t ihl = (p[0] & 0xf) * 4u, total = std::size_t(p[2]) << 8 | p[3];
  if (p.size() < ihl + 20 || total > p.size()) return std::nullopt;
  std::uint8_t* t = p.data() + ihl;
  const std::size_t doff = (t[12] >> 4) * 4u;
  if (doff < 20 || ihl + doff > total) return std::nullopt;
  return Segment{be32(t + 4), be32(t + 8), total - ihl - doff, t + 20, doff - 20};
}

// Calls `each` with the 8 bytes of every block of a SACK option.
void forEachSackBlock(const Segment& s, const std::function<void(std::uint8_t*)>& each) {
  for (std::size_t i = 0; i < s.optionsLen;) {
    const std::uint8_t kind = s.options[i];
    if (kind == 0) return;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= s.optionsLen || s.options[i + 1] < 2) return;
    const std::size_t len = s.options[i + 1];
    if (kind == 5) {
      for (std::size_t b = i + 2; b + 8 <= i + len && b + 8 <= s.optionsLen; b += 8) {
        each(s.options + b);
      }
    }
    i += len;
  }
}

class SackPath : public ::testing::Test {
 protected:
  // Every data segment's first transmission is numbered from 0 in the order
  // sent; the ones in `drop_` are lost.
  std::set<std::size_t> drop_;
  // Applied to every SACK block the receiver sends.
  std::function<void(std::uint8_t* block, std::uint32_t ack)> rewrite_;

  std::size_t dropped_ = 0, retransmitted_ = 0, sackBlocks_ = 0;
  // The cumulative ACKs the sender had last received when it retransmitted.
  std::set<std::uint32_t> ackLevels_;

  void SetUp() override { open(); }
  void TearDown() override { close(); }

  // New stacks and counters, as for a new test.
  void reopen() {
    close();
    open();
    dropped_ = retransmitted_ = sackBlocks_ = firstTransmissions_ = 0;
    sentAny_ = false;
    ackLevels_.clear();
  }

  // Sends `size` patterned bytes from a to b over the path; true when b read
  // exactly them.
  bool transfer(std::size_t size) {
    asio::co_spawn(io_, carry(a_->tun(), b_->tun(), true), asio::detached);
    asio::co_spawn(io_, carry(b_->tun(), a_->tun(), false), asio::detached);
    bool same = false;
    basetest::runHere(
        io_,
        [&]() -> asio::awaitable<void> {
          auto listener = co_await b_->listen(0);
          EXPECT_TRUE(listener.ok());
          if (!listener.ok()) co_return;
          auto dialing = a_->dial(base::Context::background(), listener->localEndpoint());
          auto conn = co_await std::move(dialing);
          auto accepted = co_await listener->accept();
          EXPECT_TRUE(conn.ok() && accepted.ok());
          if (!conn.ok() || !accepted.ok()) co_return;
          std::vector<std::uint8_t> sent = netstacktest::patterned(size), got(size);
          auto both = netstacktest::writeAll(*conn, sent) && netstacktest::readAll(*accepted, got);
          auto [wrote, read] = co_await std::move(both);
          same = !wrote && !read && got == sent;
        }(),
        20s);
    return same;
  }

 private:
  static constexpr auto kDelay = 20ms;

  struct Due {
    std::chrono::steady_clock::time_point at;
    std::vector<std::uint8_t> bytes;  // empty: the end of the direction
  };

  void open() {
    auto a = Stack::create(make_address_v4("10.0.0.1"));
    auto b = Stack::create(make_address_v4("10.0.0.2"));
    ASSERT_TRUE(a.ok() && b.ok());
    a_.emplace(std::move(*a));
    b_.emplace(std::move(*b));
  }

  // The paths end when the stacks' reads end.
  void close() {
    if (a_) a_->close();
    if (b_) b_->close();
    io_.run_for(5s);
    a_.reset();
    b_.reset();
  }

  // One direction: each packet is written `kDelay` after it was read, in order.
  struct Line {
    explicit Line(asio::any_io_executor ex) : wake(ex) {}
    std::deque<Due> queue;
    asio::steady_timer wake;
  };

  asio::awaitable<void> carry(std::shared_ptr<wg::Tun> from, std::shared_ptr<wg::Tun> to,
                              bool sender) {
    auto line = std::make_shared<Line>(co_await asio::this_coro::executor);
    asio::co_spawn(line->wake.get_executor(), deliver(line, to), asio::detached);
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto n = co_await from->read(buf);
      if (!n) break;
      std::vector<std::uint8_t> bytes(buf.begin(), buf.begin() + std::ptrdiff_t(*n));
      if (auto s = tcpOf(bytes)) {
        if (sender ? !fromSender(*s) : !fromReceiver(*s)) continue;
      }
      line->queue.push_back({std::chrono::steady_clock::now() + kDelay, std::move(bytes)});
      if (line->queue.size() == 1) line->wake.cancel();
    }
    line->queue.push_back({std::chrono::steady_clock::now(), {}});
    line->wake.cancel();
  }

  asio::awaitable<void> deliver(std::shared_ptr<Line> line, std::shared_ptr<wg::Tun> to) {
    for (;;) {
      if (line->queue.empty()) {
        line->wake.expires_at(std::chrono::steady_clock::time_point::max());
      } else if (line->queue.front().at > std::chrono::steady_clock::now()) {
        line->wake.expires_at(line->queue.front().at);
      } else {
        auto bytes = std::move(line->queue.front().bytes);
        line->queue.pop_front();
        if (bytes.empty()) co_return;
        auto write = to->write(bytes);
        if (co_await std::move(write)) co_return;
        continue;
      }
      auto wait = line->wake.async_wait(base::use_nothrow);
      co_await std::move(wait);
    }
  }

  // False drops the segment.
  bool fromSender(const Segment& s) {
    if (s.payload == 0) return true;
    const std::uint32_t end = s.seq + std::uint32_t(s.payload);
    if (sentAny_ && std::int32_t(end - sentEnd_) <= 0) {
      ++retransmitted_;
      ackLevels_.insert(lastAckToSender_);
      return true;
    }
    sentEnd_ = end;
    sentAny_ = true;
    if (drop_.count(firstTransmissions_++) == 0) return true;
    ++dropped_;
    return false;
  }

  bool fromReceiver(const Segment& s) {
    lastAckToSender_ = s.ack;
    forEachSackBlock(s, [&](std::uint8_t* block) {
      ++sackBlocks_;
      if (rewrite_) rewrite_(block, s.ack);
    });
    return true;
  }

  asio::io_context io_;
  std::optional<Stack> a_, b_;
  std::size_t firstTransmissions_ = 0;
  std::uint32_t sentEnd_ = 0, lastAckToSender_ = 0;
  bool sentAny_ = false;
};

// Twenty holes in one window: NewReno would need a round trip per hole, each
// at a new cumulative ACK. With the receiver's SACK blocks every hole is
// resent once, within the round trip in which the losses showed, so at most
// two cumulative ACKs had reached the sender by then.
TEST_F(SackPath, ManyHolesInOneWindowAreResentWithinOneRoundTrip) {
  for (std::size_t k = 0; k < 20; ++k) drop_.insert(1000 + 8 * k);
  ASSERT_TRUE(transfer(4 << 20));
  EXPECT_GT(sackBlocks_, 0u);
  EXPECT_EQ(dropped_, 20u);
  EXPECT_EQ(retransmitted_, dropped_);
  EXPECT_LE(ackLevels_.size(), 2u) << "recovery took a round trip per hole";
}

// A peer's SACK blocks are only advice: blocks that are reversed, beyond what
// was sent, or that claim nearly all of a hole, cost time but never data.
TEST_F(SackPath, FalseSackBlocksLoseNothing) {
  using Rewrite = std::function<void(std::uint8_t*, std::uint32_t)>;
  const std::pair<const char*, Rewrite> cases[] = {
      {"reversed",
       [](std::uint8_t* b, std::uint32_t) {
         const std::uint32_t left = be32(b), right = be32(b + 4);
         putBe32(b, right);
         putBe32(b + 4, left);
       }},
      {"beyond what was sent",
       [](std::uint8_t* b, std::uint32_t) {
         putBe32(b, be32(b) + (1u << 30));
         putBe32(b + 4, be32(b + 4) + (1u << 30));
       }},
      {"claims all of a hole but its first byte",
       [](std::uint8_t* b, std::uint32_t ack) { putBe32(b, ack + 1); }},
  };
  for (const auto& [name, rewrite] : cases) {
    SCOPED_TRACE(name);
    reopen();
    drop_ = {300, 310, 320, 330};
    rewrite_ = rewrite;
    EXPECT_TRUE(transfer(1 << 20));
    EXPECT_EQ(dropped_, 4u);
    EXPECT_GT(sackBlocks_, 0u);
  }
}

}  // namespace
}  // namespace netstack
