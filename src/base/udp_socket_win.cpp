// Windows: the descriptor blocks (the completion port reads it), so nothing
// is read without a wait, reads are never coalesced and a batch goes one
// datagram at a time.
#include "base/udp_socket.h"

namespace base {

std::size_t SharedUdpSocket::tryReceiveFrom(asio::mutable_buffer, Endpoint&,
                                            boost::system::error_code& ec, std::size_t* segment) {
  if (segment) *segment = 0;
  ec = asio::error::would_block;
  return 0;
}

bool SharedUdpSocket::coalesceReads() { return false; }

boost::system::error_code SharedUdpSocket::sendBatch(std::span<const Datagram> datagrams,
                                                     const Endpoint& to) {
  for (const Datagram& d : datagrams) {
    if (auto ec = sendTo(asio::buffer(d.data(), d.size()), to)) return ec;
  }
  return {};
}

}  // namespace base
