// The UDP half of the relay: one task reads the relay's UDP address, answers
// STUN binding requests and runs the relay UDP path (a node's request, the
// relay's call, the node's reply, then data both ways, each tagged with the
// node's token); it and every UDP send run on the server's strand.
#include <boost/asio/dispatch.hpp>
#include <cstring>

#include "engine/constants.h"
#include "engine/crypto.h"
#include "engine/path_message.h"
#include "relay_server.h"
#include "relay_session.h"

namespace relay {

using base::use_nothrow;
using ip::udp;
using Mono = std::chrono::steady_clock::time_point;

namespace {

std::array<std::uint8_t, 16> tagOf(std::span<const std::uint8_t> token,
                                   std::span<const std::uint8_t> data) {
  auto d = engine::hmacSha256(token, data);
  std::array<std::uint8_t, 16> t;
  std::copy_n(d.begin(), t.size(), t.begin());
  return t;
}

bool tagged(std::span<const std::uint8_t> token, std::span<const std::uint8_t> m) {
  if (m.size() < engine::kTagSize) return false;
  auto want = tagOf(token, m.first(m.size() - engine::kTagSize));
  return engine::equalConstantTime(want, m.last(engine::kTagSize));
}

}  // namespace

asio::awaitable<void> Server::readUDP() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buffer(engine::kMaxDatagram);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buffer), from, use_nothrow);
    if (ec) {
      if (!udp_.is_open()) co_return;
      continue;
    }
    std::span<const std::uint8_t> d(buffer.data(), n);
    if (engine::isSTUN(d)) {
      answerSTUN(d, from);
    } else {
      relayUDP(d, from);
    }
  }
}

// Runs at once on the UDP task, and is handed to the strand from connections.
void Server::sendUDP(std::vector<std::uint8_t> m, const udp::endpoint& to) {
  asio::dispatch(strand_, [self = shared_from_this(), m = std::move(m), to] {
    boost::system::error_code ec;
    self->udp_.send_to(asio::buffer(m), to, 0, ec);
  });
}

std::vector<std::uint8_t> bindingAnswer(std::span<const std::uint8_t> request,
                                        const udp::endpoint& mapped) {
  std::vector<std::uint8_t> m(request.begin(), request.begin() + engine::kStunHeader);
  m[0] = 0x01, m[1] = 0x01, m[2] = 0x00, m[3] = 12;
  std::uint16_t port = mapped.port() ^ static_cast<std::uint16_t>(engine::kStunCookie >> 16);
  std::uint32_t addr = mapped.address().to_v4().to_uint() ^ engine::kStunCookie;
  std::uint8_t attr[12] = {0x00,
                           0x20,
                           0x00,
                           0x08,
                           0x00,
                           0x01,
                           std::uint8_t(port >> 8),
                           std::uint8_t(port),
                           std::uint8_t(addr >> 24),
                           std::uint8_t(addr >> 16),
                           std::uint8_t(addr >> 8),
                           std::uint8_t(addr)};
  m.insert(m.end(), attr, attr + sizeof attr);
  return m;
}

void Server::answerSTUN(std::span<const std::uint8_t> d, const udp::endpoint& from) {
  if (d[0] != 0x00 || d[1] != 0x01 || !from.address().is_v4()) return;  // binding requests only
  {
    std::lock_guard lock(mu_);
    if (!silenced_.empty()) return;
    ++counts_.stunAnswers;
  }
  sendUDP(bindingAnswer(d, from), from);
}

void Server::relayUDP(std::span<const std::uint8_t> d, const udp::endpoint& from) {
  using engine::kNonceSize;
  if (d.size() < 4 + 8) return;
  std::array<std::uint8_t, 8> id;
  std::copy_n(d.begin() + 4, id.size(), id.begin());
  const bool request = std::memcmp(d.data(), engine::kRelayRequestMagic, 4) == 0;
  const bool data = std::memcmp(d.data(), engine::kRelayDataMagic, 4) == 0;
  if (!(request && d.size() == engine::kRelayRequestSize) &&
      !(data && d.size() >= engine::kRelayDataOverhead &&
        d.size() <= engine::kRelayUdpMaxMessage)) {
    return;
  }
  std::shared_ptr<Session> s;
  std::vector<std::uint8_t> call;
  {
    std::lock_guard lock(mu_);
    auto it = byId_.find(id);
    if (it == byId_.end() || silenced_.count(it->second->key) || !tagged(it->second->token, d))
      return;
    s = it->second;
    Mono now = std::chrono::steady_clock::now();
    if (request) {
      Session::Challenge ch;
      std::copy_n(d.begin() + 12, kNonceSize, ch.r.begin());
      std::array<std::uint8_t, 16> second;
      std::copy_n(d.begin() + 12 + kNonceSize, kNonceSize, second.begin());
      bool fresh = std::all_of(second.begin(), second.end(), [](std::uint8_t b) { return b == 0; });
      if (!fresh) {  // a reply to our call: the node owns the token and this address
        if (s->pending && s->pending->r == ch.r && s->pending->c == second &&
            s->pending->from == from && now - s->pending->at <= engine::kCallWithin) {
          s->udpAddr = from;
          s->udpAt = now;
          s->pending.reset();
        }
        return;
      }
      engine::randomFill(ch.c);
      ch.from = from;
      ch.at = now;
      s->pending = ch;
      call.assign(engine::kRelayCallMagic, engine::kRelayCallMagic + 4);
      call.insert(call.end(), ch.r.begin(), ch.r.end());
      call.insert(call.end(), ch.c.begin(), ch.c.end());
      auto tag = tagOf(s->token, call);
      call.insert(call.end(), tag.begin(), tag.end());
    } else {
      std::uint64_t n = 0;
      for (int i = 0; i < 8; ++i) n = n << 8 | d[12 + i];
      if (n <= s->lastN || s->udpAddr != from) return;
      s->lastN = n;
      ++counts_.udpIn;
    }
  }
  if (request) {
    sendUDP(std::move(call), from);
    return;
  }
  Key to;
  std::copy_n(d.begin() + 20, to.size(), to.begin());
  auto datagram = d.subspan(52, d.size() - 52 - engine::kTagSize);
  forward(*s, to,
          std::string_view(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
}

}  // namespace relay
