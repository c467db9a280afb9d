// The shared UDP socket on 127.0.0.1: used from a pool of four threads while
// other threads close it (ThreadSanitizer checks the interleavings), and its
// batched sends and coalesced reads.
#include "base/udp_socket.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "base/runtime.h"
#include "base/testing/async.h"

namespace base {
namespace {

namespace ip = asio::ip;
using namespace std::chrono_literals;

using basetest::eventually;

const ip::udp::endpoint kLoopback(ip::make_address("127.0.0.1"), 0);

std::shared_ptr<SharedUdpSocket> openOn(asio::any_io_executor ex) {
  ip::udp::socket raw(ex, kLoopback);
  auto made = SharedUdpSocket::create(std::move(raw));
  EXPECT_TRUE(made) << made.error().text();
  return made ? *made : nullptr;
}

// Reads until the socket fails, as the path bind does (what is waiting at
// once, otherwise through the executor); returns that failure and counts the
// datagrams.
asio::awaitable<boost::system::error_code> readAll(std::shared_ptr<SharedUdpSocket> socket,
                                                   std::shared_ptr<std::atomic<int>> count) {
  std::array<std::uint8_t, 64> buffer;
  for (;;) {
    ip::udp::endpoint from;
    boost::system::error_code ec;
    socket->tryReceiveFrom(asio::buffer(buffer), from, ec);
    if (ec == asio::error::would_block) {
      auto receive = socket->asyncReceiveFrom(asio::buffer(buffer), from, use_nothrow);
      std::tie(ec, std::ignore) = co_await std::move(receive);
    }
    if (ec) co_return ec;
    ++*count;
  }
}

TEST(SharedUdpSocketTest, ClosesWhileSendsAndReadsRunOnSeveralThreads) {
  Runtime pool(4);
  for (int round = 0; round < 10; ++round) {
    auto socket = openOn(pool.executor());
    ASSERT_TRUE(socket);
    boost::system::error_code ec;
    const auto self = socket->localEndpoint(ec);
    ASSERT_FALSE(ec);
    ASSERT_NE(self.port(), 0);

    // A peer floods the socket, so every read completes and the next one
    // starts at once, on whichever pool thread is free.
    asio::io_context peerIo;
    ip::udp::socket peer(peerIo, kLoopback);
    const auto peerAt = peer.local_endpoint();
    auto received = std::make_shared<std::atomic<int>>(0);
    std::vector<std::future<boost::system::error_code>> readers;
    for (int i = 0; i < 2; ++i) {
      readers.push_back(
          asio::co_spawn(pool.executor(), readAll(socket, received), asio::use_future));
    }
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
      const std::array<std::uint8_t, 4> junk{1, 2, 3, 4};
      boost::system::error_code ignored;
      for (int i = 0; i < 50000 && flooding; ++i)
        peer.send_to(asio::buffer(junk), self, 0, ignored);
    });
    // Three threads send through the socket until it is closed under them.
    std::atomic<int> sent{0};
    std::vector<std::future<boost::system::error_code>> senders;
    for (int i = 0; i < 3; ++i) {
      senders.push_back(std::async(std::launch::async, [&] {
        const std::array<std::uint8_t, 2> d{9, 9};
        for (int j = 0; j < 1000000; ++j) {
          auto err = socket->sendTo(asio::buffer(d), peerAt);
          if (err) return err;
          ++sent;
        }
        return boost::system::error_code();
      }));
    }
    ASSERT_TRUE(eventually([&] { return *received > 50 && sent > 50; }));

    // Two closers at once: both return only once the descriptor is closed.
    auto other = std::async(std::launch::async, [&] { socket->close(); });
    socket->close();
    other.get();
    EXPECT_FALSE(socket->isOpen());
    flooding = false;
    flood.join();

    for (auto& s : senders) EXPECT_EQ(s.get(), asio::error::bad_descriptor);
    for (auto& r : readers) {
      ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
      auto err = r.get();
      EXPECT_TRUE(err == asio::error::operation_aborted || err == asio::error::bad_descriptor)
          << err.message();
    }
    // Everything after the close fails at once, without touching the descriptor.
    EXPECT_EQ(socket->sendTo(asio::buffer("x", 1), peerAt), asio::error::bad_descriptor);
    socket->localEndpoint(ec);
    EXPECT_EQ(ec, asio::error::bad_descriptor);
    auto late = asio::co_spawn(pool.executor(), readAll(socket, received), asio::use_future);
    ASSERT_EQ(late.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(late.get(), asio::error::bad_descriptor);
    socket->close();  // once more: nothing to do
  }
}

TEST(SharedUdpSocketTest, TryReceiveTakesOnlyWhatIsWaiting) {
  asio::io_context io;
  auto socket = openOn(io.get_executor());
  ASSERT_TRUE(socket);
  boost::system::error_code ec;
  const auto self = socket->localEndpoint(ec);
  ASSERT_FALSE(ec);
  std::array<std::uint8_t, 16> buffer{};
  ip::udp::endpoint from;
  EXPECT_EQ(socket->tryReceiveFrom(asio::buffer(buffer), from, ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  ip::udp::socket peer(io, kLoopback);
  const std::array<std::uint8_t, 3> d{7, 8, 9};
  peer.send_to(asio::buffer(d), self);
  std::size_t n = 0;
  ASSERT_TRUE(eventually([&] {
    n = socket->tryReceiveFrom(asio::buffer(buffer), from, ec);
    return ec != asio::error::would_block;
  }));
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, d.size());
  EXPECT_EQ(buffer[0], 7);
  EXPECT_EQ(buffer[2], 9);
  EXPECT_EQ(from, peer.local_endpoint());
  socket->tryReceiveFrom(asio::buffer(buffer), from, ec);
  EXPECT_EQ(ec, asio::error::would_block);

  socket->close();
  peer.send_to(asio::buffer(d), self);
  socket->tryReceiveFrom(asio::buffer(buffer), from, ec);
  EXPECT_EQ(ec, asio::error::bad_descriptor);
}

// Reads everything that arrives until `count` datagrams came, taking
// coalesced reads apart by their segment size.
std::vector<std::vector<std::uint8_t>> readDatagrams(SharedUdpSocket& socket, std::size_t count,
                                                     std::size_t* coalesced) {
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<std::uint8_t> buffer(65535);
  eventually([&] {
    for (;;) {
      ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t segment = 0;
      std::size_t n = socket.tryReceiveFrom(asio::buffer(buffer), from, ec, &segment);
      if (ec) break;
      if (segment > 0) ++*coalesced;
      std::size_t step = segment > 0 ? segment : n;
      for (std::size_t at = 0; at < n; at += step) {
        got.emplace_back(buffer.begin() + at, buffer.begin() + std::min(n, at + step));
      }
    }
    return got.size() >= count;
  });
  return got;
}

// A batch of runs of one size (each ending in a shorter one, or not) arrives
// whole and in order, at a socket that takes coalesced reads apart as at one
// that reads datagram by datagram.
TEST(SharedUdpSocketTest, BatchesArriveWholeAndInOrder) {
  if (!SharedUdpSocket::kReadsWithoutWait) GTEST_SKIP() << "no reads without a wait here";
  asio::io_context io;
  auto sender = openOn(io.get_executor());
  ASSERT_TRUE(sender);
  std::vector<std::vector<std::uint8_t>> sent;
  auto run = [&](std::size_t count, std::size_t size) {
    for (std::size_t i = 0; i < count; ++i) {
      sent.emplace_back(size, static_cast<std::uint8_t>(sent.size()));
    }
  };
  run(50, 1452);  // more than fits one segmented send
  run(1, 700);
  run(3, 80);
  run(1, 1452);
  run(2, 1000);
  std::vector<SharedUdpSocket::Datagram> batch(sent.begin(), sent.end());

  for (bool coalescing : {true, false}) {
    SCOPED_TRACE(coalescing ? "coalescing reader" : "plain reader");
    auto receiver = openOn(io.get_executor());
    ASSERT_TRUE(receiver);
    if (coalescing) ASSERT_TRUE(receiver->coalesceReads());
    boost::system::error_code ec;
    const auto to = receiver->localEndpoint(ec);
    ASSERT_FALSE(ec);
    ASSERT_FALSE(sender->sendBatch(batch, to));
    std::size_t coalesced = 0;
    auto got = readDatagrams(*receiver, sent.size(), &coalesced);
    EXPECT_EQ(got, sent);
    // Runs sent together arrive together only where reads coalesce.
    if (coalescing) EXPECT_GT(coalesced, 0u);
    if (!coalescing) EXPECT_EQ(coalesced, 0u);
  }
}

TEST(SharedUdpSocketTest, RefusesASocketThatIsNotOpen) {
  asio::io_context io;
  auto made = SharedUdpSocket::create(ip::udp::socket(io));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "udp socket: not open");
}

}  // namespace
}  // namespace base
