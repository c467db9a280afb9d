#include "netstack/interface.h"

#include <array>
#include <cassert>

#include "inbound.h"
#include "lwip/ip.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "netstack/core.h"
#include "netstack/errors.h"

namespace netstack::detail {

namespace {
constexpr std::size_t kIpv4HeaderSize = 20;
}

Interface::Interface(boost::asio::ip::address_v4 address, int mtu)
    : address_(address), mtu_(mtu), out_(kMaxQueued, static_cast<std::size_t>(mtu)) {}

Interface::~Interface() { assert(!added_ && "an interface is stopped before it goes"); }

base::Error Interface::start() {
  ip4_addr_t addr, mask, gw;
  addr.addr = lwip_htonl(address_.to_uint());
  ip4_addr_set_u32(&mask, 0xffffffffu);
  ip4_addr_set_zero(&gw);
  if (!netif_add(&netif_, &addr, &mask, &gw, this, &Interface::initNetif, ip_input)) {
    return base::Error("netstack: lwIP refused the interface");
  }
  added_ = true;
  netif_set_link_up(&netif_);
  netif_set_up(&netif_);
  return {};
}

void Interface::stop() {
  if (stopped_.exchange(true)) return;
  // Shutting a socket down detaches it, so walk a copy.
  auto sockets = sockets_;
  for (auto& [raw, socket] : sockets) socket->shutdown();
  sockets_.clear();
  if (added_) {
    // Aborts the connections lwIP still finishes for sockets already closed.
    netif_remove(&netif_);
    added_ = false;
  }
  dropTimeWait();
  out_.close();
}

// Connections in TIME_WAIT outlive their interface in lwIP's lists; a new
// stack with the same address could not listen on their ports for minutes.
void Interface::dropTimeWait() {
  ip4_addr_t self;
  self.addr = lwip_htonl(address_.to_uint());
  std::vector<struct tcp_pcb*> gone;
  for (struct tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) {
    if (ip4_addr_cmp(ip_2_ip4(&pcb->local_ip), &self)) gone.push_back(pcb);
  }
  for (struct tcp_pcb* pcb : gone) tcp_abort(pcb);
}

void Interface::attach(std::shared_ptr<Attached> socket) {
  Attached* raw = socket.get();
  sockets_.emplace(raw, std::move(socket));
}

void Interface::detach(Attached* socket) { sockets_.erase(socket); }

struct pbuf* Interface::admit(std::span<const std::uint8_t> packet) const {
  if (stopped_ || packet.size() < kIpv4HeaderSize || packet.size() > 0xffff) return nullptr;
  if ((packet[0] >> 4) != 4) return nullptr;
  // Only what is addressed to this interface: lwIP would otherwise take a
  // packet for another stack's address as its own.
  std::uint32_t dest = (std::uint32_t(packet[16]) << 24) | (std::uint32_t(packet[17]) << 16) |
                       (std::uint32_t(packet[18]) << 8) | std::uint32_t(packet[19]);
  if (dest != address_.to_uint()) return nullptr;
  // Only the packet's own bytes, not what trails them in the datagram: lwIP
  // would drop the rest but keep its memory as long as it keeps the packet.
  const std::size_t length = std::size_t(packet[2]) << 8 | packet[3];
  if (length < kIpv4HeaderSize || length > packet.size()) return nullptr;
  return inboundPacket(packet.first(length));
}

void Interface::input(std::span<const std::span<const std::uint8_t>> packets) {
  std::array<struct pbuf*, kMaxBatch> made{};
  for (std::size_t at = 0; at < packets.size(); at += kMaxBatch) {
    const std::size_t n = std::min(kMaxBatch, packets.size() - at);
    for (std::size_t i = 0; i < n; ++i) made[i] = admit(packets[at + i]);
    bool first = false;
    {
      std::lock_guard lock(inMu_);
      for (std::size_t i = 0; i < n; ++i) {
        if (!made[i] || stopped_ || inbound_.size() >= kMaxQueued) continue;
        first = first || inbound_.empty();
        inbound_.push_back(std::exchange(made[i], nullptr));
      }
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (made[i]) pbuf_free(made[i]);  // dropped
    }
    // A drain job is pending exactly while the list is not empty.
    if (first) Core::get().post([self = shared_from_this()] { self->drainInput(); });
  }
}

void Interface::drainInput() {
  {
    std::lock_guard lock(inMu_);
    std::swap(inbound_, draining_);
  }
  for (struct pbuf* p : draining_) {
    if (!added_ || stopped_ || netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
  }
  draining_.clear();
}

asio::awaitable<std::optional<std::size_t>> Interface::nextOutput(std::span<std::uint8_t> into) {
  return out_.pop(into);
}

err_t Interface::initNetif(struct netif* n) {
  auto* self = static_cast<Interface*>(n->state);
  n->name[0] = 'w';
  n->name[1] = 'g';
  n->mtu = static_cast<u16_t>(self->mtu_);
  n->output = &Interface::output;
  n->flags = 0;  // point to point: no broadcast, no ARP
  return ERR_OK;
}

err_t Interface::output(struct netif* n, struct pbuf* p, const ip4_addr_t*) {
  auto* self = static_cast<Interface*>(n->state);
  if (self->stopped_) return ERR_IF;
  self->out_.push(p);  // a full queue drops the packet, as a full transmit queue would
  // The reader is woken once the job that emits this burst has ended: a job
  // posted from the core's own thread runs after it, costs no wake-up, and
  // the reader then takes the burst as one batch.
  if (!self->wakePosted_) {
    self->wakePosted_ = true;
    Core::get().post([weak = self->weak_from_this()] {
      if (auto s = weak.lock()) {
        s->wakePosted_ = false;
        s->out_.wake();
      }
    });
  }
  return ERR_OK;
}

}  // namespace netstack::detail
