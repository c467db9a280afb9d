// The per-member HTTP clients against a local HTTP server on 127.0.0.1,
// dialled through the operating system instead of the engine: keep-alive,
// limits, hostile servers, streaming and uploads.
#include "session/http_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "base/runtime.h"
#include "base/testing/async.h"
#include "session/testing/http_server.h"

namespace session {
namespace {

using httptest::Act;
using httptest::chunkedOf;
using httptest::response;
using httptest::Server;

namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using base::Context;
using base::Result;

// Dials 127.0.0.1 at the URL's port; a small send buffer makes a member that
// never reads stop the client soon.
asio::awaitable<Result<engine::Stream>> dialLocal(bool smallBuffer, Context ctx,
                                                  std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  if (ctx.ended()) co_return ctx.err();
  auto [ec] =
      co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), port}, base::use_nothrow);
  if (ec) co_return base::Error::fromCode(ec);
  if (smallBuffer) sock.set_option(asio::socket_base::send_buffer_size(4096));
  co_return engine::Stream(std::move(sock));
}

// What a stream's sink received.
struct Received {
  std::mutex mu;
  std::optional<HttpHead> head;
  std::vector<std::string> chunks;
  bool refuse = false;  // refuse every delivery

  std::string body() {
    std::lock_guard lock(mu);
    std::string all;
    for (const auto& c : chunks) all += c;
    return all;
  }
};

asio::awaitable<bool> takeHead(std::shared_ptr<Received> r, HttpHead h) {
  std::lock_guard lock(r->mu);
  r->head = std::move(h);
  co_return !r->refuse;
}

asio::awaitable<bool> takeChunk(std::shared_ptr<Received> r, std::string bytes) {
  std::lock_guard lock(r->mu);
  r->chunks.push_back(std::move(bytes));
  co_return !r->refuse;
}

class HttpPeerTest : public ::testing::Test {
 protected:
  void makePeer(HttpLimits limits = {}, bool smallBuffer = false) {
    peer_ = HttpPeer::create(
        rt_.executor(), lan::Record{"web", "key", std::nullopt}, Context::background(),
        [smallBuffer](Context ctx, std::uint16_t port) {
          return dialLocal(smallBuffer, ctx, port);
        },
        limits);
  }
  void SetUp() override { makePeer(); }

  // Each waiting coroutine of a test on a strand of its own: the two
  // branches of a Context::run must not complete on two threads at once.
  asio::any_io_executor strand() { return asio::make_strand(rt_.executor()); }

  Outbound request(const std::string& method = "GET", const std::string& path = "/",
                   std::uint16_t port = 0) {
    Outbound o;
    o.method = method;
    o.url = "http://web.home.mesh.example:" + std::to_string(port ? port : server_.port()) + path;
    auto to = hostOf(o.url);
    o.to = std::get<HttpTarget>(to);
    return o;
  }

  Result<HttpReply> fetch(Outbound o, std::string body = {}, Context ctx = Context::background()) {
    return basetest::runOn(strand(), peer_->fetch(ctx, std::move(o), std::move(body)));
  }

  base::Error stream(Outbound o, std::shared_ptr<Received> r,
                     std::shared_ptr<BodyPipe> body = nullptr, std::uint64_t length = 0) {
    HttpPeer::Sink sink{[r](HttpHead h) { return takeHead(r, std::move(h)); },
                        [r](std::string b) { return takeChunk(r, std::move(b)); }};
    return basetest::runOn(strand(), peer_->stream(Context::background(), std::move(o),
                                                   std::move(body), length, sink));
  }

  base::Runtime rt_{2};
  Server server_{rt_.executor()};
  std::shared_ptr<HttpPeer> peer_;
};

TEST_F(HttpPeerTest, FetchSendsTheRequestAndReturnsTheResponseAsItIs) {
  server_.set(Act::Answer,
              "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nSet-Cookie: a=1\r\n"
              "set-cookie: b=2\r\nContent-Length: 2\r\n\r\nhi");
  Outbound o = request("POST", "/p?q=1");
  o.headers = {{"X-Custom", "v"}, {"Content-Length", "999"}};
  auto got = fetch(o, "data");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->head.status, 302);
  EXPECT_EQ(
      got->head.headers,
      (Headers{{"content-length", "2"}, {"location", "/elsewhere"}, {"set-cookie", "a=1, b=2"}}));
  EXPECT_EQ(got->body, "hi");

  auto seen = server_.lastRequest();
  EXPECT_EQ(seen.method_string(), "POST");
  EXPECT_EQ(seen.target(), "/p?q=1");
  EXPECT_EQ(seen[http::field::host], "web.home.mesh.example:" + std::to_string(server_.port()));
  EXPECT_EQ(seen["X-Custom"], "v");
  EXPECT_EQ(seen[http::field::content_length], "4");
  EXPECT_EQ(seen.body(), "data");
  EXPECT_EQ(server_.accepted(), 1);  // the redirect was not followed
}

TEST_F(HttpPeerTest, FetchResponseBodyIsLimitedToFourMebibytes) {
  const std::string exact(HttpPeer::kMaxBody, 'x');
  const std::string over(HttpPeer::kMaxBody + 1, 'x');
  struct Case {
    const char* name;
    std::string response;
    bool ok;
  };
  const Case cases[] = {
      {"length, exact", response(exact), true},
      {"length, one more", response(over), false},
      {"chunked, exact", chunkedOf(exact), true},
      {"chunked, one more", chunkedOf(over), false},
      // Past the HTTP parser's own default limit of 8 MiB.
      {"length of 9 MiB announced", "HTTP/1.1 200 OK\r\nContent-Length: 9437184\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    server_.set(Act::Answer, c.response);
    auto got = fetch(request());
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->body.size(), HttpPeer::kMaxBody) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      ASSERT_NE(api::recordOf(got.error()), nullptr) << c.name << ": " << got.error().text();
      EXPECT_EQ(api::recordOf(got.error())->code, "too_large") << c.name;
    }
  }
  auto big = fetch(request("POST"), over);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "too_large");
}

TEST_F(HttpPeerTest, KeptConnectionsAreReusedAndAStaleOneIsReplaced) {
  struct Case {
    Act act;
    int accepts;
  };
  for (const Case c : {Case{Act::Answer, 1}, Case{Act::AnswerAndClose, 2}}) {
    makePeer();
    const int before = server_.accepted();
    server_.set(c.act, response("one"));
    auto first = fetch(request());
    ASSERT_TRUE(first.ok()) << first.error().text();
    auto second = fetch(request());
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(second->body, "one");
    EXPECT_EQ(server_.accepted() - before, c.accepts);
  }
}

// A connection that cannot carry another exchange is closed once its
// response is read, or, kept for later, once the member ends it: the member
// sees the client's close without another request, and no socket of its
// stays half-closed.
TEST_F(HttpPeerTest, AConnectionThatCannotServeAgainIsClosedAtOnce) {
  struct Case {
    const char* name;
    std::string response;
    Headers request;
    Act act = Act::Answer;
  };
  const Case cases[] = {
      {"Connection: close", response("one", "Connection: close\r\n"), {}},
      {"close after keep-alive",
       response("one", "Connection: keep-alive\r\nConnection: close\r\n"),
       {}},
      {"close asked by the request", response("one"), {{"Connection", "close"}}},
      {"switched protocols",
       "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n",
       {}},
      {"bytes past the response", response("one") + "HTTP/1.1 200 OK\r\n", {}},
      {"kept, then ended by the member", response("one"), {}, Act::AnswerAndHalfClose},
  };
  for (const auto& c : cases) {
    Server web(rt_.executor());
    web.set(c.act, c.response);
    makePeer();
    Outbound o = request("GET", "/", web.port());
    o.headers = c.request;
    auto got = fetch(o);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
    EXPECT_TRUE(basetest::eventually([&] { return web.closedByClient() == 1; }))
        << "fetch, " << c.name;
    auto r = std::make_shared<Received>();
    base::Error streamed = stream(o, r);
    EXPECT_FALSE(streamed) << c.name << ": " << streamed.text();
    EXPECT_TRUE(basetest::eventually([&] { return web.closedByClient() == 2; }))
        << "stream, " << c.name;
  }
}

TEST_F(HttpPeerTest, CloseEndsTheIdleConnections) {
  server_.set(Act::Answer, response("one"));
  ASSERT_TRUE(fetch(request()).ok());
  peer_->close();
  EXPECT_TRUE(basetest::eventually([&] { return server_.closedByClient() == 1; }));
  EXPECT_TRUE(peer_->ctx().ended());
}

TEST_F(HttpPeerTest, HostileServersAreBounded) {
  HttpLimits small{std::chrono::milliseconds(300), std::chrono::milliseconds(300),
                   std::chrono::milliseconds(300), std::chrono::milliseconds(300)};
  makePeer(small, true);

  server_.set(Act::EndlessHeaders);
  auto endless = fetch(request());
  ASSERT_FALSE(endless.ok());
  EXPECT_NE(endless.error().text().find("read response"), std::string::npos)
      << endless.error().text();
  auto r = std::make_shared<Received>();
  EXPECT_TRUE(stream(request(), r));
  EXPECT_FALSE(r->head);

  server_.set(Act::Silent);
  auto silent = fetch(request());
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().text(), "context deadline exceeded");
  base::Error noHead = stream(request(), r);
  EXPECT_EQ(noHead.text(), "read response: timeout awaiting response headers");

  // A member that never reads: the upload's write deadline ends it.
  server_.set(Act::NeverRead);
  constexpr std::size_t kPieces = 1024;  // 64 MiB, far beyond any socket buffer
  auto pipe = BodyPipe::create();
  std::atomic<bool> writeFailed{false};
  std::thread writer([&] {
    for (std::size_t i = 0; i < kPieces && !writeFailed; ++i) {
      auto w = basetest::runOn(
          strand(), pipe->write(Context::background(), base::Bytes(HttpPeer::kChunk, 1)));
      if (w) writeFailed = true;
    }
  });
  base::Error stuck = stream(request("PUT"), r, pipe, kPieces * HttpPeer::kChunk);
  writer.join();
  EXPECT_EQ(stuck.text(), "write request body: context deadline exceeded");
  EXPECT_TRUE(writeFailed);
}

// What waits ahead of the parser is bounded: a chunk size line or a trailer
// without end fails the exchange once the read-ahead is full, while large
// but finite headers, extensions and trailers still go through.
TEST_F(HttpPeerTest, ChunkLinesAndTrailersAreBounded) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";
  const std::string field = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  std::string nearLimit;  // a header just short of the header limit
  while (nearLimit.size() + 2 * field.size() < HttpPeer::kHeaderLimit) nearLimit += field;
  std::string halfLimit;
  while (halfLimit.size() < HttpPeer::kReadAhead / 2) halfLimit += field;
  const std::string overflow = "read response body: chunk header or trailer over " +
                               std::to_string(HttpPeer::kReadAhead) + " bytes";
  struct Case {
    const char* name;
    Act act;
    std::string response;
    std::string error;  // empty: the body "hello" arrives
  };
  const Case cases[] = {
      {"headers near the limit", Act::Answer, response("hello", nearLimit), ""},
      {"long extension", Act::Answer,
       chunked + "\r\n5;x=" + std::string(HttpPeer::kReadAhead / 2, 'e') + "\r\nhello\r\n0\r\n\r\n",
       ""},
      {"long trailer", Act::Answer, chunked + "\r\n5\r\nhello\r\n0\r\n" + halfLimit + "\r\n", ""},
      {"endless extension", Act::EndlessChunkExtension, "", overflow},
      {"endless trailer", Act::EndlessTrailer, "", overflow},
  };
  for (const auto& c : cases) {
    server_.set(c.act, c.response);
    auto got = fetch(request());
    auto r = std::make_shared<Received>();
    base::Error streamed = stream(request(), r);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->body, "hello") << c.name;
      EXPECT_FALSE(streamed) << c.name << ": " << streamed.text();
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(api::recordOf(got.error()), nullptr) << c.name;  // not "too_large"
      EXPECT_EQ(got.error().text(), c.error) << c.name;
      EXPECT_EQ(streamed.text(), c.error) << c.name;
    }
    EXPECT_TRUE(r->head) << c.name;
    EXPECT_EQ(r->body(), c.act == Act::EndlessChunkExtension ? "" : "hello") << c.name;
  }
}

TEST_F(HttpPeerTest, CancelEndsAnExchange) {
  server_.set(Act::Silent);
  auto ctx = Context::withCancel(Context::background());
  auto done = asio::co_spawn(strand(), peer_->fetch(ctx, request(), {}), asio::use_future);
  ASSERT_TRUE(basetest::eventually([&] { return server_.lastRequest().target() == "/"; }));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(basetest::kWaitLimit), std::future_status::ready);
  auto got = done.get();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "context canceled");
}

TEST_F(HttpPeerTest, StreamDeliversHeadThenChunksOfAtMost64KiB) {
  std::string body(300000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
  for (const std::string& resp : {chunkedOf(body), response(body, "X-A: 1\r\nx-a: 2\r\n")}) {
    server_.set(Act::Answer, resp);
    auto r = std::make_shared<Received>();
    base::Error err = stream(request(), r);
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(r->head);
    EXPECT_EQ(r->head->status, 200);
    EXPECT_EQ(r->body(), body);
    std::size_t largest = 0;
    for (const auto& c : r->chunks) {
      EXPECT_GE(c.size(), 1u);
      EXPECT_LE(c.size(), HttpPeer::kChunk);
      largest = std::max(largest, c.size());
    }
    // The body is all there at once: reads are not held to the few hundred
    // bytes of buffer that reading the header left (one event each).
    EXPECT_GT(largest, 16384u);
  }
  EXPECT_EQ(server_.accepted(), 1);
}

TEST_F(HttpPeerTest, StreamBodyHasNoLimit) {
  // Longer than the HTTP parser's default limit of 8 MiB, with a Content-Length.
  const std::string body(9 << 20, 'y');
  server_.set(Act::Answer, response(body));
  auto r = std::make_shared<Received>();
  base::Error err = stream(request(), r);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r->body().size(), body.size());
}

TEST_F(HttpPeerTest, RefusedDeliveryEndsTheStreamWithoutError) {
  server_.set(Act::Answer, response(std::string(200000, 'z')));
  auto r = std::make_shared<Received>();
  r->refuse = true;
  base::Error err = stream(request(), r);
  EXPECT_FALSE(err) << err.text();
  EXPECT_TRUE(r->head);
  EXPECT_TRUE(r->chunks.empty());
  // The half-read response left the connection unusable; the next one dials.
  r = std::make_shared<Received>();
  ASSERT_FALSE(stream(request(), r));
  EXPECT_EQ(r->body().size(), 200000u);
  EXPECT_EQ(server_.accepted(), 2);
}

TEST_F(HttpPeerTest, StreamUploadsTheBodyPieceByPiece) {
  server_.set(Act::Echo);
  auto pipe = BodyPipe::create();
  auto r = std::make_shared<Received>();
  const base::Bytes first{'h', 'e', 'l', 'l', 'o', ' '}, second{'m', 'e', 's', 'h'};
  std::thread writer([&] {
    for (const auto& piece : {first, second}) {
      base::Error w = basetest::runOn(strand(), pipe->write(Context::background(), piece));
      EXPECT_FALSE(w) << w.text();
    }
  });
  base::Error err = stream(request("POST"), r, pipe, 10);
  writer.join();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(r->body(), "hello mesh");
  EXPECT_EQ(server_.lastRequest()[http::field::content_length], "10");
  // Once the exchange is over the pipe takes nothing more.
  base::Error late = basetest::runOn(strand(), pipe->write(Context::background(), first));
  EXPECT_TRUE(late);
}

}  // namespace
}  // namespace session
