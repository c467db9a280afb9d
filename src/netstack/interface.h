// One stack's interface in the shared lwIP core: its netif, the packets it
// emits (queued for the tunnel device to read) and the sockets attached to it.
//
// Packets in: the tunnel device's write hands a packet for this interface's
// address to lwIP's input on the core's thread. Packets out: lwIP's output
// copies each packet into the queue that the tunnel device's read drains.
// Both directions are bounded and drop what does not fit, as a network card
// would. Everything but the queue and the counters is touched on the core's
// thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "lwip/netif.h"
#include "netstack/endpoint.h"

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
  static constexpr int kMaxQueued = 4096;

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

  // Any thread: one packet from the tunnel device. Packets for other
  // addresses, and packets beyond the bound, are dropped.
  void input(std::span<const std::uint8_t> packet);
  // Any thread: the next packet lwIP emitted; nullopt once stopped.
  asio::awaitable<std::optional<std::vector<std::uint8_t>>> nextOutput();

 private:
  void dropTimeWait();
  static err_t initNetif(struct netif* n);
  static err_t output(struct netif* n, struct pbuf* p, const ip4_addr_t* dest);

  const boost::asio::ip::address_v4 address_;
  const int mtu_;
  struct netif netif_ {};
  bool added_ = false;
  std::atomic<bool> stopped_{false};
  std::unordered_map<Attached*, std::shared_ptr<Attached>> sockets_;
  base::Queue<std::vector<std::uint8_t>> out_;
  std::atomic<int> outQueued_{0};
  std::atomic<int> inQueued_{0};
};

}  // namespace netstack::detail
