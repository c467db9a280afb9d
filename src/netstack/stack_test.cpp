// Two stacks wired back to back through their tunnel devices in memory.
#include "netstack/stack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <numeric>
#include <optional>

#include "base/asio.h"
#include "base/event.h"
#include "base/testing/async.h"
#include "lwipopts.h"
#include "netstack/testing/streams.h"
#include "wg/bind.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using boost::asio::ip::make_address_v4;
using netstacktest::patterned;
using netstacktest::readAll;
using netstacktest::writeAll;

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

  // Carries every packet `from` emits into `to`; `cut` drops them instead,
  // and so does a lossy wire: of every lossEvery_ packets, the last lossRun_.
  void wire() {
    asio::co_spawn(io_, pump(a_->tun(), b_->tun(), abCut_, abDropped_), asio::detached);
    asio::co_spawn(io_, pump(b_->tun(), a_->tun(), baCut_, baDropped_), asio::detached);
  }

  asio::awaitable<void> pump(std::shared_ptr<wg::Tun> from, std::shared_ptr<wg::Tun> to, bool& cut,
                             base::Event dropped) {
    std::vector<std::uint8_t> buf(65535);
    for (std::size_t count = 0;; ++count) {
      auto n = co_await from->read(buf);
      if (!n) co_return;
      largest_ = std::max(largest_, *n);
      if (lossEvery_ > 0 && count % lossEvery_ >= lossEvery_ - lossRun_) continue;
      if (cut) {
        dropped.raise();
        continue;
      }
      if (co_await to->write(std::span(buf).first(*n))) co_return;
    }
  }

  // Runs `body` to its end, at most 20 seconds.
  void run(asio::awaitable<void> body) { basetest::runHere(io_, std::move(body), 20s); }

  asio::io_context io_;
  std::optional<Stack> a_, b_;
  bool abCut_ = false, baCut_ = false;
  std::size_t lossEvery_ = 0, lossRun_ = 0;
  std::size_t largest_ = 0;
  base::Event abDropped_, baDropped_;  // a packet was dropped on a cut wire
};

// Lets the coroutines spawned so far run up to their first wait.
asio::awaitable<void> yield() {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < 3; ++i) co_await asio::post(ex, asio::use_awaitable);
}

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
    EXPECT_TRUE(got.error().is(base::closedError()));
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

// Writes `sent` from `written` on while `reader` reads `got` from `received`
// on, both at once (neither side buffers it all); then `got` must be `sent`.
asio::awaitable<void> finishTransfer(TcpStream& writer, std::span<const std::uint8_t> sent,
                                     std::size_t written, TcpStream& reader,
                                     std::span<std::uint8_t> got, std::size_t received) {
  auto both = writeAll(writer, sent.subspan(written)) && readAll(reader, got.subspan(received));
  auto [wrote, read] = co_await std::move(both);
  EXPECT_FALSE(wrote);
  EXPECT_FALSE(read);
  auto [g, w] = std::ranges::mismatch(got, sent);
  EXPECT_TRUE(g == got.end() && w == sent.end())
      << "the bytes read differ from those written at " << (g - got.begin());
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
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*accepted)), asio::detached);

    std::vector<std::uint8_t> sent = patterned(kEchoSize), got(kEchoSize);
    auto echoed = finishTransfer(*conn, sent, 0, *conn, got, 0);
    co_await std::move(echoed);

    conn->shutdownSend();
    std::uint8_t one;
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(&one, 1), base::use_nothrow);
    EXPECT_EQ(ec, asio::error::eof);
  }());
}

}  // namespace
}  // namespace netstack

namespace netstack {
namespace {

// Either side closes after sending: the other reads everything, then eof.
// Runs of lost packets both ways, as an overflowing queue makes them:
// retransmission must rebuild the stream exactly (our edits of lwIP keep its
// unacked queue's tail and its fast recovery).
TEST_F(StackPair, TcpStreamSurvivesRunsOfLostPackets) {
  lossEvery_ = 300;
  lossRun_ = 4;
  wire();
  run([&]() -> asio::awaitable<void> {
    auto listener = co_await b_->listen(0);
    EXPECT_TRUE(listener.ok());
    auto dialing = a_->dial(base::Context::background(), listener->localEndpoint());
    auto conn = co_await std::move(dialing);
    EXPECT_TRUE(conn.ok());
    auto accepted = co_await listener->accept();
    EXPECT_TRUE(accepted.ok());
    std::vector<std::uint8_t> sent = patterned(kEchoSize), got(kEchoSize);
    auto transfer = finishTransfer(*conn, sent, 0, *accepted, got, 0);
    co_await std::move(transfer);
  }());
}

TEST_F(StackPair, CloseFromEitherSideDeliversTheDataThenEof) {
  wire();
  for (bool clientCloses : {true, false}) {
    SCOPED_TRACE(clientCloses ? "client closes" : "server closes");
    run([&]() -> asio::awaitable<void> {
      auto listener = co_await b_->listen(0);
      auto ctx = base::Context::background();
      auto conn = co_await a_->dial(ctx, listener->localEndpoint());
      auto accepted = co_await listener->accept();
      EXPECT_TRUE(conn.ok() && accepted.ok());
      TcpStream& closer = clientCloses ? *conn : *accepted;
      TcpStream& other = clientCloses ? *accepted : *conn;

      std::vector<std::uint8_t> last(3000, 0x5a);
      EXPECT_FALSE(co_await writeAll(closer, last));
      closer.close();
      std::vector<std::uint8_t> got(last.size());
      EXPECT_FALSE(co_await readAll(other, got));
      EXPECT_EQ(got, last);
      std::uint8_t one;
      auto [ec, n] = co_await other.async_read_some(asio::buffer(&one, 1), base::use_nothrow);
      EXPECT_EQ(ec, asio::error::eof);
    }());
  }
}

TEST_F(StackPair, DialToAPortWithoutListenerIsRefused) {
  wire();
  run([&]() -> asio::awaitable<void> {
    auto ctx = base::Context::background();
    auto conn = co_await a_->dial(ctx, {b_->address(), 4444});
    EXPECT_FALSE(conn.ok());
    auto* code = conn.error().as<std::error_code>();
    EXPECT_TRUE(code && *code == std::error_code(
                                     boost::system::error_code(asio::error::connection_refused)))
        << conn.error().text();
  }());
}

// Nothing answers (the wire drops everything): the dial ends with its context.
TEST_F(StackPair, DialEndsWithItsContext) {
  abCut_ = true;
  wire();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto ctx = base::Context::withCancel(base::Context::background());
    std::optional<base::Result<TcpStream>> result;
    base::Event dialed;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          result = co_await a_->dial(ctx, {b_->address(), 80});
          dialed.raise();
        },
        asio::detached);
    // The SYN went out and was dropped; the dial still waits.
    co_await abDropped_.wait();
    EXPECT_FALSE(result.has_value());
    ctx.cancel();
    co_await dialed.wait();
    EXPECT_TRUE(result && !result->ok() && result->error().is(base::canceledError()));

    // An ended context fails at once.
    auto ended = co_await a_->dial(ctx, {b_->address(), 80});
    EXPECT_TRUE(ended.error().is(base::canceledError()));
  }());
}

TEST_F(StackPair, ListenerServesSeveralConnections) {
  wire();
  constexpr int kClients = 5;
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = co_await b_->listen(8080);
    EXPECT_TRUE(listener.ok());
    EXPECT_EQ(listener->localEndpoint(), (Endpoint{b_->address(), 8080}));
    auto second = co_await b_->listen(8080);
    EXPECT_FALSE(second.ok());

    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kClients; ++i) {
            auto s = co_await listener->accept();
            if (!s) co_return;
            asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*s)), asio::detached);
          }
        },
        asio::detached);

    auto ctx = base::Context::background();
    std::vector<TcpStream> conns;
    for (int i = 0; i < kClients; ++i) {
      auto c = co_await a_->dial(ctx, {b_->address(), 8080});
      EXPECT_TRUE(c.ok());
      if (c) conns.push_back(std::move(*c));
    }
    for (int i = 0; i < int(conns.size()); ++i) {
      std::vector<std::uint8_t> msg(100 + i, std::uint8_t(i)), got(msg.size());
      EXPECT_FALSE(co_await writeAll(conns[i], msg));
      EXPECT_FALSE(co_await readAll(conns[i], got));
      EXPECT_EQ(got, msg);
    }
  }());
}

// A reader that stops reading stops its writer: the bytes in flight stay
// bounded by the windows, and everything arrives once it reads again.
// More than the send buffer and the peer's window together can take.
std::vector<std::uint8_t> overfill() {
  return std::vector<std::uint8_t>(TCP_SND_BUF + TCP_WND + (1 << 20), 0x42);
}

// Writes `sent` until a write waits 200 ms (the peer does not read); returns
// the bytes the stream took. Fails the test when it never stalls.
asio::awaitable<std::size_t> fillUntilStalled(TcpStream& conn, std::span<const std::uint8_t> sent) {
  auto ex = co_await asio::this_coro::executor;
  std::size_t taken = 0;
  while (taken < sent.size()) {
    asio::steady_timer stall(ex, 200ms);
    auto write = conn.async_write_some(asio::buffer(sent.data() + taken, sent.size() - taken),
                                       base::use_nothrow) ||
                 stall.async_wait(base::use_nothrow);
    auto r = co_await std::move(write);
    if (r.index() == 1) co_return taken;
    auto [ec, n] = std::get<0>(r);
    EXPECT_FALSE(ec);
    taken += n;
  }
  ADD_FAILURE() << "the writer never stalled";
  co_return taken;
}

TEST_F(StackPair, SlowReaderHoldsTheWriterBack) {
  wire();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = co_await b_->listen(0);
    auto ctx = base::Context::background();
    auto conn = co_await a_->dial(ctx, listener->localEndpoint());
    auto accepted = co_await listener->accept();

    std::vector<std::uint8_t> sent = overfill();
    auto filled = fillUntilStalled(*conn, sent);
    std::size_t accepted_bytes = co_await std::move(filled);
    // Our send buffer plus the peer's receive window, and no more.
    EXPECT_LE(accepted_bytes, std::size_t(TCP_SND_BUF + TCP_WND));

    std::vector<std::uint8_t> got(sent.size());
    auto rest = finishTransfer(*conn, sent, accepted_bytes, *accepted, got, 0);
    co_await std::move(rest);
  }());
}

// A reader that takes a few segments from a full window tells the writer at
// once, although the window opened by far less than the update threshold:
// with the writer's probes cut off, only that update crosses.
TEST_F(StackPair, ReadingFromAFullWindowAnnouncesTheRoom) {
  wire();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = co_await b_->listen(0);
    auto ctx = base::Context::background();
    auto conn = co_await a_->dial(ctx, listener->localEndpoint());
    auto accepted = co_await listener->accept();
    std::vector<std::uint8_t> sent = overfill();
    auto filled = fillUntilStalled(*conn, sent);
    std::size_t taken = co_await std::move(filled);

    abCut_ = baCut_ = true;
    std::vector<std::uint8_t> got(sent.size());
    auto first =
        asio::async_read(*accepted, asio::buffer(got.data(), 16 * 1024), base::use_nothrow);
    auto [readError, n] = co_await std::move(first);
    EXPECT_FALSE(readError);
    asio::steady_timer bound(ex, 5s);
    auto updateOrBound = baDropped_.wait() || bound.async_wait(base::use_nothrow);
    auto update = co_await std::move(updateOrBound);
    EXPECT_EQ(update.index(), 0u) << "no window update after the read";

    abCut_ = baCut_ = false;
    auto rest = finishTransfer(*conn, sent, taken, *accepted, got, n);
    co_await std::move(rest);
  }());
}

// Closing the stack fails what waits on it and ends the tunnel device's reads.
TEST_F(StackPair, CloseEndsWaitingOperations) {
  wire();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = co_await b_->listen(0);
    auto ctx = base::Context::background();
    auto conn = co_await a_->dial(ctx, listener->localEndpoint());
    auto accepted = co_await listener->accept();
    auto udp = co_await b_->openUdp(0);

    std::optional<base::Error> acceptErr, udpErr;
    std::optional<boost::system::error_code> readErr;
    int waiting = 3;
    base::Event allEnded;
    auto ended = [&] {
      if (--waiting == 0) allEnded.raise();
    };
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto r = co_await listener->accept();
          acceptErr = r.error();
          ended();
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          std::uint8_t one;
          auto [ec, n] =
              co_await accepted->async_read_some(asio::buffer(&one, 1), base::use_nothrow);
          readErr = ec;
          ended();
        },
        asio::detached);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buf(10);
          auto r = co_await udp->receiveFrom(buf);
          udpErr = r.error();
          ended();
        },
        asio::detached);
    co_await yield();
    b_->close();
    co_await allEnded.wait();
    EXPECT_TRUE(acceptErr && acceptErr->is(base::closedError()));
    EXPECT_TRUE(readErr && *readErr == asio::error::connection_aborted);
    EXPECT_TRUE(udpErr && udpErr->is(base::closedError()));
    auto after = co_await b_->listen(0);
    EXPECT_TRUE(after.error().is(base::closedError()));
    std::vector<std::uint8_t> buf(100);
    auto read = co_await b_->tun()->read(buf);
    EXPECT_TRUE(read.error().is(base::closedError()));
  }());
}

// Garbage written into the tunnel device is dropped; the stack keeps working.
TEST_F(StackPair, MalformedPacketsAreDropped) {
  wire();
  auto tun = b_->tun();
  std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0x45},
      std::vector<std::uint8_t>(19, 0x45),
      // IPv4 for b with a header length beyond the packet, a total length
      // beyond it, and a TCP header cut short.
      {0x4f, 0, 0, 20, 0, 0, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2},
      {0x45, 0, 0xff, 0xff, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2},
      {0x45, 0, 0, 24, 0, 0, 0, 0, 64, 6, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2, 0, 80, 0, 1},
      std::vector<std::uint8_t>(70000, 0x45),
      // IPv6
      {0x60, 0, 0, 0, 0, 0, 59, 64},
  };
  run([&]() -> asio::awaitable<void> {
    for (auto& p : bad) EXPECT_FALSE(co_await tun->write(p));
    auto server = co_await b_->openUdp(53);
    auto client = co_await a_->openUdp(0);
    auto ping = bytesOf("still here");
    EXPECT_FALSE(co_await client->sendTo({b_->address(), 53}, ping));
    std::vector<std::uint8_t> buf(100);
    auto got = co_await server->receiveFrom(buf);
    EXPECT_TRUE(got.ok());
  }());
}

// Beast runs over the streams as they are.
TEST_F(StackPair, HttpExchangeWithBeast) {
  namespace http = boost::beast::http;
  wire();
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = co_await b_->listen(80);
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          auto s = co_await listener->accept();
          if (!s) co_return;
          boost::beast::flat_buffer buf;
          http::request<http::string_body> req;
          auto [ec, n] = co_await http::async_read(*s, buf, req, base::use_nothrow);
          if (ec) co_return;
          http::response<http::string_body> res{http::status::ok, 11};
          res.body() = "path " + std::string(req.target());
          res.prepare_payload();
          co_await http::async_write(*s, res, base::use_nothrow);
          s->shutdownSend();
          co_await http::async_read(*s, buf, req, base::use_nothrow);
        },
        asio::detached);

    auto ctx = base::Context::background();
    auto conn = co_await a_->dial(ctx, {b_->address(), 80});
    EXPECT_TRUE(conn.ok());
    http::request<http::empty_body> req{http::verb::get, "/status", 11};
    req.set(http::field::host, "b");
    auto [wec, wn] = co_await http::async_write(*conn, req, base::use_nothrow);
    EXPECT_FALSE(wec);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(*conn, buf, res, base::use_nothrow);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(res.result(), http::status::ok);
    EXPECT_EQ(res.body(), "path /status");
  }());
}

// The server closes first, so its side of the connection waits in TIME_WAIT;
// a new stack with the same address can still listen on that port at once.
TEST_F(StackPair, NewStackWithTheSameAddressListensAgain) {
  wire();
  run([&]() -> asio::awaitable<void> {
    auto listener = co_await b_->listen(9000);
    auto ctx = base::Context::background();
    auto conn = co_await a_->dial(ctx, {b_->address(), 9000});
    auto accepted = co_await listener->accept();
    EXPECT_TRUE(conn.ok() && accepted.ok());
    accepted->shutdownSend();
    std::uint8_t one;
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(&one, 1), base::use_nothrow);
    EXPECT_EQ(ec, asio::error::eof);
    conn->close();
    // The last ACK reaches b before a's next job.
    auto ping = bytesOf("x");
    auto probe = co_await a_->openUdp(0);
    EXPECT_FALSE(co_await probe->sendTo({b_->address(), 9}, ping));
  }());
  b_->close();
  auto again = Stack::create(make_address_v4("10.0.0.2"));
  ASSERT_TRUE(again.ok());
  run([&]() -> asio::awaitable<void> {
    auto listener = co_await again->listen(9000);
    EXPECT_TRUE(listener.ok()) << listener.error().text();
  }());
}

TEST(StackCreate, ChecksAddressAndMtu) {
  EXPECT_FALSE(Stack::create(boost::asio::ip::address_v4()).ok());
  EXPECT_FALSE(Stack::create(make_address_v4("10.0.0.9"), 100).ok());
  auto s = Stack::create(make_address_v4("10.0.0.9"));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->mtu(), Stack::kDefaultMtu);
  EXPECT_EQ(s->tun()->mtu(), Stack::kDefaultMtu);
}

}  // namespace
}  // namespace netstack
