// The WebSocket client against a peer that completes the opening handshake
// and then never answers: what a runtime that ends under the client's
// waiting tasks must still free.
#include "base/websocket.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <optional>
#include <thread>

#include "base/base64.h"
#include "base/testing/async.h"

namespace base {
namespace {

namespace ip = asio::ip;
using namespace std::chrono_literals;
using basetest::eventually;

// A WebSocket peer on 127.0.0.1 for one connection: it answers the opening
// handshake, then reads (from the start, or once told to) without ever
// answering a ping, and notes what arrives and when the client's side of
// the connection ends.
class SilentPeer {
 public:
  explicit SilentPeer(bool reads) : reading_(reads), thread_([this] { serve(); }) {}
  ~SilentPeer() {
    running_ = false;
    thread_.join();
  }
  std::string url() const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }
  std::size_t received() const { return received_; }
  bool ended() const { return ended_; }
  void read() { reading_ = true; }

 private:
  void serve() {
    boost::system::error_code ec;
    ip::tcp::socket conn(io_);
    acceptor_.accept(conn, ec);
    if (ec) return;
    asio::streambuf request;
    asio::read_until(conn, request, "\r\n\r\n", ec);
    if (ec) return;
    const std::string head(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
    request.consume(request.size());
    const std::string field = "Sec-WebSocket-Key: ";
    const auto at = head.find(field);
    if (at == std::string::npos) return;
    const auto begin = at + field.size();
    const std::string accept = head.substr(begin, head.find("\r\n", begin) - begin) +
                               "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(accept.data()), accept.size(), digest);
    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        encodeBase64(digest) + "\r\n\r\n";
    asio::write(conn, asio::buffer(reply), ec);
    conn.non_blocking(true);
    std::array<char, 256> buf;
    // At most 20 s, 10 ms a round.
    for (int round = 0; round < 2000 && running_; ++round) {
      if (!reading_) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const std::size_t n = conn.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      if (ec) break;
      received_ += n;
    }
    ended_ = running_.load();
  }

  asio::io_context io_;
  ip::tcp::acceptor acceptor_{io_, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0)};
  std::atomic<bool> running_{true};
  std::atomic<bool> reading_;
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

// The tasks hold `alive` for as long as they exist.
asio::awaitable<void> pingOnce(std::shared_ptr<WebSocket> socket, std::shared_ptr<int> alive) {
  auto ping = socket->ping(Context::background());
  (void)co_await std::move(ping);
}

asio::awaitable<void> writeOnce(std::shared_ptr<WebSocket> socket, std::size_t size,
                                std::shared_ptr<int> alive) {
  auto write = socket->write(Context::background(), false, std::string(size, 'x'));
  (void)co_await std::move(write);
}

// The runtime ends (here: its io_context is never run again) while one of
// the socket's tasks waits on the strand. Its end must still free the task
// and the socket, and so end the connection, instead of leaving them to
// hold each other.
TEST(WebSocketTest, ARuntimeEndingUnderAWaitingTaskStillEndsTheConnection) {
  const struct {
    const char* name;
    bool peerReads;
    std::function<void(asio::io_context&, std::shared_ptr<WebSocket>, std::shared_ptr<int>)> start;
  } cases[] = {
      {"a ping waiting for its pong", true,
       [](asio::io_context& io, std::shared_ptr<WebSocket> s, std::shared_ptr<int> alive) {
         asio::co_spawn(io, pingOnce(std::move(s), std::move(alive)), asio::detached);
       }},
      // More than the connection's buffers hold, so that the write stays
      // under way while the peer does not read.
      {"a write waiting for its turn", false,
       [](asio::io_context& io, std::shared_ptr<WebSocket> s, std::shared_ptr<int> alive) {
         asio::co_spawn(io, writeOnce(s, 64 << 20, alive), asio::detached);
         asio::co_spawn(io, writeOnce(s, 1, alive), asio::detached);
       }},
  };
  for (const auto& c : cases) {
    SilentPeer peer(c.peerReads);
    std::optional<asio::io_context> io(std::in_place);
    auto dial = dialWebSocket(Context::background(), peer.url(), 1024);
    auto dialed = basetest::runHere(*io, std::move(dial));
    ASSERT_TRUE(dialed) << c.name << ": " << dialed.error().text();
    std::shared_ptr<WebSocket> socket = std::move(*dialed);
    auto alive = std::make_shared<int>();
    const std::weak_ptr<int> tasks = alive;
    c.start(*io, socket, std::move(alive));
    io->restart();  // the dial left it out of work, and so stopped
    if (c.peerReads) {
      ASSERT_TRUE(eventually([&] {
        io->poll();
        return peer.received() > 0;
      })) << c.name
          << ": nothing left";
    }
    // What is ready runs, until the tasks wait.
    for (int round = 0; round < 1000; ++round) {
      if (io->poll() == 0) break;
    }
    socket.reset();
    io.reset();
    EXPECT_TRUE(tasks.expired()) << c.name << ": the tasks were not freed";
    peer.read();
    EXPECT_TRUE(eventually([&] { return peer.ended(); }, 5000ms))
        << c.name << ": the peer still has the connection";
  }
}

}  // namespace
}  // namespace base
