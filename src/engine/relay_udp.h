// The relay UDP path of one relay connection: the node proves with a short
// challenge exchange that it holds the token the relay handed out and owns
// its address, then sends small WireGuard datagrams as UDP messages.
//
//   request  node->relay  "RLYR" id(8) r(16) zero(16) tag(16)       60 bytes
//   call     relay->node  "RLYC" r(16) c(16) tag(16)                52 bytes
//   reply    node->relay  "RLYR" id(8) r(16) c(16) tag(16)          60 bytes
//   data up  node->relay  "RLY2" id(8) n(8) key(32) datagram tag(16)  <= 1452
//   data down relay->node "RLY2" sender(32) payload                37..1452
// tag: the first 16 bytes of HMAC-SHA-256 under the token of all bytes before it.
//
// `request` and `call` run under the relay link's lock, `data` under its send
// lock; they touch disjoint fields.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <vector>

#include "engine/discovery.h"

namespace engine {

using Token = std::array<std::uint8_t, kUdpTokenSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;
using NonceSource = std::function<Nonce()>;

// 16 secure random bytes, drawn again while all are zero.
Nonce newNonce();

class RelayUDP {
 public:
  RelayUDP(const Addr& to, Mono now, const Token& token);

  const Addr& to() const { return to_; }
  // Up: a call accepted within the last 15 s.
  bool alive(Mono now) const;
  bool fits(Mono now, std::size_t length) const;
  std::optional<std::vector<std::uint8_t>> request(Mono now, const NonceSource& nonce);
  std::optional<std::vector<std::uint8_t>> call(ByteView datagram, Mono now);
  std::vector<std::uint8_t> data(ByteView datagram, const Key& to);

 private:
  void appendTag(std::vector<std::uint8_t>& m) const;

  Token token_;
  std::array<std::uint8_t, kRelayIdSize> id_{};
  Addr to_;
  std::uint64_t n_ = 0;  // send lock
  Nonce r_{};
  Mono sent_{};
  bool taken_ = false;
  Mono callAt_{};
  Sched sched_;
};

}  // namespace engine
