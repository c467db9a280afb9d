// The send path.
//
//   1. readTun: one batch from the tunnel device (one IP packet, and up to
//      kSendBatch - 1 more that are already waiting or that a device with
//      offloads split off the run it read), each into a reused buffer that
//      leaves room for the transport header in front and padding and tag
//      behind.
//   2. Routing (under the lock, once per batch): the longest allowed-IP
//      prefix names each packet's peer. Runs of packets for one peer go on
//      together; its current keypair hands out their counters in order.
//   3. Encryption in place, outside the lock.
//   4. The binding sends the run's datagrams to the peer's endpoint in one
//      call, in counter order.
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
  // The first packet of a batch may be of any size; the ones taken after it
  // without a wait come from the same device and are at most its MTU.
  const std::size_t mtu = static_cast<std::size_t>(tun_->mtu());
  std::vector<std::vector<std::uint8_t>> buffers(kSendBatch);
  buffers[0].resize(kTransportHeaderSize + kMaxDatagramSize + kTrailer);
  for (std::size_t i = 1; i < kSendBatch; ++i) {
    buffers[i].resize(kTransportHeaderSize + mtu + kTrailer);
  }
  std::vector<std::span<std::uint8_t>> rooms(kSendBatch);
  rooms[0] = std::span(buffers[0]).subspan(kTransportHeaderSize, kMaxDatagramSize);
  for (std::size_t i = 1; i < kSendBatch; ++i) {
    rooms[i] = std::span(buffers[i]).subspan(kTransportHeaderSize, mtu);
  }
  std::vector<PeerPtr> peers(kSendBatch);
  std::vector<Outgoing> batch;
  batch.reserve(kSendBatch);
  for (;;) {
    std::array<std::size_t, kSendBatch> sizes{};
    auto read = tun_->readBatch(rooms, sizes);
    auto got = co_await std::move(read);
    if (!got) {
      if (!got.error().is(base::closedError()) && !isClosed()) {
        log_.errorf("reading the tunnel device: " + got.error().text());
        close();
      }
      co_return;
    }
    const std::size_t count = *got;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < count; ++i) {
        peers[i].reset();
        IpInfo ip = ipInfo(std::span(buffers[i]).subspan(kTransportHeaderSize, sizes[i]));
        if (!up_ || ip.length == 0) continue;
        if (const PeerPtr* p = allowedIps_.lookup(ip.destination)) peers[i] = *p;
      }
    }
    // Runs of packets for one peer leave together.
    for (std::size_t i = 0; i < count;) {
      std::size_t j = i + 1;
      while (j < count && peers[j] == peers[i]) ++j;
      if (peers[i]) {
        batch.clear();
        for (std::size_t k = i; k < j; ++k) batch.push_back({buffers[k], sizes[k]});
        auto op = sendPackets(peers[i], batch);
        co_await std::move(op);
      }
      i = j;
    }
    for (std::size_t i = 0; i < count; ++i) peers[i].reset();
  }
}

void Device::stageLocked(Peer& peer, Bytes packet) {
  if (packet.empty() && !peer.staged.empty()) return;  // a keepalive adds nothing then
  if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
  peer.staged.emplace_back(packet.begin(), packet.end());
}

// Each buffer holds its plaintext at kTransportHeaderSize, with
// kTransportTrailer bytes to spare after it.
asio::awaitable<void> Device::sendPackets(PeerPtr peer, std::span<const Outgoing> packets) {
  KeypairPtr kp;
  EndpointPtr to;
  std::array<std::uint64_t, kSendBatch> counters{};
  std::size_t sealed = 0;  // the first `sealed` packets have a counter; the rest were staged
  bool anyData = false;
  TimePoint t;  // one clock reading serves the whole batch
  {
    std::lock_guard lock(mu_);
    if (!up_ || peer->removed) co_return;
    t = now();
    kp = peer->current;
    if (kp && kp->expired(t)) kp.reset();
    bool usable = kp != nullptr;  // until its counters run out
    for (const Outgoing& o : packets) {
      if (usable && sealed < counters.size()) {
        counters[sealed] = kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
        if (counters[sealed] < kRejectAfterMessages) {
          anyData = anyData || o.size > 0;
          ++sealed;
          continue;
        }
      }
      usable = false;
      stageLocked(*peer, o.buffer.subspan(kTransportHeaderSize, o.size));
    }
    to = peer->config.endpoint;
  }
  // Packets without a usable session wait for the handshake this starts.
  const bool staged = sealed < packets.size();
  if (sealed == 0 || !to) {
    if (staged) {
      auto op = sendInitiation(std::move(peer), false);
      co_await std::move(op);
    }
    co_return;
  }

  std::array<Bytes, kSendBatch> datagrams;
  std::size_t ready = 0;
  const std::size_t mtu = static_cast<std::size_t>(tun_->mtu());
  for (std::size_t i = 0; i < sealed; ++i) {
    std::size_t length = sealTransport(packets[i].buffer, packets[i].size, mtu, kp->keys.send,
                                       kp->keys.remoteIndex, counters[i]);
    if (length) datagrams[ready++] = packets[i].buffer.first(length);
  }
  bool sent = false;
  if (ready > 0) {
    auto op = sendTo(*peer, to, std::span(datagrams).first(ready));
    sent = co_await std::move(op);
  }

  bool rekey = false;
  {
    std::lock_guard lock(mu_);
    if (sent) {
      peer->timers.anyAuthenticatedSent(t);
      if (anyData) peer->timers.dataSent(t, jitter());
    }
    rekey = kp->keys.initiator && kp == peer->current &&
            (t - kp->created >= kRekeyAfterTime || counters[sealed - 1] >= kRekeyAfterMessages);
  }
  if (rekey || staged) {
    auto op = sendInitiation(std::move(peer), false);
    co_await std::move(op);
  }
}

asio::awaitable<void> Device::sendKeepalive(PeerPtr peer) {
  std::vector<std::uint8_t> buffer(kTransportHeaderSize + kTrailer);
  const Outgoing keepalive{buffer, 0};
  auto op = sendPackets(std::move(peer), std::span(&keepalive, 1));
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
    const Outgoing one{buffer, packet.size()};
    auto op = sendPackets(peer, std::span(&one, 1));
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
  const Bytes datagram(msg);
  auto op = sendTo(*peer, to, std::span(&datagram, 1));
  co_await std::move(op);
}

asio::awaitable<bool> Device::sendTo(Peer& peer, EndpointPtr to, std::span<const Bytes> datagrams) {
  auto send = bind_->send(datagrams, to);
  const base::Error err = co_await std::move(send);
  if (err) {
    log_.verbosef("send to " + to->text() + ": " + err.text());
    co_return false;
  }
  std::size_t bytes = 0;
  for (Bytes d : datagrams) bytes += d.size();
  std::lock_guard lock(mu_);
  peer.txBytes += bytes;
  co_return true;
}

}  // namespace wg
