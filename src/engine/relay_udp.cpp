/*
 * Builds and checks the messages of the relay's UDP path. A request carries a fresh nonce, a
 * matching call brings the path up and yields the reply, and data wraps datagrams for a key; fits
 * tells whether one may go this way.
 */
#include "engine/relay_udp.h"

#include <algorithm>
#include <cstring>

#include "engine/crypto.h"

namespace engine {

Nonce newNonce() {
  Nonce n{};
  while (std::all_of(n.begin(), n.end(), [](std::uint8_t b) { return b == 0; })) randomFill(n);
  return n;
}

RelayUDP::RelayUDP(const Addr& to, Mono, const Token& token) : token_(token), to_(to) {
  Digest d = sha256(token_);
  std::copy_n(d.begin(), id_.size(), id_.begin());
}

// The zero time means no call was accepted yet.
bool RelayUDP::alive(Mono now) const { return callAt_ != Mono{} && now - callAt_ <= kAliveFor; }

bool RelayUDP::fits(Mono now, std::size_t length) const {
  return length <= kRelayUdpMaxDatagram && alive(now);
}

void RelayUDP::appendTag(std::vector<std::uint8_t>& m) const {
  Digest d = hmacSha256(token_, m);
  m.insert(m.end(), d.begin(), d.begin() + kTagSize);
}

std::optional<std::vector<std::uint8_t>> RelayUDP::request(Mono now, const NonceSource& nonce) {
  if (!sched_.isDue(now)) return std::nullopt;
  // Replaces the last nonce, so a call answering an earlier request no longer matches.
  r_ = nonce();
  sent_ = now;
  taken_ = false;
  sched_.advance(now, alive(now));
  std::vector<std::uint8_t> m(kRelayRequestMagic, kRelayRequestMagic + 4);
  m.insert(m.end(), id_.begin(), id_.end());
  m.insert(m.end(), r_.begin(), r_.end());
  // The challenge field stays zero because no call has supplied one.
  m.resize(m.size() + kNonceSize, 0);
  appendTag(m);
  return m;
}

std::optional<std::vector<std::uint8_t>> RelayUDP::call(ByteView d, Mono now) {
  if (d.size() != kRelayCallSize || std::memcmp(d.data(), kRelayCallMagic, 4) != 0) return {};
  Digest want = hmacSha256(token_, d.first(kRelayCallSize - kTagSize));
  if (!equalConstantTime(std::span(want).first(kTagSize), d.last(kTagSize))) return {};
  if (!std::equal(r_.begin(), r_.end(), d.begin() + 4)) return {};
  // Refuses a call before any request, one that is late, or a second one for the same request.
  if (sent_ == Mono{} || now - sent_ > kCallWithin || taken_) return {};
  taken_ = true;
  callAt_ = now;
  sched_.advance(now, true);
  std::vector<std::uint8_t> m(kRelayRequestMagic, kRelayRequestMagic + 4);
  m.insert(m.end(), id_.begin(), id_.end());
  // Echoes nonce and challenge together, bytes 4 to 35 of the call.
  m.insert(m.end(), d.begin() + 4, d.begin() + 4 + 2 * kNonceSize);
  appendTag(m);
  return m;
}

std::vector<std::uint8_t> RelayUDP::data(ByteView datagram, const Key& to) {
  ++n_;
  std::vector<std::uint8_t> m(kRelayDataOverhead - kTagSize + datagram.size());
  std::memcpy(m.data(), kRelayDataMagic, 4);
  std::copy(id_.begin(), id_.end(), m.begin() + 4);
  // Big-endian: for n_ = 258, m[18] is 1 and m[19] is 2.
  for (int i = 0; i < 8; ++i) m[12 + i] = static_cast<std::uint8_t>(n_ >> (8 * (7 - i)));
  std::copy(to.begin(), to.end(), m.begin() + 20);
  std::copy(datagram.begin(), datagram.end(), m.begin() + 52);
  appendTag(m);
  return m;
}

}  // namespace engine
