// Two WireGuard devices whose transports are path binds on 127.0.0.1, joined
// by an in-memory relay.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/testing/async.h"
#include "engine/path_bind.h"
#include "engine/testing/relay_fake.h"
#include "wg/device.h"
#include "wg/testing/helpers.h"
#include "wg/testing/memory_tun.h"
#include "wg/uapi.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using basetest::eventually;

struct Member {
  Key priv = wg::generatePrivateKey();
  Key pub = wg::publicKey(priv);
  std::array<std::uint8_t, 4> address;
  std::shared_ptr<enginetest::FakeRelay> relay;
  std::shared_ptr<PathBind> bind;
  std::shared_ptr<wgtest::MemoryTun> tun;
  std::shared_ptr<wg::Device> device;
};

class BindDeviceTest : public ::testing::TestWithParam<bool> {
 protected:
  void TearDown() override {
    for (Member* m : {&a_, &b_}) {
      if (!m->device) continue;
      m->bind->stop();
      m->device->close();
    }
  }

  void make(Member& m, std::array<std::uint8_t, 4> address) {
    m.address = address;
    m.relay = std::make_shared<enginetest::FakeRelay>(io_.executor(), hub_, m.pub);
    std::optional<Paths> paths;
    if (GetParam()) paths = Paths{};
    m.bind = PathBind::create(io_.executor(), m.relay, paths, std::nullopt, base::Clocks{},
                              [](const Network&, std::uint16_t port) {
                                return std::vector<Addr>{Addr(ip::make_address("127.0.0.1"), port)};
                              });
    m.tun = std::make_shared<wgtest::MemoryTun>(io_.executor(), wg::kDefaultMtu);
    m.device = wg::Device::create(io_.executor(), m.tun, m.bind, wg::silentLogger());
    m.device->setRoaming(false);
    std::weak_ptr<wg::Device> dev = m.device;
    m.bind->setInitiate([dev](const Key& k) {
      // A handshake that cannot be sent now is retried by the device's timers.
      if (auto d = dev.lock()) (void)d->sendHandshake(k);
    });
  }

  void configure(Member& self, const Member& other) {
    std::string ip = std::to_string(other.address[3]);
    ASSERT_FALSE(self.device->ipcSet(
        "private_key=" + wg::hexKey(self.priv) + "\npublic_key=" + wg::hexKey(other.pub) +
        "\nendpoint=" + base::encodeBase64URL(other.pub) + "\nallowed_ip=10.0.0." + ip + "/32\n"));
    ASSERT_FALSE(self.device->up());
    self.bind->setKeys(self.priv, {other.pub});
    ASSERT_FALSE(basetest::runOn(
        io_.executor(), self.bind->connect(base::Context::background(), "ws://relay", "", "{}")));
  }

  bool deliver(Member& from, Member& to, std::string_view payload) {
    from.tun->inject(wgtest::udpPacket(from.address, to.address, 1000, 2000, payload));
    for (;;) {
      auto got = to.tun->take(3s);
      if (!got) return false;
      if (wgtest::udpPayload(*got) == payload) return true;
    }
  }

  wgtest::IoThread io_;
  std::shared_ptr<enginetest::RelayHub> hub_ = std::make_shared<enginetest::RelayHub>();
  Member a_, b_;
};

TEST_P(BindDeviceTest, DevicesTalk) {
  make(a_, {10, 0, 0, 1});
  make(b_, {10, 0, 0, 2});
  configure(a_, b_);
  configure(b_, a_);
  EXPECT_TRUE(deliver(a_, b_, "hello"));
  EXPECT_TRUE(deliver(b_, a_, "back"));
  auto text = a_.device->ipcGet();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("endpoint=" + base::encodeBase64URL(b_.pub)), std::string::npos) << *text;
  EXPECT_NE(text->find("listen_port=33073"), std::string::npos) << *text;
  if (!GetParam()) {
    EXPECT_GE(a_.relay->sentFrames(1).size(), 1u);  // the initiation went through the relay
    return;
  }
  // With discovery the direct path is found and carries the traffic.
  EXPECT_TRUE(eventually([&] { return a_.bind->peerPaths()[b_.pub] == "direct"; }))
      << a_.bind->peerPaths()[b_.pub];
  std::size_t relayed = a_.relay->sentFrames(4).size();
  EXPECT_TRUE(deliver(a_, b_, "direct"));
  EXPECT_EQ(a_.relay->sentFrames(4).size(), relayed);
}

INSTANTIATE_TEST_SUITE_P(Discovery, BindDeviceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace engine
