// Protocol constants of WireGuard, named as in the protocol's paper (under the
// code base's casing: REKEY_AFTER_TIME is kRekeyAfterTime), and the
// few limits of this implementation (kept apart at the end).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "base/key.h"

namespace wg {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;
using std::chrono::seconds;

inline constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
inline constexpr char kIdentifier[] = "WireGuard v1 zx2c4 Jason@zx2c4.com";
inline constexpr char kLabelMac1[] = "mac1----";
inline constexpr char kLabelCookie[] = "cookie--";

using base::kKeySize;  // of every public, private and symmetric key
inline constexpr std::size_t kMacSize = 16;
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kTimestampSize = 12;
inline constexpr std::size_t kCookieNonceSize = 24;

inline constexpr std::uint64_t kRekeyAfterMessages = 1ull << 60;
inline constexpr std::uint64_t kRejectAfterMessages = ~0ull - (1ull << 13);  // 2^64 - 2^13 - 1
inline constexpr Duration kRekeyAfterTime = seconds(120);
inline constexpr Duration kRejectAfterTime = seconds(180);
inline constexpr Duration kRekeyAttemptTime = seconds(90);
inline constexpr Duration kRekeyTimeout = seconds(5);
inline constexpr Duration kKeepaliveTimeout = seconds(10);
inline constexpr Duration kCookieRefreshTime = seconds(120);
// A cookie is used for a little less than its maker keeps its secret.
inline constexpr Duration kCookieSecretLatency = seconds(5);
inline constexpr Duration kRekeyTimeoutJitterMax = milliseconds(334);
inline constexpr int kMaxTimerHandshakes = static_cast<int>(kRekeyAttemptTime / kRekeyTimeout);
// At most this many initiations per peer and second are accepted.
inline constexpr int kInitiationsPerSecond = 50;
inline constexpr Duration kHandshakeInitiationRate = milliseconds(1000 / kInitiationsPerSecond);

// Message types (little-endian 32-bit words: the three reserved bytes are zero).
inline constexpr std::uint32_t kTypeInitiation = 1;
inline constexpr std::uint32_t kTypeResponse = 2;
inline constexpr std::uint32_t kTypeCookieReply = 3;
inline constexpr std::uint32_t kTypeTransport = 4;

inline constexpr std::size_t kInitiationSize = 148;
inline constexpr std::size_t kResponseSize = 92;
inline constexpr std::size_t kCookieReplySize = 64;
inline constexpr std::size_t kTransportHeaderSize = 16;
inline constexpr std::size_t kTransportMinSize = kTransportHeaderSize + kAeadTagSize;
inline constexpr std::size_t kPaddingMultiple = 16;

// Sliding replay window, in counters (a multiple of 64).
inline constexpr std::size_t kReplayWindowBits = 2048;

// --- limits of this implementation ---

// Packets held per peer while its handshake runs.
inline constexpr std::size_t kMaxStagedPackets = 128;
// Packets the send path takes from the tunnel device in one read (a run of
// 64 KB split into segments fits) and hands to the binding in one call.
inline constexpr std::size_t kSendBatch = 64;
// Datagrams one receive call of the binding may deliver (a coalesced read of
// the path socket holds up to 64); their packets reach the tunnel device in
// one batch.
inline constexpr std::size_t kReceiveBatch = 64;
// Batches the send path, and each receive function, carry at once: their
// encryption and decryption run side by side, their reads and hand-offs one
// after the other (device.h).
inline constexpr std::size_t kLanes = 3;
// Bytes a batch carries from which its lane lets the next one read beside
// it: below, the sealing or opening it saves is less than the wake-up of
// another thread costs.
inline constexpr std::size_t kLaneHandOn = 16 * 1024;
// Handshake messages per second above which the device counts as under load.
inline constexpr int kUnderLoadHandshakesPerSecond = 256;
// How long the device stays under load once it got there.
inline constexpr Duration kUnderLoadAfterTime = seconds(1);
// How often the timer task looks at the peers' timers.
inline constexpr Duration kTimerTick = milliseconds(50);
inline constexpr std::size_t kMaxDatagramSize = 65535;
inline constexpr int kDefaultMtu = 1420;

}  // namespace wg
