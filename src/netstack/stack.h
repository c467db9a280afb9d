// The user-space TCP/IP stack: one IPv4 address and an MTU, seen from the
// WireGuard device as a tunnel device (tun()), offering UDP sockets, TCP dial
// and TCP listen on that address. Built on lwIP; every lwIP call runs on the
// process's one netstack thread (core.h), and the public objects may be used
// from any thread and any executor.
//
//   device --write--> tun() --input--> lwIP --> sockets, listeners, streams
//   device <--read--- tun() <--output-- lwIP <-- what they send
//
// The stack has no DNS, routes every destination but its own address to the
// tunnel device, and loops its own address back to itself.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>

#include "base/asio.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "netstack/endpoint.h"
#include "netstack/tcp.h"
#include "netstack/udp.h"
#include "wg/tun.h"

namespace netstack {

class Stack {
 public:
  static constexpr int kDefaultMtu = 1352;
  // lwIP needs room for the IPv4 and TCP headers and its smallest segment.
  static constexpr int kMinMtu = 576;
  static constexpr int kMaxMtu = 65535;

  // `mtu` 0 selects kDefaultMtu. Fails for an unspecified address, an MTU out
  // of range, or when lwIP refuses the interface.
  static base::Result<Stack> create(boost::asio::ip::address_v4 address, int mtu = 0);

  Stack(Stack&&) noexcept;
  Stack& operator=(Stack&&) noexcept;
  // Closes the stack.
  ~Stack();

  boost::asio::ip::address_v4 address() const;
  int mtu() const;

  // The face the WireGuard device reads and writes. Closing it closes the stack.
  std::shared_ptr<wg::Tun> tun() const { return tun_; }

  // A UDP socket bound to the stack's address and `port`; 0 picks a free one.
  asio::awaitable<base::Result<UdpSocket>> openUdp(std::uint16_t port);
  // Connects to `remote`; ends early with ctx.err() when the context ends,
  // and fails at once while the stack holds its most connections
  // (netstack/limits.h).
  asio::awaitable<base::Result<TcpStream>> dial(const base::Context& ctx, Endpoint remote);
  // Listens on the stack's address and `port`; 0 picks a free one. A SYN
  // beyond the caps on connections (netstack/limits.h) is answered with a reset.
  asio::awaitable<base::Result<TcpListener>> listen(std::uint16_t port);

  // Resets every connection, closes every socket and listener (their waiting
  // operations fail) and ends the tunnel device's reads. Idempotent.
  void close();

 private:
  explicit Stack(std::shared_ptr<detail::Interface> iface);

  std::shared_ptr<detail::Interface> iface_;
  std::shared_ptr<wg::Tun> tun_;
};

}  // namespace netstack
