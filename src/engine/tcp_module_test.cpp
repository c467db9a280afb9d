// The TCP module between two user-space stacks wired back to back in memory
// and operating-system sockets on 127.0.0.1:
//
//   peer stack 10.0.0.2 <--pump--> node stack 10.0.0.1 (the module)
//                                        |  expose: OS dial to a target acceptor
//                                        |  connect: OS listener for a local client
//
// Everything runs on a pool of threads; each test body on a strand of it.
#include "engine/tcp_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/quote.h"
#include "base/runtime.h"
#include "base/testing/async.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::tcp;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;

const auto kNodeAddress = make_address_v4("10.0.0.1");
const auto kPeerAddress = make_address_v4("10.0.0.2");
// 8 MiB, or 128 full reads of the 65536-byte buffer in readToEnd().
constexpr std::size_t kBulk = 8 << 20;

// Bytes in which loss, duplication and reordering show.
Bytes pattern(std::size_t n, std::uint64_t seed) {
  Bytes b(n);
  std::uint64_t x = seed;
  for (auto& c : b) {
    // A linear congruential step modulo 2^64. The top byte is taken because the low bits of such a
    // sequence repeat after short periods, which could hide a shifted or repeated block.
    x = x * 6364136223846793005u + 1442695040888963407u;
    c = static_cast<std::uint8_t>(x >> 56);
  }
  return b;
}

// The two overloads let the templates below end the sending side of either stream type. Receiving
// stays possible afterwards.
void halfClose(netstack::TcpStream* s) { s->shutdownSend(); }
void halfClose(tcp::socket* s) {
  error_code ignored;
  s->shutdown(tcp::socket::shutdown_send, ignored);
}

template <class S>
asio::awaitable<error_code> writeAll(S* s, const Bytes* bytes) {
  // The bytes are passed by pointer and not copied, so the caller must keep them alive until this
  // coroutine has finished.
  auto writing = asio::async_write(*s, asio::buffer(*bytes), base::use_nothrow);
  auto [ec, n] = co_await std::move(writing);
  co_return ec;
}

// What a stream delivered up to its end; `ec` is empty for an orderly end.
struct Received {
  error_code ec;
  Bytes bytes;
};

// Checks that `got` is `wanted` to an orderly end; `at` names the side.
void expectReceived(const Received& got, const Bytes& wanted, const char* at) {
  EXPECT_FALSE(got.ec) << at << ": " << got.ec.message();
  EXPECT_TRUE(got.bytes == wanted) << at << ": " << got.bytes.size() << " bytes";
}

template <class S>
asio::awaitable<Received> readToEnd(S* s) {
  Received got;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto reading = s->async_read_some(asio::buffer(buf), base::use_nothrow);
    auto [ec, n] = co_await std::move(reading);
    // Appended before the error is looked at, so bytes delivered together with an error are not
    // lost.
    got.bytes.insert(got.bytes.end(), buf.begin(), buf.begin() + n);
    if (ec) {
      // End of stream is the orderly case and leaves `ec` empty; anything else, such as a reset,
      // is kept for the caller to judge.
      if (ec != asio::error::eof) got.ec = ec;
      co_return got;
    }
  }
}

// Sends `text` into `from` and reads it out of `to`.
template <class A, class B>
asio::awaitable<bool> carries(A* from, B* to, std::string text) {
  // Held in the coroutine's frame, since writeAll() only borrows it through the pointer.
  const Bytes sent(text.begin(), text.end());
  auto writing = writeAll(from, &sent);
  const auto failed = co_await std::move(writing);
  if (failed) co_return false;
  // Reads exactly as many bytes as were sent, not to the end of the stream, so the connection can
  // be used again afterwards.
  Bytes got(sent.size());
  auto reading = asio::async_read(*to, asio::buffer(got), base::use_nothrow);
  auto [ec, n] = co_await std::move(reading);
  co_return !ec && got == sent;
}

// Checks that a spliced pair carries both ways and back; `when` names the
// check in a failure.
template <class A, class B>
asio::awaitable<void> expectTalks(A* a, B* b, std::string when) {
  auto there = carries(a, b, "ping");
  auto back = carries(b, a, "pong");
  const bool thereOk = co_await std::move(there);
  const bool backOk = co_await std::move(back);
  EXPECT_TRUE(thereOk && backOk) << when;
}

// A TCP acceptor on a loopback address, port chosen by the system.
struct Target {
  tcp::acceptor acceptor;
  Target(asio::any_io_executor ex, boost::asio::ip::address at = make_address_v4("127.0.0.1"),
         int backlog = tcp::acceptor::max_listen_connections)
      : acceptor(ex) {
    // The protocol is taken from the address, so the same code opens an IPv4 or an IPv6 acceptor.
    acceptor.open(tcp::endpoint(at, 0).protocol());
    acceptor.bind(tcp::endpoint(at, 0));
    acceptor.listen(backlog);
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  std::string text() const { return "127.0.0.1:" + std::to_string(port()); }
  asio::awaitable<tcp::socket> accept() {
    auto accepting = acceptor.async_accept(base::use_nothrow);
    auto [ec, s] = co_await std::move(accepting);
    // A failure is only recorded here; the socket is returned either way.
    EXPECT_FALSE(ec) << ec.message();
    co_return std::move(s);
  }
  // True when a connection waits to be accepted.
  bool pending() {
    // Without this switch accept() would block when nothing is waiting. A connection that is
    // waiting gets accepted and dropped, so a true answer uses it up.
    acceptor.non_blocking(true);
    error_code ec;
    tcp::socket s = acceptor.accept(ec);
    acceptor.non_blocking(false);
    return !ec;
  }
};

asio::awaitable<base::Result<tcp::socket>> dialLoopback(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  auto connecting =
      s.async_connect(tcp::endpoint(make_address_v4("127.0.0.1"), port), base::use_nothrow);
  // Completes on the kernel's handshake with the listening socket, before the module has accepted
  // or dialled anything.
  auto [ec] = co_await std::move(connecting);
  if (ec) co_return base::Error::fromCode(ec);
  co_return std::move(s);
}

// Connections to the remote `port` of 127.0.0.1 in the state SYN_SENT, from
// the kernel's table.
int synSentTo(std::uint16_t port) {
  int n = 0;
  // IPv4 and IPv6 sockets are listed in separate tables. A table that cannot be opened yields no
  // lines and adds nothing.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    // The first line holds the column titles.
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const auto colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      // The table writes ports in hexadecimal: port 8080 appears as 1F90 and is parsed back with
      // base 16. State 02 is SYN_SENT.
      if (std::stoul(remote.substr(colon + 1), nullptr, 16) == port && state == "02") ++n;
    }
  }
  return n;
}

// Waits until `done` holds, polling every few milliseconds, at most `limit`.
asio::awaitable<bool> until(std::function<bool()> done, std::chrono::milliseconds limit = 10s) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The condition is tested before the clock, so one that already holds returns true without any
  // wait.
  for (auto end = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    timer.expires_after(5ms);
    auto waiting = timer.async_wait(base::use_nothrow);
    co_await std::move(waiting);
  }
  co_return true;
}

class TcpModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto node = netstack::Stack::create(kNodeAddress);
    auto peer = netstack::Stack::create(kPeerAddress);
    // ASSERT is possible here because SetUp() is a plain function. It leaves with a bare return,
    // which a coroutine does not allow, so the coroutines below use EXPECT and test the value
    // themselves.
    ASSERT_TRUE(node.ok() && peer.ok());
    node_.emplace(std::move(*node));
    peer_.emplace(std::move(*peer));
    // Only this direction watches the cut flag; packets from the peer to the node always pass.
    asio::co_spawn(rt_.executor(), pump(node_->tun(), peer_->tun(), &nodeToPeerCut_),
                   [this](std::exception_ptr) { pumpEnded(); });
    asio::co_spawn(rt_.executor(), pump(peer_->tun(), node_->tun(), nullptr),
                   [this](std::exception_ptr) { pumpEnded(); });
    module_ = TcpModule::create(rt_.executor(), *node_, kNodeAddress, true);
  }

  void TearDown() override {
    // The module goes first because it needs the stack until its shutdown has ended. A test that
    // has already shut it down comes here again with no listener or connection left.
    if (module_) run(module_->shutdown());
    node_->close();
    peer_->close();
    // Closing the stacks ends the pumps' reads. The pumps use members of this fixture, so they
    // must have ended before it is destroyed.
    EXPECT_TRUE(pumpsEnded_.blockingWaitFor(10s));
  }

  // Carries every packet from `from` into `to`, or drops it while `*cut`.
  asio::awaitable<void> pump(std::shared_ptr<wg::Tun> from, std::shared_ptr<wg::Tun> to,
                             const std::atomic<bool>* cut) {
    // 65535 bytes is the largest size an IPv4 packet can have, so one buffer fits any packet.
    std::vector<std::uint8_t> buf(65535);
    for (;;) {
      auto reading = from->read(buf);
      auto n = co_await std::move(reading);
      if (!n) co_return;
      if (cut && *cut) {
        // Raised once a packet has been read and thrown away, which tells a waiting test that
        // something really was sent.
        dropped_.raise();
        continue;
      }
      auto writing = to->write(std::span(buf).first(*n));
      const auto failed = co_await std::move(writing);
      if (failed) co_return;
    }
  }
  void pumpEnded() {
    // The increment is atomic, so exactly one of the two pumps sees the value 2, even if both end
    // at the same moment.
    if (++pumps_ == 2) pumpsEnded_.raise();
  }

  // Runs `body` on a strand of the pool to its end, at most 60 seconds.
  void run(asio::awaitable<void> body) {
    basetest::runOn(asio::make_strand(rt_.executor()), std::move(body), 60s);
  }

  asio::awaitable<base::Result<netstack::TcpStream>> peerDial(std::uint16_t port) {
    // Bounds the dial well below the 60 seconds of run(), so a dial that hangs fails with an error
    // of its own.
    auto ctx = base::Context::withTimeout(base::Context::background(), 10s);
    auto dialing = peer_->dial(ctx, {kNodeAddress, port});
    co_return co_await std::move(dialing);
  }

  // The port exposed with `target`; none, and a failure, when expose fails.
  asio::awaitable<std::optional<std::uint16_t>> exposeOn(std::uint16_t port, std::string target) {
    auto exposing = module_->expose(port, target);
    auto exposed = co_await std::move(exposing);
    // The text names the target, because several tests and loop rounds share this helper.
    EXPECT_TRUE(exposed.ok()) << target << ": " << exposed.error().text();
    if (!exposed) co_return std::nullopt;
    co_return *exposed;
  }

  // A connection from the peer through the exposed `port`, and its other end
  // as `target` accepted it; none, and a failure, when the dial fails.
  struct Exposed {
    std::uint16_t port;
    netstack::TcpStream peer;
    tcp::socket target;
  };
  asio::awaitable<std::optional<Exposed>> dialExposed(std::uint16_t port, Target* target) {
    auto dialing = peerDial(port);
    auto peer = co_await std::move(dialing);
    EXPECT_TRUE(peer.ok()) << "port " << port << ": " << peer.error().text();
    if (!peer) co_return std::nullopt;
    auto accepting = target->accept();
    auto accepted = co_await std::move(accepting);
    co_return Exposed{port, std::move(*peer), std::move(accepted)};
  }

  // The same through a new port exposed for `target`, named as `text` (its
  // own address when empty), checked to carry both ways.
  asio::awaitable<std::optional<Exposed>> exposeAndDial(Target* target, std::string text = "") {
    if (text.empty()) text = target->text();
    auto exposing = exposeOn(0, text);
    auto port = co_await std::move(exposing);
    if (!port) co_return std::nullopt;
    EXPECT_NE(*port, 0);
    auto dialing = dialExposed(*port, target);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return std::nullopt;
    auto talking = expectTalks(&conn->peer, &conn->target, "spliced to " + text);
    co_await std::move(talking);
    co_return conn;
  }

  // A connection from the peer through a port exposed for `target`, before
  // (or without) the target's accept; none, and a failure, when a step fails.
  struct Unanswered {
    std::uint16_t port;
    netstack::TcpStream peer;
  };
  asio::awaitable<std::optional<Unanswered>> exposeAndDialUnanswered(Target* target) {
    auto exposing = exposeOn(0, target->text());
    auto port = co_await std::move(exposing);
    if (!port) co_return std::nullopt;
    auto dialing = peerDial(*port);
    auto conn = co_await std::move(dialing);
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    if (!conn) co_return std::nullopt;
    co_return Unanswered{*port, std::move(*conn)};
  }

  // A local client's connection through the module's `localPort`, and its
  // other end as the peer's `service` accepted it.
  struct Connected {
    tcp::socket client;
    netstack::TcpStream service;
  };
  asio::awaitable<std::optional<Connected>> dialConnected(std::uint16_t localPort,
                                                          netstack::TcpListener* service) {
    // The client is connected by the kernel alone; the accept below is what shows that the module
    // dialled through the stack.
    auto dialing = dialLoopback(localPort);
    auto client = co_await std::move(dialing);
    EXPECT_TRUE(client.ok()) << "port " << localPort << ": " << client.error().text();
    auto accepting = service->accept();
    auto accepted = co_await std::move(accepting);
    EXPECT_TRUE(accepted.ok()) << accepted.error().text();
    if (!client || !accepted) co_return std::nullopt;
    co_return Connected{std::move(*client), std::move(*accepted)};
  }

  // A listener on the peer's stack and the module's local port that leads to it.
  struct Service {
    netstack::TcpListener listener;
    std::uint16_t localPort;
  };
  asio::awaitable<std::optional<Service>> connectToService() {
    // Port 0 lets the peer's stack choose, and the chosen port is read back for connect().
    auto listening = peer_->listen(0);
    auto service = co_await std::move(listening);
    EXPECT_TRUE(service.ok()) << service.error().text();
    if (!service) co_return std::nullopt;
    auto connecting = module_->connect(0, kPeerAddress, service->localEndpoint().port);
    auto local = co_await std::move(connecting);
    EXPECT_TRUE(local.ok()) << local.error().text();
    if (!local) co_return std::nullopt;
    // connect() must report the port it really bound, not the 0 it was asked for.
    EXPECT_NE(*local, 0);
    co_return Service{std::move(*service), *local};
  }

  // Declared first and so destroyed last, after the stacks and the module that use its executor.
  base::Runtime rt_{4};
  std::optional<netstack::Stack> node_, peer_;
  // Declared after the stacks, so it is destroyed before them, as the module's reference to its
  // stack requires.
  std::shared_ptr<TcpModule> module_;
  // Atomic because a test sets it while a pump reads it on another thread of the pool.
  std::atomic<bool> nodeToPeerCut_ = false;
  base::Event dropped_;  // a packet was dropped on the cut wire
  std::atomic<int> pumps_ = 0;
  base::Event pumpsEnded_;
};

TEST_F(TcpModuleTest, ExposeOfPortZeroThenReopenWithAnotherTargetOnTheSameListener) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Target first(ex), second(ex);
    auto dialing = exposeAndDial(&first);
    auto before = co_await std::move(dialing);
    if (!before) co_return;
    const std::uint16_t port = before->port;

    auto closing = module_->unexpose(port);
    co_await std::move(closing);
    auto reopening = module_->expose(port, second.text());
    auto again = co_await std::move(reopening);
    EXPECT_TRUE(again.ok() && *again == port) << again.error().text();

    auto redialing = dialExposed(port, &second);
    auto after = co_await std::move(redialing);
    if (!after) co_return;
    auto talkingAfter = expectTalks(&after->peer, &after->target, "the second target");
    co_await std::move(talkingAfter);
    EXPECT_FALSE(first.pending());
    // The connection spliced before the reopening still runs to its old target.
    auto talkingBefore = expectTalks(&before->peer, &before->target, "spliced before");
    co_await std::move(talkingBefore);
  }());
}

TEST_F(TcpModuleTest, AfterUnexposeNewConnectionsAreClosedAndSplicedOnesKeepWorking) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Target target(ex);
    auto dialing = exposeAndDial(&target);
    auto spliced = co_await std::move(dialing);
    if (!spliced) co_return;
    const std::uint16_t port = spliced->port;  // spliced: the dial has completed

    auto closing = module_->unexpose(port);
    co_await std::move(closing);
    // Neither an unknown port nor a second unexpose waits for anything.
    auto unknown = module_->unexpose(port + 1);
    co_await std::move(unknown);
    auto twice = module_->unexpose(port);
    co_await std::move(twice);

    auto redialing = peerDial(port);
    auto late = co_await std::move(redialing);
    EXPECT_TRUE(late.ok()) << "the listener stays";
    if (!late) co_return;
    auto reading = readToEnd(&*late);
    auto got = co_await std::move(reading);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_FALSE(target.pending()) << "a closed gate dials nothing";

    auto talking = expectTalks(&spliced->peer, &spliced->target, "after unexpose");
    co_await std::move(talking);
  }());
}

// A target whose accept queue is full: the kernel drops the SYNs to it, so
// the module's dial waits until its limit.
struct SilentTarget {
  Target target;
  // Never accepted, and kept open with the struct so that its place in the queue stays taken.
  tcp::socket filler;
  explicit SilentTarget(asio::any_io_executor ex)
      : target(ex, make_address_v4("127.0.0.1"), 0), filler(ex) {
    // With a backlog of 0 Linux still queues one connection, and this one takes that place. The
    // call is synchronous, so the queue is full when the constructor returns.
    filler.connect(target.acceptor.local_endpoint());
  }
};

TEST_F(TcpModuleTest, ATargetThatNeverAnswersClosesTheIncomingConnectionAtTheLimit) {
  module_->setDialLimitForTest(200ms);
  run([&]() -> asio::awaitable<void> {
    SilentTarget silent(co_await asio::this_coro::executor);
    auto dialing = exposeAndDialUnanswered(&silent.target);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return;
    auto reading = readToEnd(&conn->peer);
    auto got = co_await std::move(reading);
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_EQ(synSentTo(silent.target.port()), 0);
  }());
}

TEST_F(TcpModuleTest, UnexposeCutsShortAndWaitsForTheDialsOfItsGate) {
  module_->setDialLimitForTest(std::chrono::hours(1));
  run([&]() -> asio::awaitable<void> {
    SilentTarget silent(co_await asio::this_coro::executor);
    auto dialing = exposeAndDialUnanswered(&silent.target);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return;
    const std::uint16_t targetPort = silent.target.port();
    std::function<bool()> started = [targetPort] { return synSentTo(targetPort) == 1; };
    auto waiting = until(std::move(started));
    const auto waitingDone = co_await std::move(waiting);
    EXPECT_TRUE(waitingDone) << "the dial never started";

    auto closing = module_->unexpose(conn->port);
    co_await std::move(closing);
    // Returned only after the dial ended, and with it its socket.
    EXPECT_EQ(synSentTo(targetPort), 0);
    auto reading = readToEnd(&conn->peer);
    auto got = co_await std::move(reading);
    EXPECT_TRUE(got.bytes.empty());
  }());
}

TEST_F(TcpModuleTest, APeerThatHalfClosesAfterItsRequestGetsTheWholeAnswer) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Target target(ex);
    const Bytes request = pattern(kBulk, 1), answer = pattern(kBulk, 2);
    auto dialing = exposeAndDial(&target);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return;

    // The target answers only once the request has ended.
    auto serve = [](tcp::socket* s, const Bytes* answer) -> asio::awaitable<Received> {
      auto reading = readToEnd(s);
      auto got = co_await std::move(reading);
      auto writing = writeAll(s, answer);
      const auto writingDone = co_await std::move(writing);
      EXPECT_FALSE(writingDone);
      s->close();
      co_return got;
    };
    auto ask = [](netstack::TcpStream* s, const Bytes* request) -> asio::awaitable<Received> {
      auto writing = writeAll(s, request);
      const auto writingDone = co_await std::move(writing);
      EXPECT_FALSE(writingDone);
      halfClose(s);
      auto reading = readToEnd(s);
      co_return co_await std::move(reading);
    };
    auto serving = serve(&conn->target, &answer);
    auto asking = ask(&conn->peer, &request);
    auto both = std::move(serving) && std::move(asking);
    auto [atTarget, atPeer] = co_await std::move(both);
    expectReceived(atTarget, request, "target");
    expectReceived(atPeer, answer, "peer");
  }());
}

template <class S>
asio::awaitable<void> sendThenHalfClose(S* s, const Bytes* out) {
  auto writing = writeAll(s, out);
  const auto failed = co_await std::move(writing);
  EXPECT_FALSE(failed) << failed.message();
  // Sent even after a failed write, so the other end does not wait for more.
  halfClose(s);
}

// Sends `out` and half-closes while reading everything the other end sends.
template <class S>
asio::awaitable<Received> sendAndReceive(S* s, const Bytes* out) {
  // Reading has to run beside writing. If both ends only wrote, the buffers between them could
  // fill up and neither would get on.
  auto receiving = readToEnd(s);
  auto sending = sendThenHalfClose(s, out);
  auto both = std::move(receiving) && std::move(sending);
  // The sending half yields no value, so the combined result is just what was received.
  co_return co_await std::move(both);
}

TEST_F(TcpModuleTest, ConnectCarriesBothWaysAtOnce) {
  run([&]() -> asio::awaitable<void> {
    auto connecting = connectToService();
    auto service = co_await std::move(connecting);
    if (!service) co_return;
    auto dialing = dialConnected(service->localPort, &service->listener);
    auto conn = co_await std::move(dialing);
    if (!conn) co_return;

    const Bytes up = pattern(kBulk, 3), down = pattern(kBulk, 4);
    auto clientSide = sendAndReceive(&conn->client, &up);
    auto peerSide = sendAndReceive(&conn->service, &down);
    auto both = std::move(clientSide) && std::move(peerSide);
    auto [atClient, atPeer] = co_await std::move(both);
    expectReceived(atClient, down, "client");
    expectReceived(atPeer, up, "peer");
  }());
}

TEST_F(TcpModuleTest, StopLeavesConnectForwardersAndShutdownEndsEverything) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Target target(ex);
    auto connecting = connectToService();
    auto service = co_await std::move(connecting);
    if (!service) co_return;
    const std::uint16_t local = service->localPort;

    // One spliced connection each way.
    auto dialing = exposeAndDial(&target);
    auto in = co_await std::move(dialing);
    auto clientDialing = dialConnected(local, &service->listener);
    auto out = co_await std::move(clientDialing);
    if (!in || !out) co_return;
    const std::uint16_t exposed = in->port;
    auto talkingOutBefore = expectTalks(&out->client, &out->service, "out, before stop");
    co_await std::move(talkingOutBefore);

    auto stopping = module_->stop();
    co_await std::move(stopping);
    auto lateDialing = peerDial(exposed);
    auto late = co_await std::move(lateDialing);
    EXPECT_TRUE(late.ok());
    if (late) {
      auto reading = readToEnd(&*late);
      const auto got = co_await std::move(reading);
      EXPECT_TRUE(got.bytes.empty()) << "the gate is closed";
    }
    auto secondDialing = dialConnected(local, &service->listener);
    auto second = co_await std::move(secondDialing);
    if (!second) co_return;
    auto talkingNew = expectTalks(&second->client, &second->service, "the forwarder runs on");
    co_await std::move(talkingNew);
    auto talkingIn = expectTalks(&in->peer, &in->target, "in, after stop");
    co_await std::move(talkingIn);
    auto talkingOut = expectTalks(&out->client, &out->service, "out, after stop");
    co_await std::move(talkingOut);

    auto shuttingDown = module_->shutdown();
    co_await std::move(shuttingDown);
    // Returned after the accept tasks ended, so the OS listener is closed.
    tcp::socket refused(ex);
    error_code ec;
    refused.connect(tcp::endpoint(make_address_v4("127.0.0.1"), local), ec);
    EXPECT_TRUE(ec) << "still listening";
    auto redialing = peerDial(exposed);
    const auto redialed = co_await std::move(redialing);
    EXPECT_FALSE(redialed.ok());
    // Every spliced connection has ended at both its ends.
    auto r1 = readToEnd(&in->peer);
    co_await std::move(r1);
    auto r2 = readToEnd(&in->target);
    co_await std::move(r2);
    auto r3 = readToEnd(&out->client);
    co_await std::move(r3);
    auto r4 = readToEnd(&out->service);
    co_await std::move(r4);
    auto r5 = readToEnd(&second->client);
    co_await std::move(r5);
    auto r6 = readToEnd(&second->service);
    co_await std::move(r6);
    // No task holds the module any more.
    std::function<bool()> alone = [this] { return module_.use_count() == 1; };
    auto released = until(std::move(alone));
    const auto releasedDone = co_await std::move(released);
    EXPECT_TRUE(releasedDone);

    auto exposingAfter = module_->expose(0, target.text());
    auto after = co_await std::move(exposingAfter);
    EXPECT_EQ(after.error().text(), "module shut down");
    auto reopening = module_->expose(exposed, target.text());
    auto reopened = co_await std::move(reopening);
    EXPECT_EQ(reopened.error().text(), "module shut down");
    auto connectingAfter = module_->connect(0, kPeerAddress, 80);
    auto connectedAfter = co_await std::move(connectingAfter);
    EXPECT_EQ(connectedAfter.error().text(), "module shut down");
  }());
}

TEST_F(TcpModuleTest, ShutdownEndsAForwardingDialInProgress) {
  // Set before anything is dialled, so even the first packet from the node's stack is dropped.
  nodeToPeerCut_ = true;
  run([&]() -> asio::awaitable<void> {
    auto connecting = module_->connect(0, kPeerAddress, 80);
    auto local = co_await std::move(connecting);
    EXPECT_TRUE(local.ok());
    if (!local) co_return;
    // The local handshake is done by the kernel and does not cross the cut wire, so it succeeds.
    auto dialing = dialLoopback(*local);
    auto client = co_await std::move(dialing);
    EXPECT_TRUE(client.ok());
    if (!client) co_return;
    // The stack's SYN went out and was dropped: the dial waits.
    auto dropping = dropped_.wait();
    co_await std::move(dropping);

    // The dial's own limit is kDialLimit, 15 seconds, and it is left unchanged. shutdown() has to
    // end the dial by cancelling its context.
    auto shuttingDown = module_->shutdown();
    co_await std::move(shuttingDown);
    auto reading = readToEnd(&*client);
    const auto got = co_await std::move(reading);
    // The client was listed when it was admitted, so it is closed although no stream to the peer
    // ever came about.
    EXPECT_TRUE(got.bytes.empty());
  }());
}

TEST_F(TcpModuleTest, TargetsInEveryForm) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    struct Case {
      const char* host;  // %d stands for the target's port
      const char* address;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1:%d", "127.0.0.1"}, {"localhost:%d", "127.0.0.1"}, {"[::1]:%d", "::1"}};
    for (const auto& c : cases) {
      std::optional<Target> target;
      try {
        target.emplace(ex, boost::asio::ip::make_address(c.address));
      } catch (const boost::system::system_error& e) {
        std::cerr << "no listener on " << c.address << " here: " << e.what() << "\n";
        continue;
      }
      std::string text = c.host;
      text.replace(text.find("%d"), 2, std::to_string(target->port()));
      auto dialing = exposeAndDial(&*target, text);
      co_await std::move(dialing);
    }
  }());
}

TEST_F(TcpModuleTest, ErrorsOfExposeAndConnect) {
  run([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The texts fail at different checks: "localhost" has no colon, "::1" leaves the host ":",
    // "[::1" has no closing bracket, and "[a]:8[0" has a stray one in the port. The last also
    // shows that quotes and newlines are escaped in the message.
    const std::vector<std::string> bads = {"localhost", "",        "::1",         "::1:80",
                                           "a:b:80",    "[::1]",   "[::1",        "[::1]x:80",
                                           "x]:80",     "[a]:8[0", "\"quoted\"\n"};
    for (const auto& bad : bads) {
      auto exposing = module_->expose(0, bad);
      auto r = co_await std::move(exposing);
      EXPECT_EQ(r.error().text(), "target " + base::quote(bad) + ": not host:port");
    }

    // Shares the node's stack with the module under test. It needs no shutdown because both calls
    // fail before they open a listener.
    auto disabled = TcpModule::create(ex, *node_, kNodeAddress, false);
    // The target is well formed, so the error can only come from the module being disabled.
    auto exposing = disabled->expose(0, "127.0.0.1:80");
    auto exposed = co_await std::move(exposing);
    EXPECT_EQ(exposed.error().text(), "module disabled: run brisel with -tcp");
    auto connecting = disabled->connect(0, kPeerAddress, 80);
    auto connected = co_await std::move(connecting);
    EXPECT_EQ(connected.error().text(), "module disabled: run brisel with -tcp");

    // A port taken on the stack, by another listener or by an exposed port.
    auto listening = node_->listen(0);
    auto taken = co_await std::move(listening);
    EXPECT_TRUE(taken.ok());
    if (!taken) co_return;
    const auto takenPort = taken->localEndpoint().port;
    auto relistening = node_->listen(takenPort);
    const auto relistened = co_await std::move(relistening);
    // The stack's own wording is taken as the reference, so the checks below hold expose() to
    // passing it on unchanged.
    const auto stackError = relistened.error();
    EXPECT_TRUE(stackError);
    // Nothing has to listen on the target: expose() does not dial until a connection arrives.
    auto onTaken = module_->expose(takenPort, "127.0.0.1:80");
    const auto onTakenDone = co_await std::move(onTaken);
    EXPECT_EQ(onTakenDone.error().text(), stackError.text());
    auto first = module_->expose(0, "127.0.0.1:80");
    auto firstPort = co_await std::move(first);
    EXPECT_TRUE(firstPort.ok());
    if (!firstPort) co_return;
    // The gate is open, so the new target must not replace the old one. The call goes on to
    // listen() and gets the stack's error.
    auto second = module_->expose(*firstPort, "127.0.0.1:81");
    const auto secondDone = co_await std::move(second);
    EXPECT_EQ(secondDone.error().text(), stackError.text());

    // A local port taken on the system.
    Target busy(ex);
    auto connectingBusy = module_->connect(busy.port(), kPeerAddress, 80);
    auto onBusy = co_await std::move(connectingBusy);
    EXPECT_FALSE(onBusy.ok());
    // Compares only the beginning, since rfind() from position 0 can match nowhere else. The rest
    // is the system's own text and differs between machines.
    EXPECT_EQ(onBusy.error().text().rfind("listen tcp " + busy.text() + ": ", 0), 0u)
        << onBusy.error().text();
  }());
}

}  // namespace
}  // namespace engine
