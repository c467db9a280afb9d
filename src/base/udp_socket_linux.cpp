// Linux: reads straight from the descriptor, and the kernel's segmentation
// of UDP sends (UDP_SEGMENT) and coalescing of reads (UDP_GRO).
//
// A segmented send hands the kernel a run of datagrams of one size (the last
// may be shorter) in one call; on loopback the run crosses as one packet and,
// when the receiving socket coalesces, arrives in one read that reports the
// size of its datagrams. A kernel or route that refuses segmentation turns it
// off for the socket, and the datagrams go one by one from then on.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/udp_socket.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace base {

namespace {

boost::system::error_code lastError() {
  return boost::system::error_code(errno, boost::system::system_category());
}

// Waits until the non-blocking descriptor takes more, as Asio's own
// synchronous sends do.
bool waitWritable(int fd) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, -1) >= 0 || errno == EINTR;
}

}  // namespace

std::size_t SharedUdpSocket::tryReceiveFrom(asio::mutable_buffer buffer, Endpoint& from,
                                            boost::system::error_code& ec, std::size_t* segment) {
  if (!gate_.enter()) {
    ec = asio::error::bad_descriptor;
    return 0;
  }
  // Straight to the descriptor, which create() made non-blocking: Asio's own
  // synchronous read would poll until a datagram comes.
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
  msghdr msg{};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  ssize_t got = ::recvmsg(socket_.native_handle(), &msg, 0);
  gate_.leave();
  if (segment) *segment = 0;
  if (got < 0) {
    ec = lastError();
    return 0;
  }
  ec = {};
  from.resize(msg.msg_namelen);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c && segment; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(c), sizeof size);
      if (size > 0 && static_cast<std::size_t>(size) < static_cast<std::size_t>(got)) {
        *segment = static_cast<std::size_t>(size);
      }
    }
  }
  return static_cast<std::size_t>(got);
}

// The kernel says so when it refuses one (the first send turns them off).
bool SharedUdpSocket::segmentedSendsWork() { return true; }

bool SharedUdpSocket::coalesceReads() {
  if (!gate_.enter()) return false;
  int on = 1;
  bool ok = ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  gate_.leave();
  return ok;
}

boost::system::error_code SharedUdpSocket::sendBatch(std::span<const Datagram> datagrams,
                                                     const Endpoint& to) {
  std::array<iovec, kMaxSegments> iov;
  for (std::size_t i = 0; i < datagrams.size();) {
    const std::size_t size = datagrams[i].size();
    const std::size_t j = runEnd(datagrams, i);
    if (j - i < 2 || !segmenting_.load(std::memory_order_relaxed)) {
      auto ec = sendTo(asio::buffer(datagrams[i].data(), datagrams[i].size()), to);
      if (ec) return ec;
      ++i;
      continue;
    }
    for (std::size_t k = i; k < j; ++k) {
      iov[k - i] = iovec{const_cast<std::uint8_t*>(datagrams[k].data()), datagrams[k].size()};
    }
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msghdr msg{};
    msg.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = iov.data();
    msg.msg_iovlen = j - i;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto segmentSize = static_cast<std::uint16_t>(size);
    std::memcpy(CMSG_DATA(c), &segmentSize, sizeof segmentSize);

    if (!gate_.enter()) return asio::error::bad_descriptor;
    ssize_t sent;
    do {
      sent = ::sendmsg(socket_.native_handle(), &msg, 0);
    } while (sent < 0 && (errno == EAGAIN || errno == EINTR) &&
             waitWritable(socket_.native_handle()));
    auto ec = sent < 0 ? lastError() : boost::system::error_code();
    gate_.leave();
    if (ec == boost::system::errc::io_error || ec == boost::system::errc::invalid_argument ||
        ec == boost::system::errc::no_protocol_option ||
        ec == boost::system::errc::operation_not_supported) {
      // No segmentation here: this run and all later ones go one by one.
      segmenting_.store(false, std::memory_order_relaxed);
      continue;
    }
    if (ec) return ec;
    i = j;
  }
  return {};
}

// Reads complete through the reactor here; coalesced ones are read by
// tryReceiveFrom, so this one is a plain read.
void SharedUdpSocket::startReceiveMsg(asio::mutable_buffer buffer, Endpoint* from,
                                      std::size_t* segment, ReceiveHandler handler) {
  *segment = 0;
  asyncReceiveFrom(buffer, *from,
                   [h = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                     std::move(h)(ec, n);
                   });
}

}  // namespace base
