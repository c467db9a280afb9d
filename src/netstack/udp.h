// UDP sockets on the user-space stack.
//
// Received datagrams wait in a bounded queue until receiveFrom takes them;
// beyond the bound they are dropped, as a full socket buffer would.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/asio.h"
#include "base/error.h"
#include "base/result.h"
#include "netstack/endpoint.h"

namespace netstack {

namespace detail {
class Interface;
class UdpState;
}  // namespace detail

class UdpSocket {
 public:
  static constexpr std::size_t kMaxQueued = 256;
  // The largest payload of one IPv4 datagram.
  static constexpr std::size_t kMaxDatagram = 65507;

  struct Received {
    Endpoint from;
    std::size_t size = 0;  // bytes placed in the buffer (a longer datagram is cut)
  };

  explicit UdpSocket(std::shared_ptr<detail::UdpState> state);
  UdpSocket(UdpSocket&&) noexcept;
  UdpSocket& operator=(UdpSocket&&) noexcept;
  ~UdpSocket();

  Endpoint localEndpoint() const;
  // One datagram; lwIP fragments it to the MTU.
  asio::awaitable<base::Error> sendTo(Endpoint to, std::span<const std::uint8_t> bytes);
  // The next datagram; base::closedError() once the socket or the stack is closed,
  // operation_aborted when cancelled.
  asio::awaitable<base::Result<Received>> receiveFrom(std::span<std::uint8_t> buffer);
  // Idempotent; a waiting receive fails with base::closedError().
  void close();

 private:
  std::shared_ptr<detail::UdpState> state_;
};

namespace detail {
// Binds to the interface's address and `port` (0: one the stack chooses).
asio::awaitable<base::Result<UdpSocket>> openUdp(std::shared_ptr<Interface> iface,
                                                 std::uint16_t port);
}  // namespace detail

}  // namespace netstack
