// Plain TCP forwarding between the operating system and the user-space stack.
//
//   expose:  peer --stack listener on the overlay address--> OS dial to a local target
//   connect: local program --OS listener on 127.0.0.1--> stack dial to a peer
//
// Every opened listener stays until shutdown(). An exposed port has a gate:
// unexpose() closes it (new connections are accepted and closed at once,
// spliced ones keep running) and a later expose() of the port reopens it with
// a new target on the same listener.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/asio.h"
#include "base/result.h"
#include "netstack/stack.h"

namespace engine {

class TcpModule {
 public:
  // `enabled` false makes expose and connect fail.
  static std::shared_ptr<TcpModule> create(asio::any_io_executor ex, netstack::Stack& stack,
                                           boost::asio::ip::address_v4 address, bool enabled);
  ~TcpModule();

  // The port listened on (`port` 0: any free one).
  asio::awaitable<base::Result<std::uint16_t>> expose(std::uint16_t port, std::string target);
  // Waits for the dials in progress through the gate it closes.
  asio::awaitable<void> unexpose(std::uint16_t port);
  asio::awaitable<base::Result<std::uint16_t>> connect(std::uint16_t localPort,
                                                       boost::asio::ip::address_v4 peer,
                                                       std::uint16_t peerPort);
  // Closes every gate; forwarders made by connect() keep running.
  asio::awaitable<void> stop();
  // Closes every listener and connection and waits until every task has ended.
  asio::awaitable<void> shutdown();
};

}  // namespace engine
