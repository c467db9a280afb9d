// The handshake and the cookie exchange, message by message.
#include "wg/noise.h"

#include <gtest/gtest.h>

#include <cstring>

#include "wg/cookie.h"
#include "wg/messages.h"

namespace wg {
namespace {

Identity identity() {
  Identity id;
  id.priv = generatePrivateKey();
  id.pub = publicKey(id.priv);
  id.valid = true;
  return id;
}

// Gives local's view of remote, with the static secret already computed as createInitiation
// requires. The default psk is all zeros.
PeerStatic peerOf(const Identity& local, const Identity& remote, Key psk = {}) {
  PeerStatic p;
  p.remote = remote.pub;
  p.psk = psk;
  precompute(local, p);
  return p;
}

const auto now = std::chrono::system_clock::now();

struct Exchange {
  Identity i = identity(), r = identity();
  Handshake hi, hr;
  std::array<std::uint8_t, kInitiationSize> init{};
  std::array<std::uint8_t, kResponseSize> resp{};
};

// Runs the whole exchange with a zero and a nonzero psk. Index 11 belongs to the initiator and 22
// to the responder, so each side must end up with the other's number as remoteIndex.
TEST(Noise, BothSidesDeriveTheSameKeys) {
  for (Key psk : {Key{}, Key{9, 9, 9}}) {
    Exchange x;
    ASSERT_TRUE(createInitiation(x.i, peerOf(x.i, x.r, psk), 11, now, x.hi, x.init));
    auto c = consumeInitiation(x.r, x.init);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->initiatorStatic, x.i.pub);
    EXPECT_EQ(c->hs.remoteIndex, 11u);
    // The responder continues from the handshake that consumeInitiation returned; createResponse
    // refuses a fresh one.
    x.hr = c->hs;
    ASSERT_TRUE(createResponse(peerOf(x.r, x.i, psk), 22, x.hr, x.resp));
    ASSERT_TRUE(consumeResponse(x.i, peerOf(x.i, x.r, psk), x.hi, x.resp));
    auto si = deriveSession(x.hi), sr = deriveSession(x.hr);
    ASSERT_TRUE(si && sr);
    EXPECT_EQ(si->send, sr->recv);
    EXPECT_EQ(si->recv, sr->send);
    // Equal keys here would mean that both directions share one key.
    EXPECT_NE(si->send, si->recv);
    EXPECT_TRUE(si->initiator);
    EXPECT_FALSE(sr->initiator);
    EXPECT_EQ(si->remoteIndex, 22u);
    EXPECT_EQ(sr->remoteIndex, 11u);
    EXPECT_EQ(x.hi.state, HandshakeState::None);
  }
}

TEST(Noise, TamperedOrMisdirectedMessagesFail) {
  Exchange x;
  ASSERT_TRUE(createInitiation(x.i, peerOf(x.i, x.r), 1, now, x.hi, x.init));
  // One flipped bit in each of three fields: the ephemeral key changes the derived key and hash,
  // while the other two break the tag of their own ciphertext.
  for (std::size_t at : {initiation::kEphemeral, initiation::kStatic, initiation::kTimestamp + 3}) {
    auto bad = x.init;
    bad[at] ^= 0x40;
    EXPECT_FALSE(consumeInitiation(x.r, bad)) << at;
  }
  EXPECT_FALSE(consumeInitiation(identity(), x.init));  // for another responder

  auto c = consumeInitiation(x.r, x.init);
  ASSERT_TRUE(c);
  // The responder uses psk Key{1}, so the initiator's first attempt, with the zero psk, derives
  // another key and fails on the tag.
  ASSERT_TRUE(createResponse(peerOf(x.r, x.i, Key{1}), 2, c->hs, x.resp));
  Handshake before = x.hi;
  EXPECT_FALSE(consumeResponse(x.i, peerOf(x.i, x.r), x.hi, x.resp));  // other psk
  EXPECT_EQ(std::memcmp(&before, &x.hi, sizeof before), 0);            // unchanged on failure
  auto wrongIndex = x.resp;
  // The handshake was created with index 1, so a response addressed to 99 is turned away even with
  // the right psk.
  store32(wrongIndex.data() + response::kReceiver, 99);
  EXPECT_FALSE(consumeResponse(x.i, peerOf(x.i, x.r, Key{1}), x.hi, wrongIndex));
  EXPECT_TRUE(consumeResponse(x.i, peerOf(x.i, x.r, Key{1}), x.hi, x.resp));
  // The successful call moved hi to ResponseConsumed, and the state check now refuses the same
  // bytes.
  EXPECT_FALSE(consumeResponse(x.i, peerOf(x.i, x.r, Key{1}), x.hi, x.resp));  // only once
}

TEST(Noise, TimestampsGrow) {
  Exchange x;
  // The comma expression builds the message first and then passes it on. The second initiation
  // overwrites x.init and x.hi, but a already holds its own copy of the first timestamp.
  auto a = consumeInitiation(
      x.r, (createInitiation(x.i, peerOf(x.i, x.r), 1, now, x.hi, x.init), x.init));
  auto b = consumeInitiation(
      x.r, (createInitiation(x.i, peerOf(x.i, x.r), 1, now + seconds(1), x.hi, x.init), x.init));
  ASSERT_TRUE(a && b);
  // TAI64N is big-endian, so comparing bytes from the front orders timestamps by time.
  EXPECT_LT(std::memcmp(a->timestamp.data(), b->timestamp.data(), kTimestampSize), 0);
}

TEST(Noise, LowOrderPublicKeyIsRefused) {
  Identity id = identity();
  PeerStatic p;
  p.remote = Key{};  // the all-zero point gives an all-zero shared secret
  precompute(id, p);
  EXPECT_FALSE(p.ssValid);
  Handshake hs;
  std::array<std::uint8_t, kInitiationSize> msg;
  // Refused on ssValid before msg is touched, which is why msg can stay uninitialized.
  EXPECT_FALSE(createInitiation(id, p, 1, now, hs, msg));
}

// Follows a cookie through its life: mac1 alone, a reply, a valid mac2, and finally expiry. Every
// time is derived from t, so nothing has to sleep.
TEST(Cookie, ReplyGivesAValidMac2) {
  Identity r = identity();
  CookieChecker checker;
  checker.setLocalKey(r.pub);
  CookieGenerator gen;
  gen.setRemoteKey(r.pub);
  const TimePoint t = TimePoint() + std::chrono::hours(1);
  const std::vector<std::uint8_t> source = {127, 0, 0, 1, 0x12, 0x34};

  std::array<std::uint8_t, kInitiationSize> msg{};
  msg[0] = 1;
  gen.addMacs(msg, t);
  EXPECT_TRUE(checker.checkMac1(msg));
  // No cookie has been received yet, so mac1 is valid but mac2 cannot be.
  EXPECT_FALSE(checker.checkMac2(msg, source, t));

  std::array<std::uint8_t, kCookieReplySize> reply;
  checker.createReply(msg, 5, source, t, reply);
  EXPECT_EQ(load32(reply.data() + cookie_reply::kReceiver), 5u);
  // The altered reply goes first to show that a rejected one does not use up the generator's
  // single chance to accept the real one.
  auto tampered = reply;
  tampered[cookie_reply::kCookie] ^= 1;
  EXPECT_FALSE(gen.consumeReply(tampered, t));
  ASSERT_TRUE(gen.consumeReply(reply, t));
  EXPECT_FALSE(gen.consumeReply(reply, t));  // once per message

  gen.addMacs(msg, t + seconds(1));
  EXPECT_TRUE(checker.checkMac2(msg, source, t + seconds(1)));
  // Differs from source only in the last byte, which shows that the cookie is bound to the entire
  // source value.
  const std::vector<std::uint8_t> other = {127, 0, 0, 1, 0x12, 0x35};
  EXPECT_FALSE(checker.checkMac2(msg, other, t + seconds(1)));
  EXPECT_FALSE(checker.checkMac2(msg, source, t + kCookieRefreshTime));  // the secret is stale
  // Byte 10 lies inside the ephemeral key, which mac1 covers.
  msg[10] ^= 1;
  EXPECT_FALSE(checker.checkMac1(msg));

  // A cookie is not used once it is nearly as old as the secret behind it.
  gen.addMacs(msg, t + kCookieRefreshTime - kCookieSecretLatency);
  std::array<std::uint8_t, kMacSize> zero{};
  // Without a usable cookie, addMacs leaves mac2 all zero.
  EXPECT_TRUE(std::equal(zero.begin(), zero.end(), msg.begin() + initiation::kMac2));
}

TEST(Crypto, AeadRoundTripInPlaceAndFailures) {
  Key k = generatePrivateKey();
  std::vector<std::uint8_t> buf(100 + kAeadTagSize, 7);
  std::vector<std::uint8_t> orig(buf.begin(), buf.begin() + 100);
  // Plaintext and output share the buffer: the first 100 bytes are encrypted in place and the tag
  // fills the rest.
  ASSERT_TRUE(seal(k, 42, std::span(buf).first(100), {}, buf));
  EXPECT_FALSE(open(k, 43, buf, {}, std::span(buf).first(100)));
  // Sealed afresh from orig, because the failed open was given the same buffer for its output and
  // its contents are no longer relied on.
  ASSERT_TRUE(seal(k, 42, orig, {}, buf));
  ASSERT_TRUE(open(k, 42, buf, {}, std::span(buf).first(100)));
  EXPECT_TRUE(std::equal(orig.begin(), orig.end(), buf.begin()));
  // An input one byte shorter than a tag must be refused, not underflow when the plaintext length
  // is computed.
  EXPECT_FALSE(open(k, 0, std::span(buf).first(kAeadTagSize - 1), {}, buf));
}

}  // namespace
}  // namespace wg
