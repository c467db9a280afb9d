#include "wg/testing/udp_bind.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/host_port.h"
#include "base/quote.h"

namespace wg {

namespace asio = boost::asio;
using asio::ip::udp;

std::string UdpEndpoint::text() const {
  return ep_.address().to_string() + ":" + std::to_string(ep_.port());
}

std::vector<std::uint8_t> UdpEndpoint::bytes() const {
  auto a = ep_.address().to_v4().to_bytes();
  std::vector<std::uint8_t> b(a.begin(), a.end());
  b.push_back(static_cast<std::uint8_t>(ep_.port() >> 8));
  b.push_back(static_cast<std::uint8_t>(ep_.port()));
  return b;
}

UdpBind::UdpBind(asio::any_io_executor executor, asio::ip::address_v4 address)
    : executor_(std::move(executor)), address_(address) {}

base::Result<Bind::Opened> UdpBind::open(std::uint16_t port) {
  std::lock_guard lock(mu_);
  if (socket_) return base::Error("bind is already open");
  udp::socket raw(executor_);
  boost::system::error_code ec;
  raw.open(udp::v4(), ec);
  if (!ec) raw.bind(udp::endpoint(address_, port), ec);
  if (ec) return base::Error::wrap("udp socket: ", base::Error::fromCode(ec));
  Opened opened;
  opened.port = raw.local_endpoint(ec).port();
  auto shared = Socket::create(std::move(raw));
  if (!shared) return shared.error();
  auto socket = socket_ = *shared;
  opened.receivers.push_back(
      // The last sender's endpoint is reused while the sender stays the same,
      // so a steady stream of datagrams allocates nothing here.
      [socket, last = std::shared_ptr<UdpEndpoint>()](
          std::span<ReceiveSlot> slots) mutable -> asio::awaitable<base::Result<std::size_t>> {
        if (slots.empty()) co_return std::size_t{0};
        udp::endpoint from;
        auto [ec, n] = co_await socket->asyncReceiveFrom(
            asio::buffer(slots[0].buffer.data(), slots[0].buffer.size()), from,
            asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
            !socket->isOpen()) {
          co_return base::closedError();
        }
        if (ec) co_return base::Error::fromCode(ec);
        slots[0].size = n;
        if (!last || last->address() != from) last = std::make_shared<UdpEndpoint>(from);
        slots[0].endpoint = last;
        co_return std::size_t{1};
      });
  return opened;
}

base::Error UdpBind::close() {
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mu_);
    socket.swap(socket_);
  }
  if (socket) socket->close();
  return {};
}

asio::awaitable<base::Error> UdpBind::send(std::span<const std::span<const std::uint8_t>> datagrams,
                                           EndpointPtr to) {
  auto* ep = dynamic_cast<const UdpEndpoint*>(to.get());
  if (!ep) co_return base::Error("endpoint type does not correspond with bind type");
  std::shared_ptr<Socket> socket;
  {
    std::lock_guard lock(mu_);
    socket = socket_;
  }
  if (!socket) co_return base::closedError();
  for (auto d : datagrams) {
    const boost::system::error_code ec =
        socket->sendTo(asio::buffer(d.data(), d.size()), ep->address());
    if (ec) co_return base::Error::fromCode(ec);
  }
  co_return base::Error();
}

base::Result<EndpointPtr> UdpBind::parseEndpoint(std::string_view text) {
  const auto at = base::parseIpPort(text);
  if (!at || !at->address.is_v4()) return base::Error("invalid endpoint " + base::quote(text));
  return EndpointPtr(std::make_shared<UdpEndpoint>(udp::endpoint(at->address, at->port)));
}

}  // namespace wg
