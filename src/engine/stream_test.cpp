// Stream over both of its connections: a user-space stack talking to its own
// address, and the operating system's TCP on 127.0.0.1. Beast runs over it.
#include "engine/stream.h"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <optional>

#include "base/testing/async.h"
#include "netstack/stack.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

struct Pair {
  std::optional<Stream> client;
  std::optional<Stream> server;
};

class StreamTest : public ::testing::TestWithParam<bool> {
 protected:
  bool overStack() const { return GetParam(); }

  void SetUp() override {
    if (!overStack()) return;
    auto s = netstack::Stack::create(ip::make_address_v4("10.9.0.1"));
    ASSERT_TRUE(s) << s.error().text();
    stack_.emplace(std::move(*s));
  }

  void TearDown() override {
    if (stack_) stack_->close();
    io_.run_for(1s);
  }

  // A connected pair of the kind under test.
  asio::awaitable<Pair> connected() {
    auto ex = co_await asio::this_coro::executor;
    Pair p;
    if (overStack()) {
      auto listen = stack_->listen(0);
      auto listener = co_await std::move(listen);
      EXPECT_TRUE(listener) << listener.error().text();
      if (!listener) co_return p;
      auto ctx = base::Context::background();
      auto dial = stack_->dial(ctx, listener->localEndpoint());
      auto conn = co_await std::move(dial);
      auto accept = listener->accept();
      auto accepted = co_await std::move(accept);
      EXPECT_TRUE(conn && accepted);
      if (!conn || !accepted) co_return p;
      p.client.emplace(std::move(*conn));
      p.server.emplace(std::move(*accepted));
      co_return p;
    }
    ip::tcp::acceptor acceptor(ex, ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    ip::tcp::socket client(ex);
    auto connect = client.async_connect(acceptor.local_endpoint(), base::use_nothrow);
    auto [cec] = co_await std::move(connect);
    auto accept = acceptor.async_accept(base::use_nothrow);
    auto [aec, server] = co_await std::move(accept);
    EXPECT_FALSE(cec || aec);
    p.client.emplace(std::move(client));
    p.server.emplace(std::move(server));
    co_return p;
  }

  // Runs `body` to its end, at most 20 seconds.
  void run(asio::awaitable<void> body) { basetest::runHere(io_, std::move(body), 20s); }

  asio::io_context io_;
  std::optional<netstack::Stack> stack_;
};

// The client half-closes after its request; the server sees the end of the
// stream and still answers in full.
TEST_P(StreamTest, HttpExchangeAcrossAHalfClose) {
  run([&]() -> asio::awaitable<void> {
    auto make = connected();
    Pair p = co_await std::move(make);
    if (!p.client) co_return;

    http::request<http::empty_body> req{http::verb::get, "/status", 11};
    req.set(http::field::host, "b");
    auto write = http::async_write(*p.client, req, base::use_nothrow);
    auto [wec, wn] = co_await std::move(write);
    EXPECT_FALSE(wec) << wec.message();
    p.client->shutdownSend();

    boost::beast::flat_buffer serverBuf;
    http::request<http::string_body> got;
    auto read = http::async_read(*p.server, serverBuf, got, base::use_nothrow);
    auto [rec, rn] = co_await std::move(read);
    EXPECT_FALSE(rec) << rec.message();
    EXPECT_EQ(got.target(), "/status");
    auto again = http::async_read(*p.server, serverBuf, got, base::use_nothrow);
    auto [eofEc, eofN] = co_await std::move(again);
    EXPECT_EQ(eofEc, http::error::end_of_stream) << eofEc.message();

    http::response<http::string_body> res{http::status::ok, 11};
    res.body() = std::string(100000, 'x');
    res.prepare_payload();
    auto answer = http::async_write(*p.server, res, base::use_nothrow);
    auto [aec, an] = co_await std::move(answer);
    EXPECT_FALSE(aec) << aec.message();
    p.server->close();

    boost::beast::flat_buffer clientBuf;
    http::response<http::string_body> back;
    auto response = http::async_read(*p.client, clientBuf, back, base::use_nothrow);
    auto [bec, bn] = co_await std::move(response);
    EXPECT_FALSE(bec) << bec.message();
    EXPECT_EQ(back.result(), http::status::ok);
    EXPECT_EQ(back.body().size(), 100000u);
  }());
}

TEST_P(StreamTest, CloseEndsAWaitingRead) {
  run([&]() -> asio::awaitable<void> {
    auto make = connected();
    Pair p = co_await std::move(make);
    if (!p.client) co_return;
    auto ex = co_await asio::this_coro::executor;
    asio::post(ex, [&] { p.client->close(); });
    std::array<char, 16> buf{};
    auto read = p.client->async_read_some(asio::buffer(buf), base::use_nothrow);
    auto [ec, n] = co_await std::move(read);
    EXPECT_EQ(ec, asio::error::operation_aborted) << ec.message();
    p.client->close();  // again: nothing happens
  }());
}

INSTANTIATE_TEST_SUITE_P(Connections, StreamTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Netstack" : "System"; });

}  // namespace
}  // namespace engine
