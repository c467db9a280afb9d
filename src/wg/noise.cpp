/*
 * Runs both roles of the handshake as a chain of hashes and key derivations that the two sides
 * must perform in the same order. The initiator calls createInitiation, then consumeResponse; the
 * responder calls consumeInitiation, then createResponse; either one ends with deriveSession. The
 * state in Handshake enforces that order. The steps that advance an existing handshake work on a
 * copy and store it through commit, so a failed step leaves the caller's handshake as it was.
 */
#include "wg/noise.h"

#include <cstring>

#include "wg/messages.h"

namespace wg {
namespace {

Bytes text(const char* s) {
  return Bytes(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s));
}

// Members initialize in declaration order, and hash reads chainingKey, so chainingKey must stay
// first.
struct Initial {
  Hash chainingKey = wg::hash({text(kConstruction)});
  Hash hash = wg::hash({chainingKey, text(kIdentifier)});
};
const Initial& initial() {
  static const Initial i;
  return i;
}

// Both sides fold in the same bytes in the same order; a single difference changes h and makes the
// next open fail.
void mixHash(Hash& h, Bytes data) { h = hash({h, data}); }

void mixKey(Hash& ck, Bytes input) {
  Hash out[1];
  kdf(ck, input, out);
  ck = out[0];
  wipe(out);
}

// (ck, k) = KDF2(ck, input)
void mixKey2(Hash& ck, Bytes input, Key& k) {
  Hash out[2];
  kdf(ck, input, out);
  ck = out[0];
  std::memcpy(k.data(), out[1].data(), k.size());
  wipe(out);
}

// (ck, tau, k) = KDF3(ck, psk); h = HASH(h || tau)
void mixPsk(Handshake& hs, const Key& psk, Key& k) {
  Hash out[3];
  kdf(hs.chainingKey, psk, out);
  hs.chainingKey = out[0];
  mixHash(hs.hash, out[1]);
  std::memcpy(k.data(), out[2].data(), k.size());
  wipe(out);
}

// Moves a finished step's state into `hs`, or drops it when the step failed.
bool commit(bool ok, Handshake& next, HandshakeState state, Handshake& hs) {
  if (ok) {
    next.state = state;
    hs = next;
  }
  next.clear();
  return ok;
}

// A null k selects the one-output derivation, for steps that encrypt nothing. On failure ck and k
// are left untouched, so callers must not use k.
bool mixDh(Hash& ck, const Key& priv, const Key& pub, Key* k) {
  Key shared;
  if (!dh(priv, pub, shared)) return false;
  if (k) {
    mixKey2(ck, shared, *k);
  } else {
    mixKey(ck, shared);
  }
  wipe(shared);
  return true;
}

}  // namespace

void Handshake::clear() {
  wipe(*this);
  state = HandshakeState::None;
}

void precompute(const Identity& local, PeerStatic& peer) {
  // Besides an invalid identity, a remote key that dh rejects also leaves ssValid false, which
  // makes createInitiation refuse this peer. Call this again whenever either static key changes.
  peer.ssValid = local.valid && dh(local.priv, peer.remote, peer.ss);
  if (!peer.ssValid) wipe(peer.ss);
}

bool createInitiation(const Identity& local, const PeerStatic& peer, std::uint32_t localIndex,
                      std::chrono::system_clock::time_point now, Handshake& hs,
                      std::span<std::uint8_t, kInitiationSize> msg) {
  if (!local.valid || !peer.ssValid) return false;
  Handshake next;
  next.chainingKey = initial().chainingKey;
  next.hash = initial().hash;
  mixHash(next.hash, peer.remote);

  next.ephemeralPriv = generatePrivateKey();
  Key ephemeralPub = publicKey(next.ephemeralPriv);
  // Zeroing the whole message also clears the reserved bytes and the MAC fields, which are filled
  // in later.
  std::memset(msg.data(), 0, msg.size());
  store32(msg.data(), kTypeInitiation);
  store32(msg.data() + initiation::kSender, localIndex);
  std::memcpy(msg.data() + initiation::kEphemeral, ephemeralPub.data(), kKeySize);
  mixKey(next.chainingKey, ephemeralPub);
  mixHash(next.hash, ephemeralPub);

  Key k;
  // A failure is only recorded in ok. The mixing below still runs, but commit discards its result.
  bool ok = mixDh(next.chainingKey, next.ephemeralPriv, peer.remote, &k);
  // This view covers the bytes seal is about to write, so the later mixHash takes in the
  // ciphertext, as the receiver will. It runs from offset 40 to 88, where the timestamp starts.
  Bytes encStatic(msg.data() + initiation::kStatic, kKeySize + kAeadTagSize);
  ok = ok && seal(k, 0, local.pub, next.hash,
                  MutableBytes(msg.data() + initiation::kStatic, encStatic.size()));
  mixHash(next.hash, encStatic);

  // Replaces k, so sealing again with counter 0 does not reuse a key and nonce pair.
  mixKey2(next.chainingKey, peer.ss, k);  // DH(Si, Sr), precomputed
  Timestamp ts = tai64n(now);
  Bytes encTs(msg.data() + initiation::kTimestamp, kTimestampSize + kAeadTagSize);
  ok = ok &&
       seal(k, 0, ts, next.hash, MutableBytes(msg.data() + initiation::kTimestamp, encTs.size()));
  mixHash(next.hash, encTs);
  wipe(k);
  next.localIndex = localIndex;
  return commit(ok, next, HandshakeState::InitiationCreated, hs);
}

std::optional<ConsumedInitiation> consumeInitiation(
    const Identity& local, std::span<const std::uint8_t, kInitiationSize> msg) {
  if (!local.valid || load32(msg.data()) != kTypeInitiation) return std::nullopt;
  ConsumedInitiation c;
  Handshake& hs = c.hs;
  hs.chainingKey = initial().chainingKey;
  hs.hash = initial().hash;
  // The responder mixes its own public key where the initiator mixed peer.remote, so an initiation
  // meant for another key fails to open.
  mixHash(hs.hash, local.pub);
  std::memcpy(hs.remoteEphemeral.data(), msg.data() + initiation::kEphemeral, kKeySize);
  mixKey(hs.chainingKey, hs.remoteEphemeral);
  mixHash(hs.hash, hs.remoteEphemeral);

  Key k;
  Bytes encStatic(msg.data() + initiation::kStatic, kKeySize + kAeadTagSize);
  // Each open must use the hash as it stood before its own ciphertext was mixed in, because that
  // was the associated data when sealing.
  bool ok = mixDh(hs.chainingKey, local.priv, hs.remoteEphemeral, &k) &&
            open(k, 0, encStatic, hs.hash, c.initiatorStatic);
  if (ok) {
    mixHash(hs.hash, encStatic);
    Bytes encTs(msg.data() + initiation::kTimestamp, kTimestampSize + kAeadTagSize);
    // The static-static secret cannot come from PeerStatic here: the initiator is unknown until
    // its key has been decrypted just above.
    ok = mixDh(hs.chainingKey, local.priv, c.initiatorStatic, &k) &&
         open(k, 0, encTs, hs.hash, c.timestamp);
    if (ok) mixHash(hs.hash, encTs);
  }
  wipe(k);
  if (!ok) {
    hs.clear();
    return std::nullopt;
  }
  hs.remoteIndex = load32(msg.data() + initiation::kSender);
  hs.state = HandshakeState::InitiationConsumed;
  return c;
}

bool createResponse(const PeerStatic& peer, std::uint32_t localIndex, Handshake& hs,
                    std::span<std::uint8_t, kResponseSize> msg) {
  if (hs.state != HandshakeState::InitiationConsumed) return false;
  Handshake next = hs;
  std::memset(msg.data(), 0, msg.size());
  store32(msg.data(), kTypeResponse);
  store32(msg.data() + response::kSender, localIndex);
  store32(msg.data() + response::kReceiver, next.remoteIndex);

  next.ephemeralPriv = generatePrivateKey();
  Key ephemeralPub = publicKey(next.ephemeralPriv);
  std::memcpy(msg.data() + response::kEphemeral, ephemeralPub.data(), kKeySize);
  mixKey(next.chainingKey, ephemeralPub);
  mixHash(next.hash, ephemeralPub);
  // peer must be the one whose remote key equals initiatorStatic; with any other, the initiator
  // derives a different chaining key and rejects the response.
  bool ok = mixDh(next.chainingKey, next.ephemeralPriv, next.remoteEphemeral, nullptr) &&
            mixDh(next.chainingKey, next.ephemeralPriv, peer.remote, nullptr);

  Key k;
  mixPsk(next, peer.psk, k);
  ok = ok && seal(k, 0, {}, next.hash, MutableBytes(msg.data() + response::kEmpty, kAeadTagSize));
  mixHash(next.hash, Bytes(msg.data() + response::kEmpty, kAeadTagSize));
  wipe(k);
  next.localIndex = localIndex;
  return commit(ok, next, HandshakeState::ResponseCreated, hs);
}

bool consumeResponse(const Identity& local, const PeerStatic& peer, Handshake& hs,
                     std::span<const std::uint8_t, kResponseSize> msg) {
  // The receiver index has to echo the localIndex sent in the initiation, which ties the response
  // to this handshake before any costly key agreement.
  if (hs.state != HandshakeState::InitiationCreated || !local.valid ||
      load32(msg.data()) != kTypeResponse ||
      load32(msg.data() + response::kReceiver) != hs.localIndex) {
    return false;
  }
  Handshake next = hs;
  std::memcpy(next.remoteEphemeral.data(), msg.data() + response::kEphemeral, kKeySize);
  mixKey(next.chainingKey, next.remoteEphemeral);
  mixHash(next.hash, next.remoteEphemeral);
  // The same two secrets as in createResponse, computed from the opposite halves: the responder's
  // ephemeral key with our ephemeral key, then with our static key.
  bool ok = mixDh(next.chainingKey, next.ephemeralPriv, next.remoteEphemeral, nullptr) &&
            mixDh(next.chainingKey, local.priv, next.remoteEphemeral, nullptr);

  Key k;
  mixPsk(next, peer.psk, k);
  // The sealed payload is empty, so open only verifies the tag; the array merely supplies a valid
  // pointer for a zero-length output.
  std::uint8_t empty[1];
  ok = ok && open(k, 0, Bytes(msg.data() + response::kEmpty, kAeadTagSize), next.hash,
                  MutableBytes(empty, 0));
  wipe(k);
  mixHash(next.hash, Bytes(msg.data() + response::kEmpty, kAeadTagSize));
  next.remoteIndex = load32(msg.data() + response::kSender);
  return commit(ok, next, HandshakeState::ResponseConsumed, hs);
}

std::optional<SessionKeys> deriveSession(Handshake& hs) {
  // The state tells the role, since only the initiator reaches ResponseConsumed.
  bool initiator = hs.state == HandshakeState::ResponseConsumed;
  if (!initiator && hs.state != HandshakeState::ResponseCreated) return std::nullopt;
  Hash out[2];
  kdf(hs.chainingKey, {}, out);
  SessionKeys s;
  // The initiator sends with out[0] and receives with out[1]; the responder swaps them, so one
  // side's send key is the other's recv key.
  std::memcpy(s.send.data(), out[initiator ? 0 : 1].data(), kKeySize);
  std::memcpy(s.recv.data(), out[initiator ? 1 : 0].data(), kKeySize);
  wipe(out);
  s.localIndex = hs.localIndex;
  s.remoteIndex = hs.remoteIndex;
  s.initiator = initiator;
  // Resets the state to None, so a second call returns nullopt and the same keys cannot be derived
  // twice.
  hs.clear();
  return s;
}

}  // namespace wg
