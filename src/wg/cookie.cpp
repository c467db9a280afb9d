#include "wg/cookie.h"

#include <cstring>

#include "wg/messages.h"

namespace wg {
namespace {

Bytes label(const char* s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s));
}

// mac1 and mac2 sit in the last 32 bytes of both handshake messages.
std::size_t mac1Offset(Bytes msg) { return msg.size() - 2 * kMacSize; }
std::size_t mac2Offset(Bytes msg) { return msg.size() - kMacSize; }

}  // namespace

void CookieChecker::setLocalKey(const Key& localPublic) {
  mac1Key_ = hash({label(kLabelMac1), localPublic});
  encryptionKey_ = hash({label(kLabelCookie), localPublic});
}

bool CookieChecker::checkMac1(Bytes msg) const {
  if (msg.size() < 2 * kMacSize) return false;
  Mac want = mac(mac1Key_, msg.first(mac1Offset(msg)));
  return equalSecret(want, msg.subspan(mac1Offset(msg), kMacSize));
}

Mac CookieChecker::cookieFor(Bytes source) const { return mac(secret_, source); }

bool CookieChecker::checkMac2(Bytes msg, Bytes source, TimePoint now) const {
  if (msg.size() < 2 * kMacSize || !hasSecret_ || now - secretSetAt_ >= kCookieRefreshTime) {
    return false;
  }
  Mac cookie = cookieFor(source);
  Mac want = mac(cookie, msg.first(mac2Offset(msg)));
  wipe(cookie);
  return equalSecret(want, msg.subspan(mac2Offset(msg), kMacSize));
}

void CookieChecker::createReply(Bytes msg, std::uint32_t receiver, Bytes source, TimePoint now,
                                std::span<std::uint8_t, kCookieReplySize> out) {
  if (!hasSecret_ || now - secretSetAt_ >= kCookieRefreshTime) {
    randomBytes(secret_);
    secretSetAt_ = now;
    hasSecret_ = true;
  }
  std::memset(out.data(), 0, out.size());
  store32(out.data(), kTypeCookieReply);
  store32(out.data() + cookie_reply::kReceiver, receiver);
  MutableBytes nonce(out.data() + cookie_reply::kNonce, kCookieNonceSize);
  randomBytes(nonce);
  Mac cookie = cookieFor(source);
  xseal(encryptionKey_, nonce, cookie, msg.subspan(mac1Offset(msg), kMacSize),
        MutableBytes(out.data() + cookie_reply::kCookie, kMacSize + kAeadTagSize));
  wipe(cookie);
}

void CookieGenerator::setRemoteKey(const Key& remotePublic) {
  mac1Key_ = hash({label(kLabelMac1), remotePublic});
  decryptionKey_ = hash({label(kLabelCookie), remotePublic});
  hasCookie_ = false;
  lastMac1Valid_ = false;
}

void CookieGenerator::addMacs(MutableBytes msg, TimePoint now) {
  Mac m1 = mac(mac1Key_, msg.first(mac1Offset(msg)));
  std::memcpy(msg.data() + mac1Offset(msg), m1.data(), kMacSize);
  lastMac1_ = m1;
  lastMac1Valid_ = true;
  if (hasCookie_ && now - cookieSetAt_ < kCookieRefreshTime - kCookieSecretLatency) {
    Mac m2 = mac(cookie_, msg.first(mac2Offset(msg)));
    std::memcpy(msg.data() + mac2Offset(msg), m2.data(), kMacSize);
  } else {
    std::memset(msg.data() + mac2Offset(msg), 0, kMacSize);
  }
}

bool CookieGenerator::consumeReply(std::span<const std::uint8_t, kCookieReplySize> reply,
                                   TimePoint now) {
  if (!lastMac1Valid_) return false;
  Mac cookie;
  if (!xopen(decryptionKey_, Bytes(reply.data() + cookie_reply::kNonce, kCookieNonceSize),
             Bytes(reply.data() + cookie_reply::kCookie, kMacSize + kAeadTagSize), lastMac1_,
             cookie)) {
    return false;
  }
  cookie_ = cookie;
  wipe(cookie);
  cookieSetAt_ = now;
  hasCookie_ = true;
  lastMac1Valid_ = false;
  return true;
}

}  // namespace wg
