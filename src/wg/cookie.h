// mac1, mac2 and cookie replies.
//
// Every handshake message ends in mac1 (proves the sender knows the
// receiver's public key) and mac2 (proves it recently received a cookie for
// its own source). A responder under load answers messages without a valid
// mac2 with a cookie reply instead of doing any DH work: the cookie is a MAC
// of the sender's endpoint under a secret that changes every two minutes,
// sent encrypted with XChaCha20-Poly1305 under the responder's public key and
// bound to the mac1 it answers. Neither class locks; the device does.
#pragma once

#include <array>
#include <span>

#include "wg/crypto.h"

namespace wg {

// The responder's side, one per device.
class CookieChecker {
 public:
  void setLocalKey(const Key& localPublic);

  // `msg` is a whole initiation or response.
  bool checkMac1(Bytes msg) const;
  bool checkMac2(Bytes msg, Bytes source, TimePoint now) const;

  // A cookie reply to `msg` (whose mac1 was valid) from `source`, for the
  // sender index `receiver` of that message.
  void createReply(Bytes msg, std::uint32_t receiver, Bytes source, TimePoint now,
                   std::span<std::uint8_t, kCookieReplySize> out);

 private:
  Mac cookieFor(Bytes source) const;
  Hash mac1Key_{};
  Hash encryptionKey_{};
  Key secret_{};
  TimePoint secretSetAt_{};
  bool hasSecret_ = false;
};

// The initiator's side, one per peer.
class CookieGenerator {
 public:
  void setRemoteKey(const Key& remotePublic);

  // Writes mac1 and mac2 into the last 32 bytes of `msg`.
  void addMacs(MutableBytes msg, TimePoint now);

  // Takes the cookie out of a reply to the last message sent. A reply is
  // accepted once per message.
  bool consumeReply(std::span<const std::uint8_t, kCookieReplySize> reply, TimePoint now);

 private:
  Hash mac1Key_{};
  Hash decryptionKey_{};
  Mac lastMac1_{};
  bool lastMac1Valid_ = false;
  Mac cookie_{};
  TimePoint cookieSetAt_{};
  bool hasCookie_ = false;
};

}  // namespace wg
