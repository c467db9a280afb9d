// A transport binding on one IPv4 UDP socket whose endpoints are
// "address:port" texts: the plain binding for tests and tools.
//
// Sends, the receive function and close may run on any threads at once: the
// socket is a base::SharedUdpSocket, and `mu_` only guards which one is open.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <mutex>

#include "base/udp_socket.h"
#include "wg/bind.h"

namespace wg {

class UdpEndpoint : public Endpoint {
 public:
  explicit UdpEndpoint(boost::asio::ip::udp::endpoint ep) : ep_(ep) {}
  std::string text() const override;
  std::vector<std::uint8_t> bytes() const override;
  const boost::asio::ip::udp::endpoint& address() const { return ep_; }

 private:
  boost::asio::ip::udp::endpoint ep_;
};

class UdpBind : public Bind {
 public:
  // Sockets are bound to `address` (e.g. 127.0.0.1).
  UdpBind(boost::asio::any_io_executor executor, boost::asio::ip::address_v4 address);

  base::Result<Opened> open(std::uint16_t port) override;
  base::Error close() override;
  boost::asio::awaitable<base::Error> send(std::span<const std::span<const std::uint8_t>> datagrams,
                                           EndpointPtr to) override;
  base::Result<EndpointPtr> parseEndpoint(std::string_view text) override;
  base::Error setMark(std::uint32_t) override { return {}; }
  std::size_t batchSize() const override { return 1; }

 private:
  using Socket = base::SharedUdpSocket;
  boost::asio::any_io_executor executor_;
  boost::asio::ip::address_v4 address_;
  std::mutex mu_;
  std::shared_ptr<Socket> socket_;
};

}  // namespace wg
