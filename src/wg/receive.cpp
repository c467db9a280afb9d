// The receive path.
//
//   1. receive: one task per receive function of the binding, each with its
//      own reused buffers, taking up to kReceiveBatch datagrams a call.
//   2. By type and exact length: handshake messages (mac1 first; under load a
//      cookie reply instead of DH work unless mac2 is valid, and a rate limit
//      per source for those with a valid one), cookie replies,
//      transport data. Anything else is dropped.
//   3. Transport data: index and replay check under the lock, decryption in
//      place outside it, then the replay window records the counter, the
//      session rotates if this confirmed a new one, and the inner packet's
//      source must be one of the peer's allowed IPs.
//   4. The packets of the whole batch go to the tunnel device in one call
//      (which may join those of one flow), in the order they came.
// Nothing a datagram carries changes any state before it was authenticated.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "wg/device.h"
#include "wg/messages.h"
#include "wg/packet.h"
#include "wg/transport.h"

namespace wg {

namespace asio = boost::asio;

asio::awaitable<void> Device::receive([[maybe_unused]] std::shared_ptr<Device> self, ReceiveFn fn) {
  // The first buffer takes any datagram; the others one of this device's
  // MTU, which a binding that cannot fit a longer one keeps for the next call.
  const std::size_t mtu = static_cast<std::size_t>(tun_->mtu());
  std::vector<std::vector<std::uint8_t>> buffers(kReceiveBatch);
  buffers[0].resize(kMaxDatagramSize);
  for (std::size_t i = 1; i < kReceiveBatch; ++i) {
    buffers[i].resize(kTransportHeaderSize + mtu + kTransportTrailer);
  }
  std::vector<ReceiveSlot> slots(kReceiveBatch);
  std::vector<std::span<const std::uint8_t>> packets;
  packets.reserve(kReceiveBatch);
  for (;;) {
    for (std::size_t i = 0; i < kReceiveBatch; ++i) slots[i] = ReceiveSlot{buffers[i]};
    auto got = co_await fn(slots);
    if (!got) {
      if (!got.error().is(base::closedError())) log_.errorf("receive: " + got.error().text());
      co_return;
    }
    packets.clear();
    for (std::size_t i = 0; i < std::min(*got, slots.size()); ++i) {
      if (slots[i].size == 0) continue;
      auto d = std::span(buffers[i]).first(std::min(slots[i].size, buffers[i].size()));
      auto handle = handleDatagram(d, std::move(slots[i].endpoint), packets);
      co_await std::move(handle);
    }
    if (packets.empty()) continue;
    auto write = tun_->writeBatch(packets);
    const base::Error err = co_await std::move(write);
    if (err) {
      log_.verbosef("writing to the tunnel device: " + err.text());
    }
  }
}

asio::awaitable<void> Device::handleDatagram(std::span<std::uint8_t> d, EndpointPtr from,
                                             std::vector<std::span<const std::uint8_t>>& packets) {
  switch (messageType(d)) {
    case kTypeInitiation:
      if (d.size() == kInitiationSize) {
        auto op = handleHandshake(d, std::move(from));
        co_await std::move(op);
      }
      break;
    case kTypeResponse:
      if (d.size() == kResponseSize) {
        auto op = handleHandshake(d, std::move(from));
        co_await std::move(op);
      }
      break;
    case kTypeCookieReply:
      if (d.size() == kCookieReplySize) handleCookieReply(d);
      break;
    case kTypeTransport:
      if (d.size() >= kTransportMinSize) {
        auto op = handleTransport(d, std::move(from), packets);
        co_await std::move(op);
      }
      break;
    default:
      break;
  }
}

asio::awaitable<void> Device::handleHandshake(std::span<std::uint8_t> d, EndpointPtr from) {
  const bool isInitiation = messageType(d) == kTypeInitiation;
  std::array<std::uint8_t, kResponseSize> response;
  std::array<std::uint8_t, kCookieReplySize> cookie;
  bool sendResponse = false, sendCookie = false, completed = false;
  PeerPtr peer;
  EndpointPtr to;
  {
    std::lock_guard lock(mu_);
    TimePoint t = now();
    if (!up_ || !identity_.valid || !cookieChecker_.checkMac1(d)) co_return;
    if (underLoadLocked(t)) {
      std::vector<std::uint8_t> source = from ? from->bytes() : std::vector<std::uint8_t>();
      if (!cookieChecker_.checkMac2(d, source, t)) {
        std::uint32_t sender = load32(d.data() + initiation::kSender);  // same offset in both
        cookieChecker_.createReply(d, sender, source, t, cookie);
        sendCookie = true;
        to = from;
      } else if (!rateLimiter_.allow(source, t)) {
        co_return;
      }
    }
    if (sendCookie) {
      // answered below, outside the lock
    } else if (isInitiation) {
      auto c = consumeInitiation(identity_, d.first<kInitiationSize>());
      if (!c) co_return;
      auto it = byKey_.find(c->initiatorStatic);
      if (it == byKey_.end()) co_return;
      peer = it->second;
      // TAI64N is big-endian, so byte order is time order.
      if (std::memcmp(c->timestamp.data(), peer->lastTimestamp.data(), kTimestampSize) <= 0 ||
          (peer->lastInitiationConsumed &&
           t - *peer->lastInitiationConsumed < kHandshakeInitiationRate)) {
        c->hs.clear();
        co_return;
      }
      peer->lastTimestamp = c->timestamp;
      peer->lastInitiationConsumed = t;
      if (peer->handshake.state != HandshakeState::None) {
        dropIndexLocked(peer->handshake.localIndex);
      }
      peer->handshake = c->hs;
      c->hs.clear();
      peer->rxBytes += d.size();
      if (roaming_ && from) peer->config.endpoint = from;
      peer->timers.anyAuthenticatedReceived(t);
      std::uint32_t index = newIndexLocked(peer, nullptr);
      if (!createResponse(peer->statics, index, peer->handshake, response)) {
        dropIndexLocked(index);
        peer->handshake.clear();
        co_return;
      }
      peer->cookies.addMacs(response, t);
      auto keys = deriveSession(peer->handshake);
      installKeypairLocked(peer, *keys);
      wipe(*keys);
      peer->timers.sessionDerived(t);
      peer->timers.anyAuthenticatedSent(t);
      to = peer->config.endpoint;
      sendResponse = true;
    } else {
      auto it = indices_.find(load32(d.data() + response::kReceiver));
      if (it == indices_.end() || it->second.keypair) co_return;
      peer = it->second.peer;
      if (!consumeResponse(identity_, peer->statics, peer->handshake, d.first<kResponseSize>())) {
        co_return;
      }
      peer->rxBytes += d.size();
      if (roaming_ && from) peer->config.endpoint = from;
      auto keys = deriveSession(peer->handshake);
      installKeypairLocked(peer, *keys);
      wipe(*keys);
      peer->timers.handshakeComplete();
      peer->timers.sessionDerived(t);
      peer->timers.anyAuthenticatedReceived(t);
      peer->lastHandshake = wallNow();
      peer->sentLastMinuteHandshake = false;
      completed = true;
    }
  }
  if (sendCookie) {
    if (to) {
      std::array<Bytes, 1> datagrams{Bytes(cookie)};
      auto send = bind_->send(datagrams, to);
      const base::Error err = co_await std::move(send);
      if (err) {
        log_.verbosef("cookie reply: " + err.text());
      }
    }
    co_return;
  }
  if (sendResponse && to) {
    const Bytes datagram(response);
    auto op = sendTo(*peer, to, std::span(&datagram, 1));
    co_await std::move(op);
  }
  if (completed) {
    bool staged;
    {
      std::lock_guard lock(mu_);
      staged = !peer->staged.empty();
    }
    if (staged) {
      auto op = sendStaged(peer);
      co_await std::move(op);
    } else {
      // Confirms the session to the responder.
      auto op = sendKeepalive(peer);
      co_await std::move(op);
    }
  }
}

void Device::handleCookieReply(Bytes d) {
  std::lock_guard lock(mu_);
  if (!up_) return;
  auto it = indices_.find(load32(d.data() + cookie_reply::kReceiver));
  if (it == indices_.end()) return;
  it->second.peer->cookies.consumeReply(d.first<kCookieReplySize>(), now());
}

asio::awaitable<void> Device::handleTransport(std::span<std::uint8_t> d, EndpointPtr from,
                                              std::vector<std::span<const std::uint8_t>>& packets) {
  const std::uint64_t counter = load64(d.data() + transport::kCounter);
  PeerPtr peer;
  KeypairPtr kp;
  {
    std::lock_guard lock(mu_);
    if (!up_) co_return;
    auto it = indices_.find(load32(d.data() + transport::kReceiver));
    if (it == indices_.end() || !it->second.keypair) co_return;
    kp = it->second.keypair;
    peer = it->second.peer;
    if (kp->expired(now()) || !kp->replay.check(counter)) co_return;
  }
  auto opened = openTransport(d, kp->keys.recv);
  if (!opened) co_return;
  auto plain = d.subspan(kTransportHeaderSize, *opened);

  std::size_t deliver = 0;
  bool confirmed = false, refresh = false;
  {
    std::lock_guard lock(mu_);
    TimePoint t = now();
    if (peer->removed || !kp->replay.accept(counter)) co_return;
    if (kp == peer->next) {
      if (peer->previous) dropIndexLocked(peer->previous->keys.localIndex);
      peer->previous = std::move(peer->current);
      peer->current = std::move(peer->next);
      peer->timers.handshakeComplete();
      peer->lastHandshake = wallNow();
      confirmed = true;
    } else if (kp != peer->current && kp != peer->previous) {
      co_return;
    }
    if (roaming_ && from) peer->config.endpoint = from;
    peer->rxBytes += d.size();
    peer->timers.anyAuthenticatedReceived(t);
    if (kp->keys.initiator && kp == peer->current && !peer->sentLastMinuteHandshake &&
        t - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
      peer->sentLastMinuteHandshake = true;
      refresh = true;
    }
    if (!plain.empty()) {
      IpInfo ip = ipInfo(plain);
      const PeerPtr* owner = ip.length ? allowedIps_.lookup(ip.source) : nullptr;
      if (owner && owner->get() == peer.get()) {
        peer->timers.dataReceived(t);
        deliver = ip.length;
      } else {
        log_.verbosef("dropped a packet from an address the peer may not use");
      }
    }
  }
  if (deliver) packets.push_back(plain.first(deliver));
  if (confirmed) {
    auto op = sendStaged(peer);
    co_await std::move(op);
  }
  if (refresh) {
    auto op = sendInitiation(peer, false);
    co_await std::move(op);
  }
}

}  // namespace wg
