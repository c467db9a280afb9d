#include "engine/relay_udp.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>

#include "engine/crypto.h"
#include "engine/stun.h"
#include "wg/testing/helpers.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

class RelayUdpTest : public ::testing::Test {
 protected:
  Mono t0_ = Mono{} + 1000s;
  Token token_{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Addr relay_{ip::make_address("127.0.0.1"), 3478};
  RelayUDP udp_{relay_, t0_, token_};
  Nonce nonce_{9, 9, 9};
  NonceSource nonces_ = [this] { return nonce_; };

  std::vector<std::uint8_t> tagged(std::vector<std::uint8_t> m) {
    Digest d = hmacSha256(token_, m);
    m.insert(m.end(), d.begin(), d.begin() + 16);
    return m;
  }
  // The relay's call for the latest request, with challenge c.
  std::vector<std::uint8_t> callFor(const std::vector<std::uint8_t>& request, std::uint8_t c = 7) {
    std::vector<std::uint8_t> m{'R', 'L', 'Y', 'C'};
    m.insert(m.end(), request.begin() + 12, request.begin() + 28);
    m.insert(m.end(), 16, c);
    return tagged(m);
  }
  void bringUp(Mono now) {
    auto req = udp_.request(now, nonces_);
    ASSERT_TRUE(req);
    ASSERT_TRUE(udp_.call(callFor(*req), now));
  }
};

TEST_F(RelayUdpTest, RequestsCarryTheTokensIdAndTag) {
  auto req = udp_.request(t0_, nonces_);
  ASSERT_TRUE(req);
  ASSERT_EQ(req->size(), 60u);
  EXPECT_EQ(std::string(req->begin(), req->begin() + 4), "RLYR");
  Digest id = sha256(token_);
  EXPECT_TRUE(std::equal(id.begin(), id.begin() + 8, req->begin() + 4));
  EXPECT_TRUE(std::equal(nonce_.begin(), nonce_.end(), req->begin() + 12));
  EXPECT_TRUE(std::all_of(req->begin() + 28, req->begin() + 44, [](auto b) { return b == 0; }));
  EXPECT_EQ(*req, tagged({req->begin(), req->begin() + 44}));
  EXPECT_FALSE(udp_.request(t0_ + 999ms, nonces_));  // next one after 1 s while down
  EXPECT_TRUE(udp_.request(t0_ + 1s, nonces_));
}

TEST_F(RelayUdpTest, AcceptsOneCallWithinFiveSecondsOfItsRequest) {
  auto req = udp_.request(t0_, nonces_);
  auto call = callFor(*req);
  auto reply = udp_.call(call, t0_ + 5s);
  ASSERT_TRUE(reply);
  std::vector<std::uint8_t> want{'R', 'L', 'Y', 'R'};
  Digest id = sha256(token_);
  want.insert(want.end(), id.begin(), id.begin() + 8);
  want.insert(want.end(), call.begin() + 4, call.begin() + 36);
  EXPECT_EQ(*reply, tagged(want));
  EXPECT_FALSE(udp_.call(call, t0_ + 5s));  // the same call again
  EXPECT_TRUE(udp_.alive(t0_ + 5s));

  RelayUDP late(relay_, t0_, token_);
  auto req2 = late.request(t0_, nonces_);
  EXPECT_FALSE(late.call(callFor(*req2), t0_ + 5s + 1ms));
  EXPECT_FALSE(late.alive(t0_ + 5s + 1ms));
}

TEST_F(RelayUdpTest, IgnoresForgedOrUnknownCalls) {
  auto req = udp_.request(t0_, nonces_);
  auto call = callFor(*req);
  auto badTag = call;
  badTag[51] ^= 1;
  auto otherNonce = call;
  otherNonce[4] ^= 1;  // re-tagged below, so only the nonce is wrong
  otherNonce = tagged({otherNonce.begin(), otherNonce.begin() + 36});
  auto longer = call;
  longer.push_back(0);
  for (const auto& m : {badTag, otherNonce, longer}) EXPECT_FALSE(udp_.call(m, t0_));

  RelayUDP fresh(relay_, t0_, token_);
  EXPECT_FALSE(fresh.call(call, t0_));  // no request made yet
}

TEST_F(RelayUdpTest, CarriesUpTo1384BytesWhileUpForFifteenSeconds) {
  EXPECT_FALSE(udp_.fits(t0_, 10));
  bringUp(t0_);
  EXPECT_TRUE(udp_.fits(t0_, 1384));
  EXPECT_FALSE(udp_.fits(t0_, 1385));
  EXPECT_TRUE(udp_.fits(t0_ + 15s, 1384));
  EXPECT_FALSE(udp_.fits(t0_ + 15s + 1ms, 1384));
  // While up, the next request comes 5 s after the call.
  EXPECT_FALSE(udp_.request(t0_ + 4s, nonces_));
  EXPECT_TRUE(udp_.request(t0_ + 5s, nonces_));

  Key to;
  to.fill(0xAB);
  std::vector<std::uint8_t> datagram(1384, 4);
  auto first = udp_.data(datagram, to);
  auto second = udp_.data(datagram, to);
  EXPECT_EQ(first.size(), 1452u);
  EXPECT_EQ(std::string(first.begin(), first.begin() + 4), "RLY2");
  EXPECT_EQ(first[19], 1);  // n, big-endian, starts at 1
  EXPECT_EQ(second[19], 2);
  EXPECT_TRUE(std::equal(to.begin(), to.end(), first.begin() + 20));
  EXPECT_EQ(first, tagged({first.begin(), first.end() - 16}));
}

TEST(NonceTest, IsNeverAllZero) {
  for (int i = 0; i < 100; ++i) {
    Nonce n = newNonce();
    EXPECT_FALSE(std::all_of(n.begin(), n.end(), [](auto b) { return b == 0; }));
  }
}

// STUN ---------------------------------------------------------------------

std::vector<std::uint8_t> answer(const StunTxid& txid,
                                 std::vector<std::vector<std::uint8_t>> attrs) {
  std::vector<std::uint8_t> m{0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  m.insert(m.end(), txid.begin(), txid.end());
  for (auto& a : attrs) m.insert(m.end(), a.begin(), a.end());
  std::size_t len = m.size() - 20;
  m[2] = static_cast<std::uint8_t>(len >> 8);
  m[3] = static_cast<std::uint8_t>(len);
  return m;
}
// 192.0.2.1:4660 plain, and 203.0.113.5:9999 XORed.
const std::vector<std::uint8_t> kMapped{0x00, 0x01, 0x00, 0x08, 0x00, 0x01,
                                        0x12, 0x34, 192,  0,    2,    1};
const std::vector<std::uint8_t> kXorMapped{0x00,       0x20,     0x00,        0x08,
                                           0x00,       0x01,     0x27 ^ 0x21, 0x0F ^ 0x12,
                                           203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4,  5 ^ 0x42};

TEST(StunTest, PrefersTheXorMappedAddressInAnyOrder) {
  StunTxid txid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  Addr xored(ip::make_address("203.0.113.5"), 9999), plain(ip::make_address("192.0.2.1"), 4660);
  EXPECT_EQ(parseSTUN(answer(txid, {kMapped, kXorMapped}), txid), xored);
  EXPECT_EQ(parseSTUN(answer(txid, {kXorMapped, kMapped}), txid), xored);
  EXPECT_EQ(parseSTUN(answer(txid, {kMapped}), txid), plain);
  std::vector<std::uint8_t> software{0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0};  // padded
  EXPECT_EQ(parseSTUN(answer(txid, {software, kMapped}), txid), plain);

  StunTxid other = txid;
  other[11] ^= 1;
  EXPECT_FALSE(parseSTUN(answer(txid, {kXorMapped}), other));
  EXPECT_FALSE(parseSTUN(answer(txid, {}), txid));
  auto overlong = answer(txid, {kXorMapped});
  overlong[3] += 4;  // length beyond the message
  EXPECT_FALSE(parseSTUN(overlong, txid));
  auto truncatedAttr = answer(txid, {kXorMapped});
  truncatedAttr[23] = 12;  // attribute longer than what remains
  EXPECT_FALSE(parseSTUN(truncatedAttr, txid));
  auto ipv6 = kXorMapped;
  ipv6[5] = 2;
  EXPECT_FALSE(parseSTUN(answer(txid, {ipv6}), txid));
}

TEST(StunTest, RequestIsABindingRequest) {
  StunTxid txid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto m = stunRequest(txid);
  ASSERT_EQ(m.size(), 20u);
  EXPECT_EQ(std::vector<std::uint8_t>(m.begin(), m.begin() + 8),
            (std::vector<std::uint8_t>{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42}));
  EXPECT_TRUE(std::equal(txid.begin(), txid.end(), m.begin() + 8));
  EXPECT_TRUE(isSTUN(m));
}

TEST(StunTest, ResolvesOnlyIPv4WithAValidPort) {
  wgtest::IoThread io;
  auto resolve = [&](std::string text) {
    return asio::co_spawn(io.executor(), resolveStun(base::Context::background(), text),
                          asio::use_future)
        .get();
  };
  EXPECT_EQ(resolve("127.0.0.1:3478"), Addr(ip::make_address("127.0.0.1"), 3478));
  for (const char* bad : {"127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1", "[::1]:3478", "::1:3478",
                          "127.0.0.1:x", "", ":3478"}) {
    EXPECT_FALSE(resolve(bad)) << bad;
  }
}

}  // namespace
}  // namespace engine
