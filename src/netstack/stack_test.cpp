// Two stacks wired back to back through their tunnel devices in memory.
#include "netstack/stack.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <numeric>
#include <optional>

#include "base/asio.h"
#include "wg/bind.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using boost::asio::ip::make_address_v4;

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

class StackPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Stack::create(make_address_v4("10.0.0.1"));
    auto b = Stack::create(make_address_v4("10.0.0.2"));
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok()) << b.error().text();
    a_.emplace(std::move(*a));
    b_.emplace(std::move(*b));
  }

  void TearDown() override {
    if (a_) a_->close();
    if (b_) b_->close();
    // The pumps end when the stacks' reads end.
    io_.run_for(5s);
  }

  // Carries every packet `from` emits into `to`; `cut` drops them instead.
  void wire() {
    asio::co_spawn(io_, pump(a_->tun(), b_->tun(), abCut_), asio::detached);
    asio::co_spawn(io_, pump(b_->tun(), a_->tun(), baCut_), asio::detached);
  }

  asio::awaitable<void> pump(std::shared_ptr<wg::Tun> from, std::shared_ptr<wg::Tun> to,
                             const bool& cut) {
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto n = co_await from->read(buf);
      if (!n) co_return;
      largest_ = std::max(largest_, *n);
      if (cut) continue;
      if (co_await to->write(std::span(buf).first(*n))) co_return;
    }
  }

  // Runs `body` to its end, at most 20 seconds.
  void run(asio::awaitable<void> body) {
    bool done = false;
    asio::co_spawn(io_, std::move(body), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < until) io_.run_one_for(100ms);
    ASSERT_TRUE(done) << "timed out";
  }

  asio::io_context io_;
  std::optional<Stack> a_, b_;
  bool abCut_ = false, baCut_ = false;
  std::size_t largest_ = 0;
};

TEST_F(StackPair, UdpDatagramsBothWaysAndFragmentsWithinTheMtu) {
  wire();
  run([&]() -> asio::awaitable<void> {
    auto server = co_await a_->openUdp(5000);
    auto client = co_await b_->openUdp(0);
    EXPECT_TRUE(server.ok() && client.ok());
    EXPECT_EQ(server->localEndpoint(), (Endpoint{a_->address(), 5000}));
    EXPECT_NE(client->localEndpoint().port, 0);

    auto hi = bytesOf("hi");
    EXPECT_FALSE(co_await client->sendTo({a_->address(), 5000}, hi));
    std::vector<std::uint8_t> buf(65535);
    auto got = co_await server->receiveFrom(buf);
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got->from, client->localEndpoint());
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + got->size), "hi");

    // Larger than the MTU: fragmented on the way, whole at the other end.
    std::vector<std::uint8_t> big(20000);
    std::iota(big.begin(), big.end(), 0);
    EXPECT_FALSE(co_await server->sendTo(got->from, big));
    auto back = co_await client->receiveFrom(buf);
    EXPECT_TRUE(back.ok());
    EXPECT_EQ(back->from, server->localEndpoint());
    EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + back->size), big);

    std::vector<std::uint8_t> tooBig(UdpSocket::kMaxDatagram + 1);
    EXPECT_TRUE(co_await client->sendTo({a_->address(), 5000}, tooBig));
  }());
  EXPECT_LE(largest_, std::size_t(Stack::kDefaultMtu));
}

TEST_F(StackPair, UdpPortTakenAndClosedSocket) {
  run([&]() -> asio::awaitable<void> {
    auto first = co_await a_->openUdp(7000);
    EXPECT_TRUE(first.ok());
    auto second = co_await a_->openUdp(7000);
    EXPECT_FALSE(second.ok());
    // The same port on another stack is free.
    auto other = co_await b_->openUdp(7000);
    EXPECT_TRUE(other.ok());

    first->close();
    std::vector<std::uint8_t> buf(16);
    auto got = co_await first->receiveFrom(buf);
    EXPECT_TRUE(got.error().is(wg::closedError()));
  }());
}

constexpr std::size_t kEchoSize = 1 << 20;

asio::awaitable<void> echo(TcpStream s) {
  std::vector<std::uint8_t> buf(16384);
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), base::use_nothrow);
    if (ec) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), base::use_nothrow);
    if (wec) break;
  }
  s.shutdownSend();
  // Let the FIN go before the stream closes.
  std::uint8_t rest;
  co_await s.async_read_some(asio::buffer(&rest, 1), base::use_nothrow);
}

asio::awaitable<boost::system::error_code> writeAll(TcpStream& s, std::span<const std::uint8_t> b) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(b.data(), b.size()), base::use_nothrow);
  co_return ec;
}

asio::awaitable<boost::system::error_code> readAll(TcpStream& s, std::span<std::uint8_t> b) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(b.data(), b.size()), base::use_nothrow);
  co_return ec;
}

TEST_F(StackPair, TcpEchoOfOneMebibyteThenCloseFromTheClient) {
  wire();
  run([&]() -> asio::awaitable<void> {
    auto listener = co_await b_->listen(0);
    EXPECT_TRUE(listener.ok());
    auto port = listener->localEndpoint().port;
    EXPECT_NE(port, 0);

    auto ctx = base::Context::background();
    auto conn = co_await a_->dial(ctx, {b_->address(), port});
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    auto accepted = co_await listener->accept();
    EXPECT_TRUE(accepted.ok());
    EXPECT_EQ(accepted->remoteEndpoint(), conn->localEndpoint());
    EXPECT_EQ(conn->remoteEndpoint(), (Endpoint{b_->address(), port}));
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*accepted)),
                   asio::detached);

    std::vector<std::uint8_t> sent(kEchoSize), got(kEchoSize);
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = std::uint8_t(i * 7 + i / 251);
    // Writing and reading at once: neither side buffers the whole mebibyte.
    auto [wrote, read] = co_await (writeAll(*conn, sent) && readAll(*conn, got));
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(read);
    EXPECT_EQ(got, sent);

    conn->shutdownSend();
    std::uint8_t one;
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(&one, 1), base::use_nothrow);
    EXPECT_EQ(ec, asio::error::eof);
  }());
}

}  // namespace
}  // namespace netstack
