#include "base/udp_socket.h"

namespace base {

Result<std::shared_ptr<SharedUdpSocket>> SharedUdpSocket::create(asio::ip::udp::socket socket) {
  if (!socket.is_open()) return Error("udp socket: not open");
#if !defined(BOOST_ASIO_HAS_IOCP)
  // The reactor needs a non-blocking descriptor and would mark it so at the
  // first receive, racing the sends of other threads; blocking sends stay
  // blocking (Asio waits for room when the descriptor is not writable).
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) return Error::wrap("udp socket: ", Error::fromCode(ec));
#endif
  return std::shared_ptr<SharedUdpSocket>(new SharedUdpSocket(std::move(socket)));
}

SharedUdpSocket::SharedUdpSocket(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), executor_(socket_.get_executor()) {}

boost::system::error_code SharedUdpSocket::sendTo(asio::const_buffer datagram, const Endpoint& to) {
  if (!gate_.enter()) return asio::error::bad_descriptor;
  boost::system::error_code ec;
  socket_.send_to(datagram, to, 0, ec);
  gate_.leave();
  return ec;
}

SharedUdpSocket::Endpoint SharedUdpSocket::localEndpoint(boost::system::error_code& ec) {
  if (!gate_.enter()) {
    ec = asio::error::bad_descriptor;
    return {};
  }
  Endpoint local = socket_.local_endpoint(ec);
  gate_.leave();
  return local;
}

void SharedUdpSocket::close() {
  gate_.close([this] {
    boost::system::error_code ignored;  // the descriptor is gone whatever close reports
    socket_.close(ignored);
  });
}

}  // namespace base
