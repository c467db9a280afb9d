// Two stacks, each under a WireGuard device, the devices talking UDP on
// 127.0.0.1: a TCP exchange and a datagram cross the encrypted tunnel.
#include <gtest/gtest.h>

#include <optional>

#include "base/testing/async.h"
#include "netstack/stack.h"
#include "netstack/testing/streams.h"
#include "wg/crypto.h"
#include "wg/device.h"
#include "wg/logger.h"
#include "wg/testing/helpers.h"
#include "wg/testing/udp_bind.h"
#include "wg/uapi.h"

namespace netstack {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using boost::asio::ip::make_address_v4;

struct Node {
  std::optional<Stack> stack;
  std::shared_ptr<wg::Device> device;
  wg::Key priv = wg::generatePrivateKey();
  std::uint16_t port = 0;
};

class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    make(a_, "10.0.0.1");
    make(b_, "10.0.0.2");
    link(a_, b_, "10.0.0.2");
    link(b_, a_, "10.0.0.1");
  }
  void TearDown() override {
    a_.device->close();
    b_.device->close();
  }

  void make(Node& n, const char* address) {
    auto s = Stack::create(make_address_v4(address));
    ASSERT_TRUE(s.ok());
    n.stack.emplace(std::move(*s));
    auto bind = std::make_shared<wg::UdpBind>(io_.executor(), make_address_v4("127.0.0.1"));
    n.device = wg::Device::create(io_.executor(), n.stack->tun(), bind, wg::silentLogger());
    ASSERT_FALSE(n.device->ipcSet("private_key=" + wg::hexKey(n.priv) + "\nlisten_port=0\n"));
    ASSERT_FALSE(n.device->up());
    auto text = n.device->ipcGet();
    ASSERT_TRUE(text.ok());
    n.port = static_cast<std::uint16_t>(std::stoi(wgtest::value(*text, "listen_port")));
  }

  static void link(Node& self, const Node& other, const std::string& otherAddress) {
    ASSERT_FALSE(self.device->ipcSet("public_key=" + wg::hexKey(wg::publicKey(other.priv)) +
                                     "\nendpoint=127.0.0.1:" + std::to_string(other.port) +
                                     "\nallowed_ip=" + otherAddress + "/32\n"));
  }

  // Runs `body` on the devices' executor and waits for it, at most 20 seconds.
  void run(asio::awaitable<void> body) { basetest::runOn(io_.executor(), std::move(body), 20s); }

  wgtest::IoThread io_;
  Node a_, b_;
};

TEST_F(DevicePair, TcpAndUdpThroughTheTunnel) {
  run([&]() -> asio::awaitable<void> {
    auto listener = co_await b_.stack->listen(80);
    auto udp = co_await b_.stack->openUdp(5000);
    EXPECT_TRUE(listener.ok() && udp.ok());
    auto ctx = base::Context::withTimeout(base::Context::background(), 10s);
    auto conn = co_await a_.stack->dial(ctx, {b_.stack->address(), 80});
    EXPECT_TRUE(conn.ok()) << conn.error().text();
    if (!conn) co_return;
    auto accepted = co_await listener->accept();
    EXPECT_TRUE(accepted.ok());

    std::vector<std::uint8_t> request(200000, 0x17), got(request.size());
    auto both = netstacktest::writeAll(*conn, request) && netstacktest::readAll(*accepted, got);
    auto [wrote, read] = co_await std::move(both);
    EXPECT_FALSE(wrote);
    EXPECT_FALSE(read);
    EXPECT_EQ(got, request);

    auto sender = co_await a_.stack->openUdp(0);
    std::vector<std::uint8_t> hi = {'h', 'i'};
    EXPECT_FALSE(co_await sender->sendTo({b_.stack->address(), 5000}, hi));
    std::vector<std::uint8_t> buf(100);
    auto dgram = co_await udp->receiveFrom(buf);
    EXPECT_TRUE(dgram.ok());
    EXPECT_EQ(dgram->from, sender->localEndpoint());
    EXPECT_EQ(dgram->size, 2u);
  }());
}

}  // namespace
}  // namespace netstack
