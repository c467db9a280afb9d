// The receive path.
//
//   1. Receiving: kLanes tasks per receive function of the binding, each with
//      its own reused buffers; they call the function one at a time, in
//      ticket order, each call taking up to kReceiveBatch datagrams. A call
//      that brought at least kLaneHandOn bytes hands the receiving on to the
//      next lane; after a smaller one the same lane receives again (as in
//      send.cpp).
//   2. By type and exact length: handshake messages (mac1 first; under load a
//      cookie reply instead of DH work unless mac2 is valid, and a rate limit
//      per source for those with a valid one), cookie replies,
//      transport data. Anything else is dropped.
//   3. Transport data: index and replay check under the lock, decryption in
//      place outside it, then the replay window records the counter, the
//      session rotates if this confirmed a new one, and the inner packet's
//      source must be one of the peer's allowed IPs.
//   4. The packets of the whole batch go to the tunnel device in one call
//      (which may join those of one flow), in the order they came: the lanes
//      write one at a time, in the order they received. Steps 2 and 3 run
//      in all lanes at once.
// Nothing a datagram carries changes any state before it was authenticated.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <optional>

#include "wg/device.h"
#include "wg/lane_buffers.h"
#include "wg/messages.h"
#include "wg/packet.h"
#include "wg/transport.h"

namespace wg {

namespace asio = boost::asio;

void Device::startReceiveLanes(ReceiveFn fn) {
  auto shared = std::make_shared<ReceiveFn>(std::move(fn));
  auto turns = std::make_shared<LaneTurns>(executor_);
  for (std::size_t i = 0; i < kLanes; ++i) {
    asio::co_spawn(executor_, receiveLane(shared_from_this(), shared, turns), asio::detached);
  }
}

asio::awaitable<void> Device::receiveLane([[maybe_unused]] std::shared_ptr<Device> self,
                                          std::shared_ptr<ReceiveFn> fn,
                                          std::shared_ptr<LaneTurns> turns) {
  // The first buffer takes any datagram; the others one of this device's
  // MTU, which a binding that cannot fit a longer one keeps for the next call.
  const std::size_t mtu = static_cast<std::size_t>(tun_->mtu());
  const LaneBuffers buffers(kReceiveBatch, kMaxDatagramSize,
                            kTransportHeaderSize + mtu + kTransportTrailer);
  std::vector<ReceiveSlot> slots(kReceiveBatch);
  std::vector<std::span<const std::uint8_t>> packets;
  packets.reserve(kReceiveBatch);
  std::vector<Incoming> incoming(kReceiveBatch);
  Holds holds;
  std::optional<Turns::Held> reading;
  for (;;) {
    if (!reading) {
      reading.emplace(turns->read, turns->read.take());
      auto turn = reading->wait();
      co_await std::move(turn);
    }
    if (turns->ended) co_return;
    for (std::size_t i = 0; i < kReceiveBatch; ++i) slots[i] = ReceiveSlot{buffers[i]};
    auto call = (*fn)(slots);
    auto got = co_await std::move(call);
    if (!got) {
      turns->ended = true;
      if (!got.error().is(base::closedError())) log_.errorf("receive: " + got.error().text());
      co_return;
    }
    Turns::Held writing(turns->write, turns->write.take());
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < std::min(*got, slots.size()); ++i) bytes += slots[i].size;
    if (bytes >= handOn_.load(std::memory_order_relaxed)) reading.reset();
    // Transport data in runs (each taking the lock twice), the rest one by
    // one in between, all in the order it came.
    packets.clear();
    std::size_t run = 0;
    for (std::size_t i = 0; i <= std::min(*got, slots.size()); ++i) {
      std::span<std::uint8_t> d;
      if (i < std::min(*got, slots.size()) && slots[i].size > 0) {
        d = buffers[i].first(std::min(slots[i].size, buffers[i].size()));
        if (messageType(d) == kTypeTransport && d.size() >= kTransportMinSize) {
          incoming[run++] =
              Incoming{d, std::move(slots[i].endpoint), load64(d.data() + transport::kCounter)};
          continue;
        }
      }
      if (run > 0) {
        auto open = openTransports(std::span(incoming).first(run), holds, packets);
        co_await std::move(open);
        for (std::size_t k = 0; k < run; ++k) incoming[k] = Incoming{};
        run = 0;
      }
      if (!d.empty()) {
        auto handle = handleMessage(d, std::move(slots[i].endpoint));
        co_await std::move(handle);
      }
    }
    if (packets.empty()) continue;
    auto mine = writing.wait();
    co_await std::move(mine);
    auto write = tun_->writeBatch(packets);
    const base::Error err = co_await std::move(write);
    if (err) {
      log_.verbosef("writing to the tunnel device: " + err.text());
    }
  }
}

asio::awaitable<void> Device::handleMessage(std::span<std::uint8_t> d, EndpointPtr from) {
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
    default:
      break;
  }
}

asio::awaitable<void> Device::handleHandshake(std::span<std::uint8_t> d, EndpointPtr from) {
  std::array<std::uint8_t, kResponseSize> response;
  std::array<std::uint8_t, kCookieReplySize> cookie;
  bool sendCookie = false;
  PeerPtr answered, completed;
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
      } else if (!rateLimiter_.allow(source, t)) {
        co_return;
      }
    }
    if (sendCookie) {
      // answered below, outside the lock
    } else if (messageType(d) == kTypeInitiation) {
      answered = acceptInitiationLocked(d.first<kInitiationSize>(), from, t, response);
      if (answered) to = answered->config.endpoint;
    } else {
      completed = acceptResponseLocked(d.first<kResponseSize>(), from, t);
    }
  }
  if (sendCookie) {
    if (from) {
      std::array<Bytes, 1> datagrams{Bytes(cookie)};
      auto send = bind_->send(datagrams, from);
      const base::Error err = co_await std::move(send);
      if (err) {
        log_.verbosef("cookie reply: " + err.text());
      }
    }
    co_return;
  }
  if (answered && to) {
    const Bytes datagram(response);
    auto op = sendTo(*answered, to, std::span(&datagram, 1));
    co_await std::move(op);
  }
  if (completed) {
    bool staged;
    {
      std::lock_guard lock(mu_);
      staged = !completed->staged.empty();
    }
    if (staged) {
      auto op = sendStaged(completed);
      co_await std::move(op);
    } else {
      // Confirms the session to the responder.
      auto op = sendKeepalive(completed);
      co_await std::move(op);
    }
  }
}

PeerPtr Device::acceptInitiationLocked(std::span<std::uint8_t, kInitiationSize> d,
                                       const EndpointPtr& from, TimePoint t,
                                       std::span<std::uint8_t, kResponseSize> response) {
  auto c = consumeInitiation(identity_, d);
  if (!c) return nullptr;
  auto it = byKey_.find(c->initiatorStatic);
  if (it == byKey_.end()) return nullptr;
  PeerPtr peer = it->second;
  // TAI64N is big-endian, so byte order is time order.
  if (std::memcmp(c->timestamp.data(), peer->lastTimestamp.data(), kTimestampSize) <= 0 ||
      (peer->lastInitiationConsumed &&
       t - *peer->lastInitiationConsumed < kHandshakeInitiationRate)) {
    c->hs.clear();
    return nullptr;
  }
  peer->lastTimestamp = c->timestamp;
  peer->lastInitiationConsumed = t;
  if (peer->handshake.state != HandshakeState::None) {
    dropIndexLocked(peer->handshake.localIndex);
  }
  peer->handshake = c->hs;
  c->hs.clear();
  // Counted even when no response can be made: the initiation was genuine.
  handshakeReceivedLocked(*peer, d.size(), from, t);
  std::uint32_t index = newIndexLocked(peer, nullptr);
  if (!createResponse(peer->statics, index, peer->handshake, response)) {
    dropIndexLocked(index);
    peer->handshake.clear();
    return nullptr;
  }
  peer->cookies.addMacs(response, t);
  installSessionLocked(peer, t);
  peer->timers.anyAuthenticatedSent(t);
  return peer;
}

PeerPtr Device::acceptResponseLocked(std::span<std::uint8_t, kResponseSize> d,
                                     const EndpointPtr& from, TimePoint t) {
  auto it = indices_.find(load32(d.data() + response::kReceiver));
  if (it == indices_.end() || it->second.keypair) return nullptr;
  PeerPtr peer = it->second.peer;
  if (!consumeResponse(identity_, peer->statics, peer->handshake, d)) return nullptr;
  handshakeReceivedLocked(*peer, d.size(), from, t);
  installSessionLocked(peer, t);
  peer->timers.handshakeComplete();
  peer->lastHandshake = wallNow();
  peer->sentLastMinuteHandshake = false;
  return peer;
}

void Device::handshakeReceivedLocked(Peer& peer, std::size_t size, const EndpointPtr& from,
                                     TimePoint t) {
  peer.rxBytes += size;
  if (roaming_ && from) peer.config.endpoint = from;
  peer.timers.anyAuthenticatedReceived(t);
}

void Device::installSessionLocked(const PeerPtr& peer, TimePoint t) {
  auto keys = deriveSession(peer->handshake);
  installKeypairLocked(peer, *keys);
  wipe(*keys);
  peer->timers.sessionDerived(t);
}

// The index is the sender index of the handshake message being answered. Entries with a keypair
// are accepted as well, since a response is sent after its session was installed.
void Device::handleCookieReply(Bytes d) {
  std::lock_guard lock(mu_);
  if (!up_) return;
  auto it = indices_.find(load32(d.data() + cookie_reply::kReceiver));
  if (it == indices_.end()) return;
  it->second.peer->cookies.consumeReply(d.first<kCookieReplySize>(), now());
}

asio::awaitable<void> Device::openTransports(std::span<Incoming> batch, Holds& holds,
                                             std::vector<std::span<const std::uint8_t>>& packets) {
  // Which session each datagram names, under one lock for the batch; the
  // holds keep every keypair and peer named alive until the batch is done.
  {
    std::lock_guard lock(mu_);
    if (!up_) co_return;
    const TimePoint t = now();
    for (Incoming& in : batch) {
      auto it = indices_.find(load32(in.d.data() + transport::kReceiver));
      if (it == indices_.end() || !it->second.keypair) continue;
      Keypair* kp = it->second.keypair.get();
      if (kp->expired(t) || !kp->replay.check(in.counter)) continue;
      if (holds.keypairs.empty() || holds.keypairs.back().get() != kp) {
        holds.keypairs.push_back(it->second.keypair);
        holds.peers.push_back(it->second.peer);
      }
      in.kp = kp;
      in.peer = it->second.peer.get();
      in.hold = holds.peers.size() - 1;
    }
  }
  for (Incoming& in : batch) {
    if (!in.kp) continue;
    auto opened = openTransport(in.d, in.kp->keys.recv);
    if (opened) {
      in.plain = *opened;
    } else {
      in.kp = nullptr;
    }
  }

  std::vector<PeerPtr>& confirmed = holds.confirmed;
  std::vector<PeerPtr>& refresh = holds.refresh;
  {
    std::lock_guard lock(mu_);
    const TimePoint t = now();
    for (Incoming& in : batch) {
      Keypair* kp = in.kp;
      Peer* peer = in.peer;
      if (!kp || peer->removed || !kp->replay.accept(in.counter)) continue;
      if (kp == peer->next.get()) {
        if (peer->previous) dropIndexLocked(peer->previous->keys.localIndex);
        peer->previous = std::move(peer->current);
        peer->current = std::move(peer->next);
        peer->timers.handshakeComplete();
        peer->lastHandshake = wallNow();
        confirmed.push_back(holds.peers[in.hold]);
      } else if (kp != peer->current.get() && kp != peer->previous.get()) {
        continue;
      }
      if (roaming_ && in.from) peer->config.endpoint = in.from;
      peer->rxBytes += in.d.size();
      peer->timers.anyAuthenticatedReceived(t);
      if (kp->keys.initiator && kp == peer->current.get() && !peer->sentLastMinuteHandshake &&
          t - kp->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
        peer->sentLastMinuteHandshake = true;
        refresh.push_back(holds.peers[in.hold]);
      }
      if (in.plain == 0) continue;  // a keepalive
      auto plain = in.d.subspan(kTransportHeaderSize, in.plain);
      IpInfo ip = ipInfo(plain);
      const PeerPtr* owner = ip.length ? allowedIps_.lookup(ip.source) : nullptr;
      if (owner && owner->get() == peer) {
        peer->timers.dataReceived(t);
        packets.push_back(plain.first(ip.length));
      } else {
        log_.verbosef("dropped a packet from an address the peer may not use");
      }
    }
  }
  for (const PeerPtr& peer : confirmed) {
    auto op = sendStaged(peer);
    co_await std::move(op);
  }
  for (const PeerPtr& peer : refresh) {
    auto op = sendInitiation(peer, false);
    co_await std::move(op);
  }
  holds.clear();
}

}  // namespace wg
