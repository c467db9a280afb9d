// The responder's sockets on 127.0.0.1 with port 0.
#include "lan/server.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/runtime.h"
#include "base/testing/async.h"
#include "lan/testing/dns.h"

namespace lan {
namespace {

using namespace dnstest;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace ip = asio::ip;
using Clock = std::chrono::steady_clock;

// Where the tests' responders listen: a free port of 127.0.0.1.
const ip::udp::endpoint kLoopback(ip::make_address_v4("127.0.0.1"), 0);

std::shared_ptr<const View> viewWithLaptopAt(const char* address) {
  auto v = View::create("mesh.example", "family", {{"laptop", "K1", ip::make_address(address)}},
                        {"node", "K0", ip::make_address("10.0.0.1")});
  EXPECT_TRUE(v.ok()) << v.error().text();
  return *v;
}

using basetest::runOn;

// `op`'s value, or none when `limit` passes first.
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> op, Clock::duration limit) {
  asio::steady_timer t(co_await asio::this_coro::executor, limit);
  auto race = std::move(op) || t.async_wait(base::use_nothrow);
  auto r = co_await std::move(race);
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// Holds queries in the view procedure, so that their connections stay busy
// answering; each held query holds one thread.
class Gate {
 public:
  // Holds the next `n` queries until open is called.
  void hold(int n) {
    std::lock_guard lock(mu_);
    toHold_ = n;
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mu_);
      toHold_ = 0;
      open_ = true;
    }
    opened_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    if (toHold_ == 0) return;
    --toHold_;
    ++held_;
    opened_.wait(lock, [this] { return open_; });
    --held_;
  }
  int held() {
    std::lock_guard lock(mu_);
    return held_;
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  int toHold_ = 0;
  bool open_ = true;
  int held_ = 0;
};

class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(TCPLimits l = {}, unsigned threads = 2) : limits(l), rt(threads) {}

  void SetUp() override {
    auto s = listen(
        rt.executor(), kLoopback,
        [this] {
          gate.pass();
          return view.load();
        },
        limits);
    ASSERT_TRUE(s.ok()) << s.error().text();
    server = std::move(*s);
    ASSERT_NE(server->port(), 0);
  }
  void TearDown() override {
    gate.open();
    if (server) runOn(rt.executor(), close(), 5s);
  }

  asio::awaitable<bool> close() {
    co_await server->close();
    co_return true;
  }

  ip::udp::endpoint udpAt() const { return {ip::make_address_v4("127.0.0.1"), server->port()}; }
  ip::tcp::endpoint tcpAt() const { return {ip::make_address_v4("127.0.0.1"), server->port()}; }

  // Sends each datagram in turn and gives the first reply, if one comes within a second.
  std::optional<Bytes> udpExchange(std::vector<Bytes> datagrams) {
    return runOn(rt.executor(), [&]() -> asio::awaitable<std::optional<Bytes>> {
      ip::udp::socket s(co_await asio::this_coro::executor, ip::udp::v4());
      for (const auto& d : datagrams)
        co_await s.async_send_to(asio::buffer(d), udpAt(), base::use_nothrow);
      Bytes buf(65536);
      auto receiving = within(s.async_receive(asio::buffer(buf), base::use_nothrow), 1s);
      auto r = co_await std::move(receiving);
      if (!r || std::get<0>(*r)) co_return std::nullopt;
      buf.resize(std::get<1>(*r));
      co_return buf;
    }());
  }

  std::optional<Reply> udpQuery(const Bytes& q) {
    auto out = udpExchange({q});
    if (!out) return std::nullopt;
    return readReply(*out);
  }

  ip::tcp::socket connect() {
    ip::tcp::socket s(rt.io());
    boost::system::error_code ec;
    s.connect(tcpAt(), ec);
    EXPECT_FALSE(ec) << ec.message();
    return s;
  }

  // Writes `bytes` and reads `replies` framed replies, each within `limit`.
  std::vector<Bytes> tcpExchange(ip::tcp::socket& s, const Bytes& bytes, int replies,
                                 Clock::duration limit = 2s) {
    return runOn(rt.executor(), [&]() -> asio::awaitable<std::vector<Bytes>> {
      std::vector<Bytes> out;
      if (!bytes.empty()) {
        auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes), base::use_nothrow);
        if (ec) co_return out;
      }
      for (int i = 0; i < replies; ++i) {
        std::array<std::uint8_t, 2> len{};
        auto reading = within(asio::async_read(s, asio::buffer(len), base::use_nothrow), limit);
        auto r = co_await std::move(reading);
        if (!r || std::get<0>(*r)) co_return out;
        Bytes msg(len[0] << 8 | len[1]);
        auto readingMsg = within(asio::async_read(s, asio::buffer(msg), base::use_nothrow), limit);
        auto m = co_await std::move(readingMsg);
        if (!m || std::get<0>(*m)) co_return out;
        out.push_back(std::move(msg));
      }
      co_return out;
    }());
  }

  // Whether the server ends the connection (end of stream or reset) within `limit`.
  bool closedWithin(ip::tcp::socket& s, Clock::duration limit) {
    return runOn(rt.executor(), [&]() -> asio::awaitable<bool> {
      std::array<std::uint8_t, 1> b{};
      auto reading = within(s.async_read_some(asio::buffer(b), base::use_nothrow), limit);
      auto r = co_await std::move(reading);
      co_return r&& std::get<0>(*r);
    }());
  }

  // Sends `bytes` one at a time, `every` apart, and then nothing, until the
  // server ends the connection: when that came, or none when a reply came
  // instead or nothing within `limit`.
  std::optional<Clock::time_point> trickleUntilClosed(ip::tcp::socket& s, const Bytes& bytes,
                                                      Clock::duration every,
                                                      Clock::duration limit) {
    return runOn(rt.executor(), [&]() -> asio::awaitable<std::optional<Clock::time_point>> {
      auto send = [&]() -> asio::awaitable<void> {
        asio::steady_timer pause(co_await asio::this_coro::executor);
        for (std::uint8_t b : bytes) {
          auto [ec, n] = co_await asio::async_write(s, asio::buffer(&b, 1), base::use_nothrow);
          if (ec) break;
          pause.expires_after(every);
          co_await pause.async_wait(base::use_nothrow);
        }
        pause.expires_at(Clock::time_point::max());
        co_await pause.async_wait(base::use_nothrow);
      };
      std::array<std::uint8_t, 1> b{};
      auto sending = send();
      asio::steady_timer t(co_await asio::this_coro::executor, limit);
      auto op = s.async_read_some(asio::buffer(b), base::use_nothrow) || std::move(sending) ||
                t.async_wait(base::use_nothrow);
      auto r = co_await std::move(op);
      if (r.index() != 0 || !std::get<0>(std::get<0>(r))) co_return std::nullopt;
      co_return Clock::now();
    }());
  }

  const TCPLimits limits;
  Gate gate;
  base::Runtime rt;
  std::atomic<std::shared_ptr<const View>> view;
  std::unique_ptr<Server> server;
};

Bytes framed(const Bytes& msg) {
  Bytes b;
  put16(b, static_cast<std::uint16_t>(msg.size()));
  return cat(b, msg);
}

std::string addressOf(const std::optional<Reply>& r) {
  if (!r || r->answers.size() != 1 || r->answers[0].rdata.size() != 4) return "no address";
  const auto& d = r->answers[0].rdata;
  return ip::address_v4({d[0], d[1], d[2], d[3]}).to_string();
}

TEST_F(ServerTest, UdpAnswersFromTheViewOfTheMoment) {
  const Bytes q = query("Laptop.family.mesh.example", 1);
  auto r = udpQuery(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rcode(), 2) << "no view published yet";

  view.store(viewWithLaptopAt("10.0.0.5"));
  r = udpQuery(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rcode(), 0);
  EXPECT_TRUE(r->aa());
  EXPECT_EQ(r->answers[0].owner, "Laptop.family.mesh.example.");
  EXPECT_EQ(addressOf(r), "10.0.0.5");

  view.store(viewWithLaptopAt("10.0.0.7"));
  EXPECT_EQ(addressOf(udpQuery(q)), "10.0.0.7");
  auto c = connect();
  auto replies = tcpExchange(c, framed(q), 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(addressOf(readReply(replies[0])), "10.0.0.7");
}

TEST_F(ServerTest, UdpDropsWhatGetsNoReply) {
  view.store(viewWithLaptopAt("10.0.0.5"));
  struct Case {
    const char* what;
    Bytes dropped;
  };
  const Bytes q = query("laptop.family.mesh.example", 1, 1, 1);
  const Case cases[] = {
      {"4,097 bytes", cat(q, Bytes(4097 - q.size(), 0))},
      {"a response", cat(header(1, 0x8000, 1), Bytes(q.begin() + 12, q.end()))},
      {"shorter than a header", Bytes(5, 0)},
  };
  for (const auto& c : cases) {
    // The datagrams are answered in order, so the first reply tells whether
    // the first datagram got one.
    auto out = udpExchange({c.dropped, query("laptop.family.mesh.example", 1, 1, 2)});
    ASSERT_TRUE(out) << c.what;
    EXPECT_EQ(readReply(*out)->id, 2) << c.what;
  }
  auto out = udpExchange({cat(q, Bytes(4096 - q.size(), 0))});
  ASSERT_TRUE(out) << "4,096 bytes are read";
  EXPECT_EQ(addressOf(readReply(*out)), "10.0.0.5");
}

TEST_F(ServerTest, TcpFramesMessagesOnOneConnection) {
  view.store(viewWithLaptopAt("10.0.0.5"));
  auto c = connect();
  // Two queries in one write, then a zero length and a response that get no
  // answer, then a third query: three replies in order.
  const Bytes two = cat(framed(query("laptop.family.mesh.example", 1, 1, 1)),
                        framed(query("nobody.family.mesh.example", 1, 1, 2)));
  const Bytes more =
      cat(cat(Bytes{0, 0}, framed(header(9, 0x8000, 0))), framed(query("mesh.example", 6, 1, 3)));
  auto replies = tcpExchange(c, cat(two, more), 3);
  ASSERT_EQ(replies.size(), 3u);
  const auto r1 = readReply(replies[0]), r2 = readReply(replies[1]), r3 = readReply(replies[2]);
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(r1->id, 1);
  EXPECT_EQ(addressOf(r1), "10.0.0.5");
  EXPECT_EQ(r2->id, 2);
  EXPECT_EQ(r2->rcode(), 3);
  EXPECT_EQ(r3->id, 3);
  EXPECT_EQ(r3->answers.size(), 1u);
  // A message split over writes is read whole.
  const Bytes split = framed(query("laptop.family.mesh.example", 1, 1, 4));
  EXPECT_TRUE(tcpExchange(c, Bytes(split.begin(), split.begin() + 5), 0).empty());
  replies = tcpExchange(c, Bytes(split.begin() + 5, split.end()), 1);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(readReply(replies[0])->id, 4);
}

// Limits far beyond the test's waits, so that no connection ends by them.
constexpr TCPLimits kLongLimits = {.idle = 30s, .exchange = 60s};

class PlacesTest : public ServerTest {
 protected:
  PlacesTest() : ServerTest(kLongLimits) {}
};

TEST_F(PlacesTest, NewConnectionTakesThePlaceOfTheOneWaitingLongest) {
  view.store(viewWithLaptopAt("10.0.0.5"));
  const Bytes q = framed(query("laptop.family.mesh.example", 1));
  // Every place taken by a connection that sends nothing, admitted in the
  // order they connect: the first has waited longest, though it has sent
  // part of a message since.
  std::vector<ip::tcp::socket> open;
  for (std::size_t i = 0; i < kMaxTCPConns; ++i) open.push_back(connect());
  EXPECT_TRUE(tcpExchange(open[0], Bytes(q.begin(), q.begin() + 5), 0).empty());

  std::vector<ip::tcp::socket> newcomers;
  for (std::size_t gone : {0, 1}) {
    newcomers.push_back(connect());
    EXPECT_EQ(tcpExchange(newcomers.back(), q, 1).size(), 1u) << "newcomer " << gone;
    EXPECT_TRUE(closedWithin(open[gone], 2s)) << "connection " << gone << " gives way";
  }
  for (std::size_t i = 2; i < kMaxTCPConns; ++i) {
    EXPECT_EQ(tcpExchange(open[i], q, 1).size(), 1u) << "connection " << i << " keeps its place";
  }

  // Once one ends, another is admitted.
  newcomers.front().close();
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    auto next = connect();
    admitted = tcpExchange(next, q, 1, 200ms).size() == 1;
  }
  EXPECT_TRUE(admitted);
}

// Two places; four threads, so that two held queries leave the server and
// the test enough to run on.
class BusyServerTest : public ServerTest {
 protected:
  BusyServerTest()
      : ServerTest({.conns = 2, .idle = kLongLimits.idle, .exchange = kLongLimits.exchange}, 4) {}
};

TEST_F(BusyServerTest, ConnectionsBeingAnsweredKeepTheirPlaces) {
  view.store(viewWithLaptopAt("10.0.0.5"));
  const Bytes q = framed(query("laptop.family.mesh.example", 1));
  auto busy = connect();
  ASSERT_EQ(tcpExchange(busy, q, 1).size(), 1u);
  // It sends nothing: the server marks a connection as waiting only after
  // its reply has left, which its client may see first.
  auto waiting = connect();

  // The first has waited longer, but once its query is being answered the
  // other gives way.
  gate.hold(2);
  EXPECT_TRUE(tcpExchange(busy, q, 0).empty());
  ASSERT_TRUE(basetest::eventually([&] { return gate.held() == 1; }, 2s));
  auto newcomer = connect();
  EXPECT_TRUE(tcpExchange(newcomer, q, 0).empty());
  EXPECT_TRUE(basetest::eventually([&] { return gate.held() == 2; }, 2s))
      << "the newcomer's query is not being answered";
  EXPECT_TRUE(closedWithin(waiting, 2s));

  // With every place busy, a further connection is closed at once.
  auto refused = connect();
  EXPECT_TRUE(closedWithin(refused, 2s));

  gate.open();
  EXPECT_EQ(tcpExchange(busy, {}, 1).size(), 1u);
  EXPECT_EQ(tcpExchange(newcomer, {}, 1).size(), 1u);
}

// One place; the idle limit short, the whole exchange's longer than the test.
class OnePlaceTest : public ServerTest {
 protected:
  OnePlaceTest() : ServerTest({.conns = 1, .idle = 300ms, .exchange = kLongLimits.exchange}) {}
};

// An answer that has taken the idle limit no longer keeps its place: in
// practice a reply its client leaves unread, here a query held in the view
// procedure.
TEST_F(OnePlaceTest, AnswerThatTakesTheIdleLimitGivesWay) {
  view.store(viewWithLaptopAt("10.0.0.5"));
  const Bytes q = framed(query("laptop.family.mesh.example", 1));
  auto slow = connect();
  gate.hold(1);
  EXPECT_TRUE(tcpExchange(slow, q, 0).empty());
  ASSERT_TRUE(basetest::eventually([&] { return gate.held() == 1; }, 2s));
  std::this_thread::sleep_for(limits.idle);

  auto newcomer = connect();
  EXPECT_EQ(tcpExchange(newcomer, q, 1).size(), 1u);
}

class ShortLimitServerTest : public ServerTest {
 protected:
  ShortLimitServerTest() : ServerTest({.idle = 300ms}) {}
};

TEST_F(ShortLimitServerTest, SlowSendersAreClosedByTheIdleLimit) {
  view.store(viewWithLaptopAt("10.0.0.5"));
  const Bytes q = framed(query("laptop.family.mesh.example", 1));
  struct Case {
    const char* what;
    bool answeredFirst;  // one query answered before the trickle starts
    Bytes bytes;
    Clock::duration every;
  };
  const Case cases[] = {
      {"nothing", false, {}, 0ms},
      {"a query, one byte every 50 ms", false, q, 50ms},
      {"half a query after a reply", true, Bytes(q.begin(), q.begin() + q.size() / 2), 0ms},
      {"zero lengths, one byte every 50 ms", false, Bytes(60, 0), 50ms},
  };
  for (const auto& c : cases) {
    // Before the server's limit starts: at the connect or at the reply.
    const auto start = Clock::now();
    auto s = connect();
    if (c.answeredFirst) {
      ASSERT_EQ(tcpExchange(s, q, 1).size(), 1u) << c.what;
    }
    // The closing comes at the idle limit, long before the whole exchange's 5 seconds.
    const auto closed = trickleUntilClosed(s, c.bytes, c.every, 2s);
    EXPECT_TRUE(closed) << c.what << ": answered, or not closed within 2 s";
    if (closed) {
      EXPECT_GE(*closed - start, limits.idle) << c.what;
    }
  }
}

TEST_F(ShortLimitServerTest, IdleLimitStartsAfreshAfterEachReply) {
  view.store(viewWithLaptopAt("10.0.0.5"));
  auto c = connect();
  std::this_thread::sleep_for(limits.idle / 2);
  // Before the reply, so before the server's limit starts again.
  const auto start = Clock::now();
  ASSERT_EQ(tcpExchange(c, framed(query("laptop.family.mesh.example", 1)), 1).size(), 1u);
  ASSERT_TRUE(closedWithin(c, 5s));
  EXPECT_GE(Clock::now() - start, limits.idle);
}

TEST_F(ServerTest, CloseEndsOpenConnectionsAndFreesThePort) {
  view.store(viewWithLaptopAt("10.0.0.5"));
  auto idle = connect();
  auto midMessage = connect();
  ASSERT_EQ(tcpExchange(idle, framed(query("laptop.family.mesh.example", 1)), 1).size(), 1u);
  EXPECT_TRUE(tcpExchange(midMessage, Bytes{0, 40, 0}, 0).empty());
  const std::uint16_t port = server->port();
  const auto start = Clock::now();
  runOn(rt.executor(), close(), 4s);
  EXPECT_LT(Clock::now() - start, 4s) << "Close does not wait for the connections' deadlines";
  EXPECT_TRUE(closedWithin(idle, 1s));
  EXPECT_TRUE(closedWithin(midMessage, 1s));
  server.reset();

  auto again = listen(rt.executor(), {kLoopback.address(), port}, [this] { return view.load(); });
  ASSERT_TRUE(again.ok()) << again.error().text();
  server = std::move(*again);
  EXPECT_EQ(server->port(), port);
}

// Holds every free descriptor of the process (under a lowered soft limit, so
// that there are few) until released.
class DescriptorHog {
 public:
  DescriptorHog() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 512);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(0)) >= 0;) held_.push_back(fd);
    exhausted_ = errno == EMFILE;
  }
  ~DescriptorHog() { release(); }
  bool exhausted() const { return exhausted_; }
  void release() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
  bool exhausted_ = false;
};

TEST_F(ServerTest, AcceptErrorsPauseAndTheWaitingClientIsServedAfter) {
  view.store(viewWithLaptopAt("10.0.0.5"));
  // The client's socket exists before the descriptors run out, so it can
  // connect; the server's accept then fails for want of one.
  ip::tcp::socket c(rt.io());
  c.open(ip::tcp::v4());
  DescriptorHog hog;
  ASSERT_TRUE(hog.exhausted());
  boost::system::error_code ec;
  c.connect(tcpAt(), ec);
  ASSERT_FALSE(ec) << ec.message();
  const auto start = Clock::now();
  const bool thrice = basetest::eventually([&] { return server->acceptErrors() >= 3; });
  const auto took = Clock::now() - start;
  const auto errors = server->acceptErrors();
  hog.release();
  ASSERT_TRUE(thrice) << "accept never failed";
  // Without the pause three failures come within microseconds of each other.
  EXPECT_GE(took, 2 * kAcceptErrorPause) << errors << " failed accepts";

  auto replies = tcpExchange(c, framed(query("laptop.family.mesh.example", 1)), 1);
  ASSERT_EQ(replies.size(), 1u) << "the waiting connection is accepted once descriptors free up";
  EXPECT_EQ(addressOf(readReply(replies[0])), "10.0.0.5");
}

TEST(ServerListen, Errors) {
  base::Runtime rt(1);
  auto first = listen(rt.executor(), kLoopback, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::string taken = "127.0.0.1:" + std::to_string((*first)->port());
  auto second = listen(rt.executor(), {kLoopback.address(), (*first)->port()}, nullptr);
  ASSERT_FALSE(second.ok());
  const auto* code = second.error().as<std::error_code>();
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(*code, std::errc::address_in_use) << second.error().text();
  EXPECT_EQ(second.error().text().rfind("listen udp4 " + taken + ": ", 0), 0u)
      << second.error().text();

  auto v6 = listen(rt.executor(), {ip::make_address("::1"), 53}, nullptr);
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().text(), "lan: listen address \"[::1]:53\" is not IPv4");
  runOn(rt.executor(), [&]() -> asio::awaitable<bool> {
    co_await (*first)->close();
    co_return true;
  }());
}

}  // namespace
}  // namespace lan
