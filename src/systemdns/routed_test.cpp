// The routed platform under a guard: a real responder on a free loopback
// port (127.0.0.1:53 may be taken by another test of the machine), nothing
// else changed, and a clean close.
#include "systemdns/routed.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/runtime.h"
#include "base/testing/async.h"
#include "lan/testing/dns.h"

namespace systemdns {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
namespace ip = asio::ip;

// A port no one used a moment ago, for UDP and TCP alike.
std::uint16_t freePort() {
  asio::io_context io;
  for (;;) {
    ip::udp::socket u(io, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), 0));
    const auto port = u.local_endpoint().port();
    boost::system::error_code ec;
    ip::tcp::acceptor t(io);
    t.open(ip::tcp::v4(), ec);
    if (!ec) t.bind(ip::tcp::endpoint(ip::make_address_v4("127.0.0.1"), port), ec);
    if (!ec) return port;
  }
}

class RoutedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port = freePort();
    address = {ip::make_address_v4("127.0.0.1"), port};
    auto v = lan::View::create("mesh.example", "family",
                               {{"laptop", "K1", ip::make_address("10.0.0.2")}},
                               {"node", "K0", ip::make_address("10.0.0.1")});
    ASSERT_TRUE(v.ok()) << v.error().text();
    view = *v;
  }

  // The reply to an A query for `name`, if one comes within a second.
  std::optional<lan::dnstest::Reply> ask(std::string name) {
    auto q = lan::dnstest::query(name, 1);
    auto reply = basetest::runOn(
        rt.executor(), [&]() -> asio::awaitable<std::optional<lan::dnstest::Bytes>> {
          ip::udp::socket s(co_await asio::this_coro::executor, ip::udp::v4());
          auto send = s.async_send_to(asio::buffer(q), {ip::make_address_v4("127.0.0.1"), port},
                                      base::use_nothrow);
          co_await std::move(send);
          lan::dnstest::Bytes buf(4096);
          asio::steady_timer t(co_await asio::this_coro::executor, 1s);
          auto race = s.async_receive(asio::buffer(buf), base::use_nothrow) ||
                      t.async_wait(base::use_nothrow);
          auto r = co_await std::move(race);
          if (r.index() == 1 || std::get<0>(std::get<0>(r))) co_return std::nullopt;
          buf.resize(std::get<1>(std::get<0>(r)));
          co_return buf;
        }());
    if (!reply) return std::nullopt;
    return lan::dnstest::readReply(*reply);
  }

  bool portIsFree() {
    asio::io_context io;
    boost::system::error_code ec;
    ip::udp::socket u(io);
    u.open(ip::udp::v4(), ec);
    if (!ec) u.bind({ip::make_address_v4("127.0.0.1"), port}, ec);
    return !ec;
  }

  base::Runtime rt;
  std::uint16_t port = 0;
  ip::udp::endpoint address;
  std::shared_ptr<const lan::View> view;
  base::Context bg = base::Context::background();
  Self self{"node.family.mesh.example", ip::make_address_v4("10.0.0.1")};
};

TEST_F(RoutedTest, InstallRunsTheResponderAndClosesClean) {
  auto guard = Guard::create(RoutedPlatform::create(rt.executor(), address));
  auto lease = guard->lease();
  ASSERT_FALSE(lease->lock(bg));
  auto err = lease->install(bg, "mesh.example", "Orna", self, [this] { return view; });
  ASSERT_FALSE(err) << err.text();

  auto reply = ask("LAPTOP.family.mesh.example.");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->rcode(), 0);
  ASSERT_EQ(reply->answers.size(), 1u);
  EXPECT_EQ(reply->answers[0].rdata, (lan::dnstest::Bytes{10, 0, 0, 2}));

  EXPECT_FALSE(lease->close());
  EXPECT_FALSE(guard->close());
  EXPECT_TRUE(portIsFree());  // the responder has let go of its sockets
}

TEST_F(RoutedTest, ListenGivesTheSocketErrorUnchanged) {
  asio::io_context io;
  ip::udp::socket taken(io, ip::udp::endpoint(ip::make_address_v4("127.0.0.1"), port));
  auto direct = lan::listen(rt.executor(), address, [this] { return view; });
  ASSERT_FALSE(direct.ok());

  auto guard = Guard::create(RoutedPlatform::create(rt.executor(), address));
  auto lease = guard->lease();
  ASSERT_FALSE(lease->lock(bg));
  auto err = lease->install(bg, "mesh.example", "Orna", self, [this] { return view; });
  EXPECT_EQ(err.text(), "listen: " + direct.error().text());
  EXPECT_FALSE(lease->close());
  EXPECT_FALSE(guard->close());
}

TEST_F(RoutedTest, StoppingTwiceClosesOnce) {
  auto stop = listenResponder(rt.executor(), address, [this] { return view; });
  ASSERT_TRUE(stop.ok()) << stop.error().text();
  auto copy = *stop;
  EXPECT_FALSE(portIsFree());
  (*stop)();
  copy();
  EXPECT_TRUE(portIsFree());
}

}  // namespace
}  // namespace systemdns
