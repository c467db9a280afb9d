// Path messages: the authenticated candidate lists, pings and pongs that
// nodes exchange directly over UDP and through the relay, and the tests that
// tell the four kinds of datagram on the path socket apart.
//
//   0   4   "ORNA"
//   4   1   type: 1 candidates, 2 candidates reply, 3 ping, 4 pong
//   5   32  sender's WireGuard public key
//   37  -   body: count N and N x (IPv4, port) for 1 and 2; txid (8) for 3 and 4
//   -32 32  HMAC-SHA-256 under the pair key of every byte before it
#pragma once

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "engine/constants.h"
#include "wg/crypto.h"

namespace engine {

using Key = wg::Key;
using Addr = boost::asio::ip::udp::endpoint;
using Txid = std::array<std::uint8_t, kTxidSize>;
using ByteView = std::span<const std::uint8_t>;

struct PathMessage {
  std::uint8_t type = 0;
  Key sender{};
  std::vector<Addr> cands;  // types 1 and 2
  Txid txid{};              // types 3 and 4
};

// The pair key of a sender, or nullptr when the sender is not a configured peer.
using PairOf = std::function<const Key*(const Key& sender)>;

// IPv4 candidates (IPv4-mapped forms included) up to 16; others are skipped.
std::vector<std::uint8_t> encode(const PathMessage& m, const Key& pair);
std::optional<PathMessage> decode(ByteView datagram, const PairOf& lookup);

// SHA-256 of the path-key label and the X25519 secret; "brisel: shared key: %w".
base::Result<Key> pairKey(const Key& privateKey, const Key& peerPublic);

// An IPv4 address, with IPv4-mapped IPv6 addresses made plain; nullopt for other IPv6.
std::optional<Addr> plainIPv4(const Addr& a);

// Classification of a datagram on the path socket, tried in this order.
bool isSTUN(ByteView d);
bool isPath(ByteView d);
bool isRelayUDP(ByteView d);

}  // namespace engine
