// Constants of the control protocol as the node speaks it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/key.h"

namespace control {

// Envelope tag of every message in both directions.
inline constexpr std::string_view kVersion = "subnet-control/4";

// Path of the WebSocket on the control server.
inline constexpr std::string_view kPath = "/subnet-control/1";

// Largest incoming message.
inline constexpr std::size_t kMaxMessage = 1 << 20;

// Bounds of the events queued while a request waits for its response, in
// count and in the size the decoded events hold. A server pushes an event
// only when a subnet's membership changes or an entry is decided, so an
// honest one sends a handful within a request's 15 s, and a member list of
// even a thousand members holds well under 1 MiB; both bounds sit orders of
// magnitude above that while capping what a hostile server can make the node
// hold.
inline constexpr std::size_t kMaxQueuedEvents = 1024;
inline constexpr std::size_t kMaxQueuedEventBytes = 32 << 20;

// Bound of a dial (handshake and challenge) and of one request.
inline constexpr std::chrono::seconds kDialTimeout{15};
inline constexpr std::chrono::seconds kRequestTimeout{15};

// Operations.
inline constexpr std::string_view kOpLookup = "invite.lookup";
inline constexpr std::string_view kOpEnter = "invite.enter";
inline constexpr std::string_view kOpJoin = "subnet.join";
inline constexpr std::string_view kOpList = "subnet.list";
inline constexpr std::string_view kOpLeave = "subnet.leave";
inline constexpr std::string_view kOpDelete = "subnet.delete";

// Event names.
inline constexpr std::string_view kEventPeers = "peers";
inline constexpr std::string_view kEventOutcome = "outcome";

// Statement and object tags.
inline constexpr std::string_view kTagJoin = "orna-subnet-join/1";
inline constexpr std::string_view kTagEnter = "orna-subnet-enter/1";
inline constexpr std::string_view kTagList = "orna-subnet-list/1";
inline constexpr std::string_view kTagLeave = "orna-subnet-leave/1";
inline constexpr std::string_view kTagDelete = "orna-subnet-delete/1";
inline constexpr std::string_view kTagInvite = "orna-subnet-invite/2";
inline constexpr std::string_view kTagCard = "orna-card/1";
inline constexpr std::string_view kInviteVersion = "invite/2";
inline constexpr std::string_view kRelayVersion = "relay/3";

// Longest host name offered when joining, in code points.
inline constexpr std::size_t kMaxHostname = 253;

// Size of a WireGuard key, of a SHA-256 digest and of a statement hash.
using base::kKeySize;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kHashSize = 34;

}  // namespace control
