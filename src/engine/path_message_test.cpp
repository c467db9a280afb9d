/*
 * Tests that encode and decode agree on path messages, that decode drops damaged ones, that
 * pairKey gives both sides one key, and that isSTUN, isPath and isRelayUDP tell datagrams apart by
 * their first bytes. The fixture supplies one sender and one pair key; messages are built with
 * encode, cut or changed at fixed offsets, and signed again where the MAC must still match. The
 * offsets follow from the layout: 4 bytes of magic, the type at 4, the sender at 5 to 36, the rest
 * from 37, and a 32-byte MAC last.
 */
#include "engine/path_message.h"

#include <gtest/gtest.h>

#include "engine/crypto.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;

// Takes IPv6 text as well, which the cap test relies on; text that is no address throws.
Addr v4(const char* a, std::uint16_t port) { return Addr(ip::make_address(a), port); }

class PathMessageTest : public ::testing::Test {
 protected:
  Key pair_{};
  Key sender_{};
  void SetUp() override {
    pair_.fill(7);
    sender_.fill(9);
  }
  PairOf lookup() {
    // Only sender_ has a key; another sender gets null. The pointer leads to a fixture member, so
    // it must not outlive the test.
    return [this](const Key& k) -> const Key* { return k == sender_ ? &pair_ : nullptr; };
  }
  std::vector<std::uint8_t> candidates(std::vector<Addr> list, std::uint8_t type = 1) {
    return encode({type, sender_, std::move(list), {}}, pair_);
  }
  std::vector<std::uint8_t> pingBytes() {
    return encode({kTypePing, sender_, {}, {1, 2, 3}}, pair_);
  }
  // Re-signs a modified message so that only the checked property is wrong.
  std::vector<std::uint8_t> resign(std::vector<std::uint8_t> body) {
    // The MAC covers the whole body, so callers must cut the old 32 bytes off first.
    Digest mac = hmacSha256(pair_, body);
    body.insert(body.end(), mac.begin(), mac.end());
    return body;
  }
};

TEST_F(PathMessageTest, RoundTripsEveryType) {
  auto c = decode(candidates({v4("192.0.2.1", 1000), v4("198.51.100.7", 65535)}), lookup());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->type, kTypeCandidates);
  EXPECT_EQ(c->sender, sender_);
  EXPECT_EQ(c->cands, (std::vector<Addr>{v4("192.0.2.1", 1000), v4("198.51.100.7", 65535)}));

  auto empty = candidates({}, kTypeCandidatesReply);
  // 4 magic + 1 type + 32 sender + 1 count + 32 MAC = 70.
  EXPECT_EQ(empty.size(), 70u);
  auto r = decode(empty, lookup());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->type, kTypeCandidatesReply);
  EXPECT_TRUE(r->cands.empty());

  for (std::uint8_t type : {kTypePing, kTypePong}) {
    auto bytes = encode({type, sender_, {}, {1, 2, 3, 4, 5, 6, 7, 8}}, pair_);
    // The 8-byte txid follows the sender: 37 + 8 + 32 = 77.
    EXPECT_EQ(bytes.size(), 77u);
    auto m = decode(bytes, lookup());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, type);
    EXPECT_EQ(m->txid, (Txid{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

TEST_F(PathMessageTest, CandidatesAreCappedAtSixteenIPv4) {
  std::vector<Addr> list;
  list.push_back(v4("2001:db8::1", 5));
  list.push_back(v4("::ffff:192.0.2.9", 6));  // IPv4-mapped counts as IPv4
  // With these, 18 addresses are offered. The IPv6 one is skipped and the mapped one takes slot 0,
  // so ports 100 to 114 fill slots 1 to 15 and port 115 is dropped.
  for (int i = 0; i < 16; ++i) list.push_back(v4("10.0.0.1", static_cast<std::uint16_t>(100 + i)));
  auto bytes = candidates(list);
  // An entry takes 6 bytes: 70 + 16 * 6 = 166.
  EXPECT_EQ(bytes.size(), 166u);
  auto m = decode(bytes, lookup());
  ASSERT_TRUE(m);
  ASSERT_EQ(m->cands.size(), 16u);
  EXPECT_EQ(m->cands[0], v4("192.0.2.9", 6));
  EXPECT_EQ(m->cands[15], v4("10.0.0.1", 114));
}

TEST_F(PathMessageTest, DropsMalformedMessages) {
  auto ping = pingBytes();
  std::vector<std::uint8_t> body(ping.begin(), ping.end() - 32);

  auto shortPing = body;
  shortPing.pop_back();
  auto longPing = body;
  longPing.push_back(0);

  // Stops right after the sender, so with its MAC it is 69 bytes, one short of an empty candidates
  // message.
  std::vector<std::uint8_t> noCount(ping.begin(), ping.begin() + 37);
  noCount[4] = kTypeCandidates;

  auto badCount = candidates({v4("10.0.0.1", 1), v4("10.0.0.2", 2)});  // 82 bytes
  std::vector<std::uint8_t> badCountBody(badCount.begin(), badCount.end() - 32);
  // Three entries would need 70 + 18 = 88 bytes, but only two are there.
  badCountBody[37] = 3;

  auto tooMany = candidates({});
  std::vector<std::uint8_t> tooManyBody(tooMany.begin(), tooMany.end() - 32);
  tooManyBody[37] = 17;
  tooManyBody.resize(166 - 32);  // the longest length, with a count over 16

  auto unknownType = body;
  unknownType[4] = 5;

  auto flipped = ping;
  flipped[50] ^= 0x01;
  auto flippedMac = ping;
  flippedMac[76] ^= 0x80;  // the last MAC byte

  auto otherSender = ping;
  // The first sender byte turns from 9 to 8, so the lookup has no key for it.
  otherSender[5] ^= 1;

  auto wrongMagic = resign([&] {
    auto b = body;
    b[0] = 'X';
    return b;
  }());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"76-byte ping", resign(shortPing)},
      {"78-byte ping", resign(longPing)},
      {"69-byte candidates", resign(noCount)},
      {"count 3 in 82 bytes", resign(badCountBody)},
      {"count 17", resign(tooManyBody)},
      {"unknown type", resign(unknownType)},
      {"flipped body bit", flipped},
      {"flipped MAC bit", flippedMac},
      {"sender not configured", otherSender},
      {"wrong magic", wrongMagic},
      {"empty", {}},
      {"magic only", {'O', 'R', 'N', 'A'}},
  };
  for (const Case& c : cases) EXPECT_FALSE(decode(c.bytes, lookup())) << c.name;
}

TEST(PairKeyTest, BothSidesDeriveTheSameKeyAndOthersDoNot) {
  Key a = wg::generatePrivateKey(), b = wg::generatePrivateKey(), c = wg::generatePrivateKey();
  auto ab = pairKey(a, wg::publicKey(b));
  auto ba = pairKey(b, wg::publicKey(a));
  auto cb = pairKey(c, wg::publicKey(b));
  ASSERT_TRUE(ab && ba && cb);
  EXPECT_EQ(*ab, *ba);
  EXPECT_NE(*ab, *cb);

  Key lowOrder{};  // the identity point
  auto bad = pairKey(a, lowOrder);
  ASSERT_FALSE(bad);
  // rfind with position 0 matches only at the start, so this is a prefix check.
  EXPECT_EQ(bad.error().text().rfind("brisel: shared key: ", 0), 0u) << bad.error().text();
}

TEST(ClassifyTest, TellsTheKindsApart) {
  std::vector<std::uint8_t> stun(20, 0);
  stun[1] = 1;
  stun[4] = 0x21, stun[5] = 0x12, stun[6] = 0xA4, stun[7] = 0x42;
  EXPECT_TRUE(isSTUN(stun));
  auto topBits = stun;
  // STUN needs the top two bits of the first byte to be zero; 0x40 sets one of them.
  topBits[0] = 0x40;
  EXPECT_FALSE(isSTUN(topBits));
  // One byte less than the 20-byte STUN header.
  EXPECT_FALSE(isSTUN(std::span(stun).first(19)));

  std::vector<std::uint8_t> orna{'O', 'R', 'N', 'A'}, rly2{'R', 'L', 'Y', '2'},
      rlyc{'R', 'L', 'Y', 'C'}, rlyr{'R', 'L', 'Y', 'R'}, wg{4, 0, 0, 0};
  EXPECT_TRUE(isPath(orna));
  EXPECT_TRUE(isRelayUDP(rly2));
  EXPECT_TRUE(isRelayUDP(rlyc));
  EXPECT_FALSE(isRelayUDP(rlyr));  // only the node sends requests
  EXPECT_FALSE(isPath(wg) || isRelayUDP(wg) || isSTUN(wg));
  EXPECT_FALSE(isPath(std::span(orna).first(3)));
}

}  // namespace
}  // namespace engine
