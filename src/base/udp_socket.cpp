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

std::size_t SharedUdpSocket::runEnd(std::span<const Datagram> datagrams, std::size_t from) {
  const std::size_t size = datagrams[from].size();
  std::size_t j = from, bytes = 0;
  while (j < datagrams.size() && j - from < kMaxSegments && size > 0 &&
         datagrams[j].size() <= size && bytes + datagrams[j].size() <= kMaxSegmentedBytes) {
    bytes += datagrams[j].size();
    if (datagrams[j++].size() < size) break;
  }
  return j;
}

SharedUdpSocket::Abilities SharedUdpSocket::tune(int bufferBytes) {
  Abilities a;
  a.asked = bufferBytes;
  if (!gate_.enter()) return a;
  boost::system::error_code ignored;  // a smaller buffer only costs speed
  socket_.set_option(asio::socket_base::receive_buffer_size(bufferBytes), ignored);
  socket_.set_option(asio::socket_base::send_buffer_size(bufferBytes), ignored);
  asio::socket_base::receive_buffer_size receive;
  asio::socket_base::send_buffer_size send;
  socket_.get_option(receive, ignored);
  socket_.get_option(send, ignored);
  gate_.leave();
  a.receiveBuffer = receive.value();
  a.sendBuffer = send.value();
  a.coalescedReads = coalesceReads();
  a.segmentedSends = segmenting_.load(std::memory_order_relaxed);
  return a;
}

std::string SharedUdpSocket::Abilities::text() const {
  auto onOff = [](bool on) { return on ? "on" : "off"; };
  return "send buffer " + std::to_string(sendBuffer) + ", receive buffer " +
         std::to_string(receiveBuffer) + " (" + std::to_string(asked) +
         " asked); segmented sends " + onOff(segmentedSends) + ", coalesced reads " +
         onOff(coalescedReads);
}

}  // namespace base
