// Two devices on UDP sockets on 127.0.0.1, each with a tunnel device in memory.
#include "wg/device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/testing/async.h"
#include "wg/testing/helpers.h"
#include "wg/testing/memory_tun.h"
#include "wg/testing/udp_bind.h"
#include "wg/uapi.h"

namespace wg {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using basetest::eventually;
using wgtest::udpPacket;
using wgtest::value;

// Drives two complete devices against each other over loopback UDP and checks them from outside,
// through the packets leaving each in-memory tunnel, the datagrams each recording binding saw and
// the UAPI text. The fixture brings both devices up first and then makes them peers of each other,
// because each needs the port the other really got. Tests push packets into one tunnel and take
// them from the other. Both devices read clocks shifted by one shared offset, so a test can pass
// protocol timeouts without waiting.
struct Node {
  std::shared_ptr<wgtest::MemoryTun> tun;
  std::shared_ptr<wgtest::RecordingBind> bind;
  std::shared_ptr<Device> device;
  Key priv = generatePrivateKey();
  Key pub = publicKey(priv);
  std::uint16_t port = 0;
  std::array<std::uint8_t, 4> address;

  std::string get() {
    auto text = device->ipcGet();
    return text ? *text : "get failed: " + text.error().text();
  }
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    make(a_, {10, 0, 0, 1});
    make(b_, {10, 0, 0, 2});
    configure(a_, b_);
    configure(b_, a_);
  }
  // A device's tasks keep it alive through their own pointer, so dropping the one in Node would
  // not end them. Closing does.
  void TearDown() override {
    a_.device->close();
    b_.device->close();
  }

  void make(Node& n, std::array<std::uint8_t, 4> address) {
    n.address = address;
    n.tun = std::make_shared<wgtest::MemoryTun>(io_.executor(), kDefaultMtu);
    n.bind = std::make_shared<wgtest::RecordingBind>(
        std::make_shared<UdpBind>(io_.executor(), asio::ip::make_address_v4("127.0.0.1")));
    // Both lambdas read `skew_` on each call, so storing a new offset moves the monotonic and the
    // wall time of both devices together, even after they are up.
    n.device = Device::create(io_.executor(), n.tun, n.bind, silentLogger(),
                              {[this] { return Clock::now() + skew_.load(); },
                               [this] { return std::chrono::system_clock::now() + skew_.load(); }});
    // Port 0 lets the system choose, so the real port is known only once the device is up and can
    // then be read back from its text.
    ASSERT_FALSE(n.device->ipcSet("private_key=" + hexKey(n.priv) + "\nlisten_port=0\n"));
    ASSERT_FALSE(n.device->up());
    n.port = static_cast<std::uint16_t>(std::stoi(value(n.get(), "listen_port")));
  }

  static void configure(Node& self, const Node& other) {
    auto ip = [](std::array<std::uint8_t, 4> a) {
      return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
             std::to_string(a[3]);
    };
    ASSERT_FALSE(self.device->ipcSet("public_key=" + hexKey(other.pub) +
                                     "\nendpoint=127.0.0.1:" + std::to_string(other.port) +
                                     "\nallowed_ip=" + ip(other.address) + "/32\n"));
  }

  // Sends one packet from `from` to `to` through the tunnel and returns
  // whether it came out on the other side.
  bool deliver(Node& from, Node& to, std::string_view payload,
               std::chrono::milliseconds timeout = 3s) {
    from.tun->inject(udpPacket(from.address, to.address, 1000, 2000, payload));
    for (;;) {
      // The timeout counts anew for each packet taken, so unrelated packets in the queue can
      // stretch the whole wait beyond it.
      auto got = to.tun->take(timeout);
      if (!got) return false;
      if (wgtest::udpPayload(*got) == payload) return true;
    }
  }

  // Uses a new socket with a port of its own, so the datagram comes from an address that is not
  // the peer's endpoint.
  void sendRaw(std::uint16_t port, std::span<const std::uint8_t> d) {
    asio::io_context io;
    asio::ip::udp::socket s(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    s.send_to(asio::buffer(d.data(), d.size()),
              asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }

  // Several threads, as the program runs the device: its lanes run side by side.
  wgtest::IoThread io_{4};
  // Atomic because the test thread stores it while device tasks read the clock on the I/O thread.
  std::atomic<Duration> skew_{Duration::zero()};
  Node a_, b_;
};

TEST_F(DeviceTest, HandshakeAndDataBothWays) {
  EXPECT_TRUE(deliver(a_, b_, "ping"));
  // The answer travels on the session a_ started, so one initiation and one response cover both
  // directions.
  EXPECT_TRUE(deliver(b_, a_, "pong"));
  EXPECT_EQ(a_.bind->sent(kTypeInitiation).size(), 1u);
  EXPECT_EQ(b_.bind->sent(kTypeResponse).size(), 1u);
  std::string got = a_.get();
  EXPECT_NE(value(got, "last_handshake_time_sec"), "0");
  EXPECT_NE(value(got, "rx_bytes"), "0");
  EXPECT_EQ(value(got, "endpoint"), "127.0.0.1:" + std::to_string(b_.port));
  // Padding: "ping" in a 32-byte IPv4/UDP packet is sent as 32 + 16 + 16 bytes.
  auto transport = a_.bind->sent(kTypeTransport);
  ASSERT_FALSE(transport.empty());
  // 20 bytes of IPv4 header, 8 of UDP and 4 letters make 32, already a multiple of 16, so no
  // padding is added; the transport header and the tag take 16 each.
  EXPECT_EQ(transport.front().size(), 64u);
}

// Packets that wait together leave in one send call, with their counters in
// order, and all arrive in order; a batch longer than kSendBatch is split.
TEST_F(DeviceTest, WaitingPacketsLeaveTogetherInOrder) {
  // Sets up the session first, so that the burst below does not have to wait for a handshake.
  ASSERT_TRUE(deliver(a_, b_, "first"));
  // One and a half batches: too many for one send call, and enough to fill one completely, which
  // the largest batch seen must then show.
  const std::size_t count = kSendBatch + kSendBatch / 2;
  std::vector<std::vector<std::uint8_t>> packets;
  for (std::size_t i = 0; i < count; ++i) {
    packets.push_back(udpPacket(a_.address, b_.address, 1000, 2000, "n" + std::to_string(i)));
  }
  a_.tun->injectAll(std::move(packets));
  for (std::size_t i = 0; i < count; ++i) {
    auto got = b_.tun->take(3s);
    ASSERT_TRUE(got) << "packet " << i << " missing";
    EXPECT_EQ(wgtest::udpPayload(*got), "n" + std::to_string(i));
  }
  EXPECT_EQ(a_.bind->largestBatch(), kSendBatch);
}

// Batches read one after the other by different lanes, encrypted and
// decrypted side by side on several threads, leave and arrive in the order
// they were read, round after round.
TEST_F(DeviceTest, LanesKeepTheOrderOfBatches) {
  // Every batch hands on, down to the single datagrams this binding receives.
  a_.device->setLaneHandOn(0);
  b_.device->setLaneHandOn(0);
  ASSERT_TRUE(deliver(a_, b_, "first"));
  // Two batches a round: what fits the receiving socket's default buffer.
  const std::size_t perRound = kSendBatch + kSendBatch / 2;
  for (int round = 0; round < 20; ++round) {
    std::vector<std::vector<std::uint8_t>> packets;
    for (std::size_t i = 0; i < perRound; ++i) {
      // The second batch is shorter, so it would be sealed first.
      const std::string payload = std::to_string(i) + std::string(i < kSendBatch ? 400 : 10, 'x');
      packets.push_back(udpPacket(a_.address, b_.address, 1000, 2000, payload));
    }
    a_.tun->injectAll(std::move(packets));
    for (std::size_t i = 0; i < perRound; ++i) {
      auto got = b_.tun->take(3s);
      ASSERT_TRUE(got) << "round " << round << ": packet " << i << " missing";
      const std::string payload = wgtest::udpPayload(*got);
      ASSERT_EQ(payload.substr(0, payload.find('x')), std::to_string(i)) << "round " << round;
    }
  }
}

TEST_F(DeviceTest, EitherSideCanInitiateOnRequest) {
  ASSERT_FALSE(b_.device->sendHandshake(a_.pub));
  // For the initiator the time stays 0 until the response has arrived, which happens on the I/O
  // thread, hence the polling.
  EXPECT_TRUE(eventually([&] { return value(b_.get(), "last_handshake_time_sec") != "0"; }));
  EXPECT_EQ(b_.bind->sent(kTypeInitiation).size(), 1u);
  EXPECT_TRUE(a_.bind->sent(kTypeInitiation).empty());
  EXPECT_TRUE(deliver(a_, b_, "after"));
  EXPECT_TRUE(b_.device->sendHandshake(generatePrivateKey()));  // no such peer
}

TEST_F(DeviceTest, Ipv6ThroughTheTunnel) {
  // The initialisers set the leading bytes and zero the rest; with the last bytes below this gives
  // fd00::1, fd00::2 and fd01::3.
  std::array<std::uint8_t, 16> aAddr{0xfd}, bAddr{0xfd}, other{0xfd, 0x01};
  aAddr[15] = 1;
  bAddr[15] = 2;
  other[15] = 3;
  // a gives b all of fd00::/64; fd01::3 belongs to nobody.
  ASSERT_FALSE(a_.device->ipcSet("public_key=" + hexKey(b_.pub) + "\nallowed_ip=fd00::/64\n"));
  ASSERT_FALSE(b_.device->ipcSet("public_key=" + hexKey(a_.pub) + "\nallowed_ip=fd00::1/128\n"));
  a_.tun->inject(wgtest::udp6Packet(aAddr, bAddr, "v6 there"));
  auto got = b_.tun->take(3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(wgtest::udpPayload(*got), "v6 there");
  b_.tun->inject(wgtest::udp6Packet(bAddr, aAddr, "v6 back"));
  got = a_.tun->take(3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(wgtest::udpPayload(*got), "v6 back");
  // b may not send from fd01::3.
  b_.tun->inject(wgtest::udp6Packet(other, aAddr, "spoofed"));
  EXPECT_FALSE(a_.tun->take(300ms));
}

// A peer's endpoint follows its authenticated initiation: b knows a at an
// address a no longer uses, so only roaming sends b's response where a is.
TEST_F(DeviceTest, AnInitiationMovesThePeersEndpoint) {
  asio::io_context io;
  asio::ip::udp::socket stale(io,
                              asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  ASSERT_FALSE(b_.device->ipcSet("public_key=" + hexKey(a_.pub) + "\nendpoint=127.0.0.1:" +
                                 std::to_string(stale.local_endpoint().port()) + "\n"));
  EXPECT_TRUE(deliver(a_, b_, "from a new address"));
  EXPECT_EQ(value(b_.get(), "endpoint"), "127.0.0.1:" + std::to_string(a_.port));
  EXPECT_TRUE(deliver(b_, a_, "answered there"));
}

TEST_F(DeviceTest, DropsPacketsFromAddressesThePeerMayNotUse) {
  ASSERT_TRUE(deliver(a_, b_, "first"));
  a_.tun->inject(udpPacket({10, 0, 0, 9}, b_.address, 1, 2, "spoofed"));
  EXPECT_TRUE(deliver(a_, b_, "second"));  // the spoofed one never came out before it
}

TEST_F(DeviceTest, MalformedDatagramsChangeNothing) {
  ASSERT_TRUE(deliver(a_, b_, "establish"));
  // Genuine messages of the running session serve as templates, so each variant below differs from
  // a valid one in a known place.
  auto init = a_.bind->sent(kTypeInitiation).at(0);
  auto data = a_.bind->sent(kTypeTransport).at(0);
  std::string before = b_.get();

  std::vector<std::vector<std::uint8_t>> bad;
  bad.push_back({});
  bad.push_back({1});
  bad.push_back(std::vector<std::uint8_t>(init.begin(), init.end() - 1));  // short
  auto longer = init;
  longer.push_back(0);
  bad.push_back(longer);
  auto wrongType = init;
  wrongType[0] = 5;
  bad.push_back(wrongType);
  auto reserved = data;
  reserved[1] = 1;
  bad.push_back(reserved);
  auto badMac1 = init;
  // An initiation has 148 bytes and ends in two 16-byte macs: mac1 starts at 116, mac2 at 132.
  badMac1[116] ^= 1;
  bad.push_back(badMac1);
  bad.push_back(init);  // replayed initiation: its timestamp is not newer
  bad.push_back(data);  // replayed counter
  auto badTag = data;
  badTag.back() ^= 1;
  bad.push_back(badTag);
  bad.push_back(std::vector<std::uint8_t>(kTransportMinSize - 1, 4));
  bad.push_back(std::vector<std::uint8_t>(kCookieReplySize, 3));
  // A cookie reply for an index b really uses, but not made by a's key.
  std::vector<std::uint8_t> cookie(kCookieReplySize, 0x5a);
  store32(cookie.data(), kTypeCookieReply);
  // Bytes 4 to 7 of a response carry the index b_ chose for itself, and in a cookie reply the
  // receiver's index. The lookup therefore succeeds and the decryption has to refuse the message.
  std::copy_n(b_.bind->sent(kTypeResponse).at(0).begin() + 4, 4, cookie.begin() + 4);
  bad.push_back(cookie);
  bad.push_back(std::vector<std::uint8_t>(kResponseSize, 2));
  // These reach b_'s socket ahead of the genuine packet sent next, so they have been read by the
  // time that one comes out.
  for (auto& d : bad) sendRaw(b_.port, d);

  EXPECT_TRUE(deliver(a_, b_, "still works"));
  std::string after = b_.get();
  // Only the genuine packet moved the counters; the endpoint never moved.
  EXPECT_EQ(std::stoull(value(after, "rx_bytes")) - std::stoull(value(before, "rx_bytes")),
            a_.bind->sent(kTypeTransport).back().size());
  EXPECT_EQ(value(after, "endpoint"), value(before, "endpoint"));
  // Still the response from the first handshake; the replayed initiation got none.
  EXPECT_EQ(b_.bind->sent(kTypeResponse).size(), 1u);
  EXPECT_TRUE(b_.bind->sent(kTypeCookieReply).empty());
}

TEST_F(DeviceTest, UnderLoadAnswersWithCookieAndAcceptsTheRetry) {
  b_.device->setUnderLoad(true);
  a_.tun->inject(udpPacket(a_.address, b_.address, 1, 2, "queued"));
  // The cookie must have reached a_ before the clock jumps, or the retry would go out without a
  // mac2.
  EXPECT_TRUE(eventually([&] { return !a_.bind->received(kTypeCookieReply).empty(); }));
  ASSERT_EQ(b_.bind->sent(kTypeCookieReply).size(), 1u);
  EXPECT_TRUE(b_.bind->sent(kTypeResponse).empty());
  // Timeout plus the largest jitter makes the retry due whatever jitter was drawn. The packet is
  // not injected again; it waited in a_.
  skew_ = kRekeyTimeout + kRekeyTimeoutJitterMax;  // the retry is due
  auto got = b_.tun->take(3s);
  ASSERT_TRUE(got);
  EXPECT_EQ(wgtest::udpPayload(*got), "queued");
  auto inits = a_.bind->sent(kTypeInitiation);
  ASSERT_EQ(inits.size(), 2u);
  std::array<std::uint8_t, kMacSize> zero{};
  // Offset 132 is mac2, which stays zero until the sender holds a cookie.
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), inits[0].begin() + 132));
  EXPECT_FALSE(std::equal(zero.begin(), zero.end(), inits[1].begin() + 132));
}

TEST_F(DeviceTest, RekeysAfterRekeyAfterTime) {
  ASSERT_TRUE(deliver(a_, b_, "one"));
  ASSERT_TRUE(deliver(b_, a_, "two"));
  // Old enough to be renewed but still short of kRejectAfterTime, so the session can carry "three"
  // while the new handshake runs.
  skew_ = kRekeyAfterTime + 1s;
  ASSERT_TRUE(deliver(a_, b_, "three"));  // still on the old session, starts a new one
  EXPECT_TRUE(eventually([&] { return a_.bind->sent(kTypeInitiation).size() >= 2; }));
  // The wait above ends at two or more; exactly two shows that the renewal was not started twice.
  EXPECT_EQ(a_.bind->sent(kTypeInitiation).size(), 2u);
  EXPECT_TRUE(deliver(a_, b_, "four"));
  EXPECT_TRUE(deliver(b_, a_, "five"));
  EXPECT_EQ(b_.bind->sent(kTypeResponse).size(), 2u);
}

TEST_F(DeviceTest, ExpiredSessionIsNotUsed) {
  ASSERT_TRUE(deliver(a_, b_, "one"));
  // Now the old session may carry nothing, so the packet has to wait for a second handshake, which
  // the count below confirms.
  skew_ = kRejectAfterTime + 1s;
  EXPECT_TRUE(deliver(a_, b_, "after a new handshake"));
  EXPECT_EQ(a_.bind->sent(kTypeInitiation).size(), 2u);
}

TEST_F(DeviceTest, RemovedPeerStopsAndReaddedPeerWorks) {
  ASSERT_TRUE(deliver(a_, b_, "one"));
  ASSERT_FALSE(a_.device->ipcSet("public_key=" + hexKey(b_.pub) + "\nremove=true\n"));
  EXPECT_EQ(value(a_.get(), "public_key"), "");
  EXPECT_FALSE(deliver(a_, b_, "nowhere", 300ms));
  configure(a_, b_);
  // Re-adding creates a new peer, so the old handshake time is gone. b_ kept its entry for a_ and
  // accepts the next initiation because its timestamp is newer.
  EXPECT_EQ(value(a_.get(), "last_handshake_time_sec"), "0");
  EXPECT_TRUE(deliver(a_, b_, "again"));
}

TEST_F(DeviceTest, FailedSetLeavesDeviceAsItWas) {
  std::string before = a_.get();
  auto err = a_.device->ipcSet("replace_peers=true\npublic_key=" + hexKey(generatePrivateKey()) +
                               "\nallowed_ip=10.9.0.0/16\nendpoint=nonsense\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("line 4: ", 0), 0u) << err.text();
  // Comparing the whole text works because no traffic has run here, so no counter or handshake
  // time can differ.
  EXPECT_EQ(a_.get(), before);
  // -22 is the negated EINVAL.
  EXPECT_EQ(a_.device->uapi("set=1\nbogus_key=1\n\n"), "errno=-22\n\n");
  std::string reply = a_.device->uapi("get=1\n\n");
  EXPECT_EQ(reply, before + "errno=0\n\n");
  EXPECT_EQ(a_.device->uapi("get=2\n\n"), "");
}

TEST_F(DeviceTest, CloseRaisesDoneAndTunFailureCloses) {
  // Taken before the close, to show that a copy of the event handed out earlier is raised too.
  base::Event done = a_.device->done();
  EXPECT_FALSE(done.raised());
  a_.device->close();
  a_.device->close();
  EXPECT_TRUE(done.raised());
  EXPECT_TRUE(a_.device->isClosed());
  EXPECT_TRUE(a_.device->ipcSet("listen_port=1\n"));
  EXPECT_FALSE(a_.device->ipcGet());

  b_.tun->fail(base::Error("adapter removed"));
  // The failure is noticed by the task that reads the tunnel, on the I/O thread, so the test has
  // to wait for it.
  EXPECT_TRUE(b_.device->done().blockingWaitFor(3s));
}

}  // namespace
}  // namespace wg
