// The send path, in lanes: kLanes tasks that each take one batch from the
// tunnel device to the binding, several batches at once.
//
//   1. Reading (one lane at a time, in ticket order): one batch from the
//      tunnel device (one IP packet, and up to kSendBatch - 1 more that are
//      already waiting or that a device with offloads split off the run it
//      read), each into the lane's reused buffers, which leave room for the
//      transport header in front and padding and tag behind.
//   2. Routing and counters (under the lock, once per batch, still in the
//      reading turn): the longest allowed-IP prefix names each packet's
//      peer; runs of packets for one peer go on together, and its current
//      keypair hands out their counters in read order.
//   3. Encryption in place, outside the lock, in all lanes at once: a batch
//      of at least kLaneHandOn bytes hands the reading on to the next lane
//      first. A smaller one is carried by its lane alone, which keeps the
//      reading turn and reads again, so a trickle of packets costs no
//      hand-off between lanes (each a wake-up of another thread).
//   4. Sending (one lane at a time, in ticket order): the binding sends each
//      run's datagrams to the peer's endpoint in one call, so the datagrams
//      of one flow leave in the order they were read, with rising counters.
// Packets without a usable session are staged and start a handshake.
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

namespace {
constexpr std::size_t kTrailer = kTransportTrailer;
}

void Device::startSendLanes() {
  auto turns = std::make_shared<LaneTurns>(executor_);
  for (std::size_t i = 0; i < kLanes; ++i) {
    asio::co_spawn(executor_, sendLane(shared_from_this(), turns), asio::detached);
  }
}

asio::awaitable<void> Device::sendLane([[maybe_unused]] std::shared_ptr<Device> self,
                                       std::shared_ptr<LaneTurns> turns) {
  // The first packet of a batch may be of any size; the ones taken after it
  // without a wait come from the same device and are at most its MTU.
  const std::size_t mtu = static_cast<std::size_t>(tun_->mtu());
  const LaneBuffers buffers(kSendBatch, kTransportHeaderSize + kMaxDatagramSize + kTrailer,
                            kTransportHeaderSize + mtu + kTrailer);
  std::vector<std::span<std::uint8_t>> rooms(kSendBatch);
  rooms[0] = buffers[0].subspan(kTransportHeaderSize, kMaxDatagramSize);
  for (std::size_t i = 1; i < kSendBatch; ++i) {
    rooms[i] = buffers[i].subspan(kTransportHeaderSize, mtu);
  }
  std::vector<Outgoing> packets(kSendBatch);
  std::vector<PeerPtr> peers(kSendBatch);
  std::vector<Run> runs(kSendBatch);
  std::optional<Turns::Held> reading;
  for (;;) {
    if (!reading) {
      reading.emplace(turns->read, turns->read.take());
      auto turn = reading->wait();
      co_await std::move(turn);
    }
    if (turns->ended) co_return;
    std::array<std::size_t, kSendBatch> sizes{};
    auto read = tun_->readBatch(rooms, sizes);
    auto got = co_await std::move(read);
    if (!got) {
      turns->ended = true;
      if (!got.error().is(base::closedError()) && !isClosed()) {
        log_.errorf("reading the tunnel device: " + got.error().text());
        close();
      }
      co_return;
    }
    Turns::Held sending(turns->write, turns->write.take());
    const std::size_t count = *got;
    std::size_t runCount = 0, bytes = 0;
    {
      std::lock_guard lock(mu_);
      for (std::size_t i = 0; i < count; ++i) {
        peers[i].reset();
        packets[i] = {buffers[i], sizes[i]};
        bytes += sizes[i];
        IpInfo ip = ipInfo(buffers[i].subspan(kTransportHeaderSize, sizes[i]));
        if (!up_ || ip.length == 0) continue;
        if (const PeerPtr* p = allowedIps_.lookup(ip.destination)) peers[i] = *p;
      }
      // Runs of packets for one peer leave together.
      for (std::size_t i = 0; i < count;) {
        std::size_t j = i + 1;
        while (j < count && peers[j] == peers[i]) ++j;
        if (peers[i]) {
          Run& r = runs[runCount++];
          r = Run{};
          r.peer = peers[i];
          r.packets = std::span(packets).subspan(i, j - i);
          prepareLocked(r);
        }
        i = j;
      }
    }
    if (bytes >= handOn_.load(std::memory_order_relaxed)) reading.reset();
    for (std::size_t i = 0; i < runCount; ++i) seal(runs[i]);
    if (runCount > 0) {
      auto mine = sending.wait();
      co_await std::move(mine);
    }
    for (std::size_t i = 0; i < runCount; ++i) {
      auto op = transmit(runs[i]);
      co_await std::move(op);
      runs[i] = Run{};
    }
    sending.finish();
    for (std::size_t i = 0; i < count; ++i) peers[i].reset();
  }
}

void Device::stageLocked(Peer& peer, Bytes packet) {
  if (packet.empty() && !peer.staged.empty()) return;  // a keepalive adds nothing then
  if (peer.staged.size() >= kMaxStagedPackets) peer.staged.pop_front();
  peer.staged.emplace_back(packet.begin(), packet.end());
}

void Device::prepareLocked(Run& r) {
  Peer& peer = *r.peer;
  if (!up_ || peer.removed) return;
  r.t = now();
  r.kp = peer.current;
  if (r.kp && r.kp->expired(r.t)) r.kp.reset();
  bool usable = r.kp != nullptr;  // until its counters run out
  for (const Outgoing& o : r.packets) {
    if (usable && r.sealed < r.counters.size()) {
      r.counters[r.sealed] = r.kp->sendCounter.fetch_add(1, std::memory_order_relaxed);
      if (r.counters[r.sealed] < kRejectAfterMessages) {
        r.anyData = r.anyData || o.size > 0;
        ++r.sealed;
        continue;
      }
    }
    usable = false;
    r.staged = true;
    stageLocked(peer, o.buffer.subspan(kTransportHeaderSize, o.size));
  }
  r.to = peer.config.endpoint;
}

void Device::seal(Run& r) {
  if (!r.to) return;
  const std::size_t mtu = static_cast<std::size_t>(tun_->mtu());
  for (std::size_t i = 0; i < r.sealed; ++i) {
    const Outgoing& o = r.packets[i];
    std::size_t length = sealTransport(o.buffer, o.size, mtu, r.kp->keys.send,
                                       r.kp->keys.remoteIndex, r.counters[i]);
    if (length) r.datagrams[r.ready++] = o.buffer.first(length);
  }
}

asio::awaitable<void> Device::transmit(Run& r) {
  // Packets without a usable session wait for the handshake this starts.
  if (r.sealed == 0 || !r.to) {
    if (r.staged) {
      auto op = sendInitiation(r.peer, false);
      co_await std::move(op);
    }
    co_return;
  }
  bool sent = false;
  if (r.ready > 0) {
    auto op = sendTo(*r.peer, r.to, std::span(r.datagrams).first(r.ready));
    sent = co_await std::move(op);
  }
  bool rekey = false;
  {
    std::lock_guard lock(mu_);
    if (sent) {
      r.peer->timers.anyAuthenticatedSent(r.t);
      if (r.anyData) r.peer->timers.dataSent(r.t, jitter());
    }
    rekey =
        r.kp->keys.initiator && r.kp == r.peer->current &&
        (r.t - r.kp->created >= kRekeyAfterTime || r.counters[r.sealed - 1] >= kRekeyAfterMessages);
  }
  if (rekey || r.staged) {
    auto op = sendInitiation(r.peer, false);
    co_await std::move(op);
  }
}

// Each buffer holds its plaintext at kTransportHeaderSize, with
// kTransportTrailer bytes to spare after it.
asio::awaitable<void> Device::sendPackets(PeerPtr peer, std::span<const Outgoing> packets) {
  Run r;
  r.peer = std::move(peer);
  r.packets = packets;
  {
    std::lock_guard lock(mu_);
    prepareLocked(r);
  }
  seal(r);
  auto op = transmit(r);
  co_await std::move(op);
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
