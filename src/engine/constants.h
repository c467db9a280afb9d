// Protocol constants of the transport: path messages between nodes, the relay
// protocol over WebSocket, the relay's UDP messages, STUN, and the timing of
// path discovery.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ratio>

#include "wg/constants.h"

namespace engine {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The listen port the bind reports to the device, whatever its socket's port.
inline constexpr std::uint16_t kReportedPort = 33073;

using wg::kKeySize;  // a node is named by its WireGuard public key
inline constexpr std::size_t kMaxDatagram = 65535;

// Path bind.
inline constexpr std::size_t kRelayQueueCapacity = 1024;
// Send and receive buffer asked for on the path socket (the system may give
// less): a burst of full-sized datagrams is not dropped while the reading
// task is busy.
inline constexpr int kPathSocketBuffer = 4 << 20;
// Endpoint objects kept for reuse, one per sender key; beyond this many the
// cache starts again.
inline constexpr std::size_t kMaxCachedEndpoints = 1024;
inline constexpr auto kHeardFor = seconds(20);          // attribution by source address
inline constexpr std::size_t kMaxAddrsPerKey = 16;      // byAddr entries per key
inline constexpr auto kRenewDelay = milliseconds(250);  // stale-session nudge
inline constexpr auto kReadRetry = milliseconds(100);
// Datagrams the UDP receive function takes straight from the socket before
// it goes once through the executor (and so lets other tasks have its thread).
inline constexpr unsigned kReadBurst = 64;

// Path messages: "ORNA", type, sender key, body, HMAC-SHA-256.
inline constexpr char kPathMagic[4] = {'O', 'R', 'N', 'A'};
inline constexpr std::uint8_t kTypeCandidates = 1;
inline constexpr std::uint8_t kTypeCandidatesReply = 2;
inline constexpr std::uint8_t kTypePing = 3;
inline constexpr std::uint8_t kTypePong = 4;
inline constexpr std::size_t kPathHeader = 37;  // magic, type, sender key
inline constexpr std::size_t kPathMac = 32;
inline constexpr std::size_t kPathMin = kPathHeader + kPathMac;  // 69
inline constexpr std::size_t kMaxCandidates = 16;
inline constexpr std::size_t kCandidateSize = 6;
inline constexpr std::size_t kPathMax = kPathMin + 1 + kMaxCandidates * kCandidateSize;  // 166
inline constexpr std::size_t kTxidSize = 8;
inline constexpr std::size_t kPingSize = kPathMin + kTxidSize;  // 77
// Separates this use of the X25519 shared secret from any other.
inline constexpr char kPathKeyLabel[12] = "brisel-path";  // 11 bytes, no terminator used
inline constexpr std::size_t kPathKeyLabelSize = 11;

// Path discovery timing.
inline constexpr auto kAliveFor = seconds(15);   // direct and relay proofs
inline constexpr auto kPingExpiry = seconds(5);  // unanswered pings are forgotten
inline constexpr auto kBackoffSuccess = seconds(5);
inline constexpr auto kBackoffFirst = seconds(1);
inline constexpr auto kBackoffMax = seconds(30);
inline constexpr auto kTickEvery = seconds(1);
// Path messages carry no freshness, so a captured one can be replayed at any
// rate (the relay sees every relayed one). A peer's candidates are answered
// (a probe round and, for type 1, a reply) at most once a second, and its
// ping table is capped: a round is at most 18 pings (16 candidates, the
// proven address, the relay) and pings live 5 s, so an honest table stays
// well below the cap; when full, the oldest ping goes.
inline constexpr auto kCandidatesEvery = seconds(1);
inline constexpr std::size_t kMaxPings = 128;
// A direct path sent to for this long with nothing back is checked with a
// ping, and given up when the check is not answered within kCheckWait.
inline constexpr auto kSilence = seconds(1);
inline constexpr auto kCheckWait = milliseconds(500);
// The margin of the nearest path: a rival takes over below 7/10 of the round
// trip of the path in use (or below 10/7 of it when the peer lists it first).
inline constexpr std::ratio<7, 10> kNearerRatio;
// Network changes: news of the host's addresses and routes is taken in
// kSettle after it comes (the rest of a burst with it); a jump of the wall
// clock against the monotonic one, or a ticker that did not run, of
// kSleepJump or more is a return from sleep; silent direct paths make the
// network be looked at again at most once every kSilenceReviews.
inline constexpr auto kSettle = milliseconds(100);
inline constexpr auto kSleepJump = seconds(5);
inline constexpr auto kSilenceReviews = seconds(2);
// Path messages waiting for the relay; beyond this many (a relay that takes
// nothing while replayed messages pour in) new ones are dropped, as a failed
// send drops one, and the next probe or reply repeats them.
inline constexpr std::size_t kMaxWaitingPathMessages = 1024;

// Relay protocol over WebSocket.
inline constexpr char kRelayVersion[] = "relay/3";
inline constexpr std::size_t kMaxRelayFrame = kKeySize + kMaxDatagram;  // 65,567
inline constexpr std::size_t kMaxRelayMessage = 66591;
inline constexpr auto kRelayDialLimit = seconds(15);
inline constexpr auto kRelayWriteLimit = seconds(15);
inline constexpr auto kPingEvery = seconds(10);
inline constexpr auto kPongWait = seconds(5);
inline constexpr char kReplacedCode[] = "replaced";
inline constexpr std::size_t kUdpTokenSize = 16;

// Relay UDP messages.
inline constexpr char kRelayRequestMagic[4] = {'R', 'L', 'Y', 'R'};
inline constexpr char kRelayCallMagic[4] = {'R', 'L', 'Y', 'C'};
inline constexpr char kRelayDataMagic[4] = {'R', 'L', 'Y', '2'};
inline constexpr std::size_t kRelayIdSize = 8;
inline constexpr std::size_t kNonceSize = 16;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kRelayRequestSize = 60;
inline constexpr std::size_t kRelayCallSize = 52;
inline constexpr std::size_t kRelayDataOverhead = 68;  // magic, id, n, key, tag
inline constexpr std::size_t kRelayUdpMaxDatagram = 1384;
inline constexpr std::size_t kRelayUdpMaxMessage = kRelayDataOverhead + kRelayUdpMaxDatagram;
inline constexpr std::size_t kRelayDownMin = 37;
inline constexpr auto kCallWithin = seconds(5);  // a call answers a request this recent

// STUN binding requests.
inline constexpr std::uint32_t kStunCookie = 0x2112A442;
inline constexpr std::size_t kStunHeader = 20;
inline constexpr std::size_t kStunTxidSize = 12;
inline constexpr std::uint16_t kStunBindingRequest = 0x0001;
inline constexpr std::uint16_t kStunMappedAddress = 0x0001;
inline constexpr std::uint16_t kStunXorMappedAddress = 0x0020;
inline constexpr int kStunAttempts = 3;
inline constexpr auto kStunWait = seconds(2);

}  // namespace engine
