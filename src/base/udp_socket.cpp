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

bool SharedUdpSocket::enter() {
  if ((users_.fetch_add(1, std::memory_order_acq_rel) & kClosing) == 0) return true;
  leave();
  return false;
}

void SharedUdpSocket::leave() {
  if (users_.fetch_sub(1, std::memory_order_acq_rel) == (kClosing | 1)) {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  }
}

boost::system::error_code SharedUdpSocket::sendTo(asio::const_buffer datagram, const Endpoint& to) {
  if (!enter()) return asio::error::bad_descriptor;
  boost::system::error_code ec;
  socket_.send_to(datagram, to, 0, ec);
  leave();
  return ec;
}

SharedUdpSocket::Endpoint SharedUdpSocket::localEndpoint(boost::system::error_code& ec) {
  if (!enter()) {
    ec = asio::error::bad_descriptor;
    return {};
  }
  Endpoint local = socket_.local_endpoint(ec);
  leave();
  return local;
}

void SharedUdpSocket::close() {
  std::unique_lock lock(mu_);
  if (closing_) {
    changed_.wait(lock, [this] { return closed_; });
    return;
  }
  closing_ = true;
  users_.fetch_or(kClosing, std::memory_order_acq_rel);
  changed_.wait(lock, [this] { return (users_.load(std::memory_order_acquire) & ~kClosing) == 0; });
  lock.unlock();
  boost::system::error_code ignored;  // the descriptor is gone whatever close reports
  socket_.close(ignored);
  lock.lock();
  closed_ = true;
  changed_.notify_all();
}

}  // namespace base
