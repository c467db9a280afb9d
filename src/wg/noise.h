// The Noise_IKpsk2 handshake of WireGuard:
//   initiator -> responder: e, es, s, ss, {timestamp}
//   responder -> initiator: e, ee, se, psk, {}
// These functions build and check the two handshake messages up to (not
// including) their MAC fields, which cookie.h adds and checks, and turn a
// finished handshake into a pair of transport keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "wg/crypto.h"

namespace wg {

struct Identity {
  Key priv{};
  Key pub{};
  bool valid = false;
};

// What a peer's handshake needs to know about the two static keys.
struct PeerStatic {
  Key remote{};
  Key psk{};
  Key ss{};  // DH(local static, remote static), computed when the keys change
  bool ssValid = false;
};

void precompute(const Identity& local, PeerStatic& peer);

enum class HandshakeState {
  None,
  InitiationCreated,
  InitiationConsumed,
  ResponseCreated,
  ResponseConsumed
};

struct Handshake {
  HandshakeState state = HandshakeState::None;
  Hash hash{};
  Hash chainingKey{};
  Key ephemeralPriv{};
  Key remoteEphemeral{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  void clear();
};

using Timestamp = std::array<std::uint8_t, kTimestampSize>;

// Initiator: fills bytes 0..mac1 of `msg` and moves `hs` to InitiationCreated.
bool createInitiation(const Identity& local, const PeerStatic& peer, std::uint32_t localIndex,
                      std::chrono::system_clock::time_point now, Handshake& hs,
                      std::span<std::uint8_t, kInitiationSize> msg);

// Responder, first step: everything an initiation reveals. `hs` is the
// handshake as it will stand if the device accepts the message.
struct ConsumedInitiation {
  Key initiatorStatic{};
  Timestamp timestamp{};
  Handshake hs;
};
std::optional<ConsumedInitiation> consumeInitiation(
    const Identity& local, std::span<const std::uint8_t, kInitiationSize> msg);

// Responder: fills bytes 0..mac1 of `msg` and moves `hs` to ResponseCreated.
bool createResponse(const PeerStatic& peer, std::uint32_t localIndex, Handshake& hs,
                    std::span<std::uint8_t, kResponseSize> msg);

// Initiator: checks a response against `hs` (in InitiationCreated); on
// success `hs` is ResponseConsumed. On failure `hs` is unchanged.
bool consumeResponse(const Identity& local, const PeerStatic& peer, Handshake& hs,
                     std::span<const std::uint8_t, kResponseSize> msg);

struct SessionKeys {
  Key send{};
  Key recv{};
  std::uint32_t localIndex = 0;
  std::uint32_t remoteIndex = 0;
  bool initiator = false;
};
// From a handshake in ResponseCreated or ResponseConsumed; clears `hs`.
std::optional<SessionKeys> deriveSession(Handshake& hs);

}  // namespace wg
