// One stack's interface in the shared lwIP core: its netif, the packets it
// emits (queued for the tunnel device to read) and the sockets attached to it.
//
// Packets in: the tunnel device's write copies each packet for this
// interface's address, as long as its IPv4 header says, into a pbuf of its
// own (port/inbound.h) and lists a batch of them under one lock; the first
// packets on an empty list post one job that hands the whole list to lwIP's
// input on the core's thread, so a burst costs one job, not one per packet. Packets out: lwIP's
// output copies each packet into the queue that the tunnel device's read
// drains (packet_queue.h), whose reader is woken once per job that emitted
// packets. Both directions are bounded and drop what does not
// fit, as a network card would.
//
// Threads and locks: the inbound list is guarded by `inMu_` (held to add or
// take pbufs only); the output queue has its own lock; everything else is
// touched on the core's thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "lwip/netif.h"
#include "netstack/endpoint.h"
#include "netstack/limits.h"
#include "netstack/packet_queue.h"

namespace netstack::detail {

// A socket whose lwIP state lives on an interface. The interface holds every
// attached socket alive until it detaches.
class Attached {
 public:
  virtual ~Attached() = default;
  // The interface closes: free the lwIP state and fail every waiting operation.
  virtual void shutdown() = 0;
};

class Interface : public std::enable_shared_from_this<Interface> {
 public:
  // Packets waiting for the tunnel device, and packets on their way into lwIP:
  // a whole TCP window of full segments, which a sender without pacing may
  // emit in one burst (fewer drop the burst, and the flow never recovers its
  // rate over a long round trip). Memory is taken only as packets queue.
  static constexpr std::size_t kMaxQueued = kMaxQueuedPackets;

  Interface(boost::asio::ip::address_v4 address, int mtu);
  ~Interface();

  boost::asio::ip::address_v4 address() const { return address_; }
  int mtu() const { return mtu_; }

  // Core thread: adds the netif; an error when lwIP refuses it.
  base::Error start();
  // Core thread: closes every attached socket and removes the netif.
  void stop();
  bool stopped() const { return stopped_.load(); }

  // Core thread.
  struct netif* netif() {
    return &netif_;
  }
  void attach(std::shared_ptr<Attached> socket);
  void detach(Attached* socket);

  // Any thread: packets from the tunnel device, listed together so that
  // the core's thread is woken once for them. Packets for other addresses,
  // and packets beyond the bound, are dropped.
  void input(std::span<const std::span<const std::uint8_t>> packets);
  // Any thread: copies the next packet lwIP emitted into `into` and returns
  // its size (cut to the span); nullopt once stopped.
  asio::awaitable<std::optional<std::size_t>> nextOutput(std::span<std::uint8_t> into);
  // Any thread: as nextOutput when a packet is queued; nullopt otherwise.
  std::optional<std::size_t> tryOutput(std::span<std::uint8_t> into) { return out_.tryPop(into); }

 private:
  // Packets listed by one lock hold.
  static constexpr std::size_t kMaxBatch = 64;

  // A copy of `packet` for lwIP, or null when this interface does not take it.
  struct pbuf* admit(std::span<const std::uint8_t> packet) const;
  void dropTimeWait();
  // Core thread: hands every listed inbound packet to lwIP.
  void drainInput();
  static err_t initNetif(struct netif* n);
  static err_t output(struct netif* n, struct pbuf* p, const ip4_addr_t* dest);

  const boost::asio::ip::address_v4 address_;
  const int mtu_;
  struct netif netif_ {};
  bool added_ = false;
  std::atomic<bool> stopped_{false};
  std::unordered_map<Attached*, std::shared_ptr<Attached>> sockets_;
  PacketQueue out_;
  bool wakePosted_ = false;  // core thread: a job to wake out_'s reader is queued
  std::mutex inMu_;
  std::vector<struct pbuf*> inbound_;   // guarded by inMu_
  std::vector<struct pbuf*> draining_;  // core thread
};

}  // namespace netstack::detail
