// The send path.
//
//   1. readTun: one IP packet from the tunnel device into a reused buffer that
//      leaves room for the transport header in front and padding and tag
//      behind.
//   2. Routing (under the lock): the longest allowed-IP prefix names the
//      peer; its current keypair hands out the next counter.
//   3. Encryption in place, outside the lock.
//   4. The binding sends the datagram to the peer's endpoint.
// Packets without a usable session are staged and start a handshake.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>

#include "wg/device.h"
#include "wg/messages.h"
#include "wg/packet.h"
#include "wg/transport.h"

namespace wg {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kTrailer = kTransportTrailer;
}

asio::awaitable<void> Device::readTun([[maybe_unused]] std::shared_ptr<Device> self) {
  std::vector<std::uint8_t> buffer(kTransportHeaderSize + kMaxDatagramSize + kTrailer);
  auto room = std::span(buffer).subspan(kTransportHeaderSize, kMaxDatagramSize);
  for (;;) {
    auto read = co_await tun_->read(room);
    if (!read) {
      if (!read.error().is(closedError()) && !isClosed()) {
        log_.errorf("reading the tunnel device: " + read.error().text());
        close();
      }
      co_return;
    }
    std::size_t size = std::min(*read, room.size());
    IpInfo ip = ipInfo(room.first(size));
    if (ip.length == 0) continue;
    PeerPtr peer;
    {
      std::lock_guard lock(mu_);
      if (!up_) continue;
      if (const PeerPtr* p = allowedIps_.lookup(ip.destination)) peer = *p;
    }
    if (peer) {
      auto op = sendPacket(std::move(peer), buffer, size);
      co_await std::move(op);
    }
  }
}

void Device::stageLocked(Peer& peer, Bytes packet) {
  if (packet.empty() && !peer.staged.empty()) return;  // a keepalive adds nothing then
  if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
  peer.staged.emplace_back(packet.begin(), packet.end());
}

// `buffer` holds the plaintext at kTransportHeaderSize, with kTransportTrailer
// bytes to spare after it.
asio::awaitable<void> Device::sendPacket(PeerPtr peer, std::span<std::uint8_t> buffer,
                                         std::size_t size) {
  auto plain = buffer.subspan(kTransportHeaderSize, size);
  KeypairPtr kp;
  EndpointPtr to;
  std::uint64_t counter = 0;
  TimePoint t;  // one clock reading serves the whole packet
  {
    std::lock_guard lock(mu_);
    if (!up_ || peer->removed) co_return;
    t = now();
    kp = peer->current;
    if (kp && !kp->expired(t)) counter = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
    if (!kp || kp->expired(t) || counter >= kRejectAfterMessages) {
      kp.reset();
      stageLocked(*peer, plain);
    }
    to = peer->config.endpoint;
  }
  if (!kp) {
    auto op = sendInitiation(std::move(peer), false);
    co_await std::move(op);
    co_return;
  }
  if (!to) co_return;

  std::size_t length = sealTransport(buffer, size, static_cast<std::size_t>(tun_->mtu()),
                                     kp->keys.send, kp->keys.remoteIndex, counter);
  if (!length) co_return;
  bool sent = co_await sendTo(*peer, to, buffer.first(length));

  bool rekey = false;
  {
    std::lock_guard lock(mu_);
    if (sent) {
      peer->timers.anyAuthenticatedSent(t);
      if (size) peer->timers.dataSent(t, jitter());
    }
    rekey = kp->keys.initiator && kp == peer->current &&
            (t - kp->created >= kRekeyAfterTime || counter >= kRekeyAfterMessages);
  }
  if (rekey) {
    auto op = sendInitiation(std::move(peer), false);
    co_await std::move(op);
  }
}

asio::awaitable<void> Device::sendKeepalive(PeerPtr peer) {
  std::vector<std::uint8_t> buffer(kTransportHeaderSize + kTrailer);
  auto op = sendPacket(std::move(peer), buffer, 0);
  co_await std::move(op);
}

asio::awaitable<void> Device::sendStaged(PeerPtr peer) {
  std::deque<std::vector<std::uint8_t>> staged;
  {
    std::lock_guard lock(mu_);
    if (!peer->current || peer->current->expired(now())) co_return;
    staged.swap(peer->staged);
  }
  std::vector<std::uint8_t> buffer;
  for (auto& packet : staged) {
    buffer.resize(kTransportHeaderSize + packet.size() + kTrailer);
    std::memcpy(buffer.data() + kTransportHeaderSize, packet.data(), packet.size());
    auto op = sendPacket(peer, buffer, packet.size());
    co_await std::move(op);
  }
}

asio::awaitable<void> Device::sendInitiation(PeerPtr peer, bool isRetry) {
  std::array<std::uint8_t, kInitiationSize> msg;
  EndpointPtr to;
  {
    std::lock_guard lock(mu_);
    TimePoint t = now();
    if (!up_ || peer->removed || !peer->timers.mayInitiate(t)) co_return;
    to = peer->config.endpoint;
    if (!to) co_return;
    if (peer->handshake.state != HandshakeState::None) {
      dropIndexLocked(peer->handshake.localIndex);
      peer->handshake.clear();
    }
    std::uint32_t index = newIndexLocked(peer, nullptr);
    if (!createInitiation(identity_, peer->statics, index, wallNow(), peer->handshake, msg)) {
      dropIndexLocked(index);
      co_return;
    }
    peer->cookies.addMacs(msg, t);
    peer->timers.initiationSent(t, isRetry, jitter());
  }
  co_await sendTo(*peer, to, msg);
}

asio::awaitable<bool> Device::sendTo(Peer& peer, const EndpointPtr& to, Bytes datagram) {
  std::array<Bytes, 1> datagrams{datagram};
  auto send = bind_->send(datagrams, to);
  const base::Error err = co_await std::move(send);
  if (err) {
    log_.verbosef("send to " + to->text() + ": " + err.text());
    co_return false;
  }
  std::lock_guard lock(mu_);
  peer.txBytes += datagram.size();
  co_return true;
}

}  // namespace wg
