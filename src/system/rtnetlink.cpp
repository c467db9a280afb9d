/*
 * Changes a link's address, MTU and up flag by rtnetlink messages over one socket. addAddress and
 * setUp each build a fixed part, append attributes and hand the buffer to request(), which fills
 * in length and sequence number, sends it and waits for the kernel's acknowledgement. The calls
 * block until that answer, an error or the socket's time limit.
 */
#include "system/rtnetlink.h"

#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sys {

namespace {

base::Error systemError(int e) { return base::Error(std::strerror(e)); }

// A message under construction: the header, its fixed part, then attributes,
// each aligned as netlink wants.
template <class Fixed>
std::vector<std::uint8_t> message(std::uint16_t type, std::uint16_t flags, const Fixed& fixed) {
  // nlmsg_len stays 0 until request(), since attributes still lengthen the message.
  std::vector<std::uint8_t> m(NLMSG_SPACE(sizeof(Fixed)), 0);
  auto* header = reinterpret_cast<nlmsghdr*>(m.data());
  header->nlmsg_type = type;
  header->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
  std::memcpy(NLMSG_DATA(header), &fixed, sizeof(Fixed));
  return m;
}

void attribute(std::vector<std::uint8_t>& m, std::uint16_t type, const void* data,
               std::size_t size) {
  const std::size_t at = m.size();
  // resize() may move the buffer, so earlier pointers into it are stale; request() takes the
  // header's address anew.
  m.resize(at + RTA_SPACE(size), 0);
  rtattr a{};
  // rta_len leaves out the padding that RTA_SPACE adds: 5 bytes of data would give a length of 9
  // and take up 12. For the 4-byte values used here both are 8.
  a.rta_len = static_cast<std::uint16_t>(RTA_LENGTH(size));
  a.rta_type = type;
  std::memcpy(m.data() + at, &a, sizeof a);
  std::memcpy(m.data() + at + RTA_LENGTH(0), data, size);
}

}  // namespace

base::Result<std::unique_ptr<Rtnetlink>> Rtnetlink::create() {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return base::Error::wrap("netlink socket: ", systemError(errno));
  // `link` owns the descriptor from here on, so the failure return below closes it.
  std::unique_ptr<Rtnetlink> link(new Rtnetlink(fd));
  timeval limit{static_cast<time_t>(kAnswerLimit.count()), 0};
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return base::Error::wrap("netlink socket: ", systemError(errno));
  }
  return link;
}

Rtnetlink::~Rtnetlink() { ::close(fd_); }

base::Error Rtnetlink::addAddress(int index, boost::asio::ip::address_v4 address,
                                  int prefixLength) {
  if (prefixLength < 0 || prefixLength > 32) {
    return base::Error("prefix length " + std::to_string(prefixLength) + " out of range");
  }
  ifaddrmsg fixed{};
  fixed.ifa_family = AF_INET;
  fixed.ifa_prefixlen = static_cast<std::uint8_t>(prefixLength);
  fixed.ifa_scope = RT_SCOPE_UNIVERSE;
  fixed.ifa_index = static_cast<std::uint32_t>(index);
  // NLM_F_EXCL makes the kernel refuse an address the link already has, with EEXIST.
  auto m = message(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, fixed);
  const auto bytes = address.to_bytes();  // network order
  attribute(m, IFA_LOCAL, bytes.data(), bytes.size());
  // On a point-to-point link IFA_ADDRESS is the peer's address; the same bytes as IFA_LOCAL mean
  // there is no separate peer.
  attribute(m, IFA_ADDRESS, bytes.data(), bytes.size());
  return request(m);
}

base::Error Rtnetlink::setUp(int index, int mtu) {
  ifinfomsg fixed{};
  fixed.ifi_family = AF_UNSPEC;
  fixed.ifi_index = index;
  fixed.ifi_flags = IFF_UP;
  // ifi_change is the mask of flags to alter, so the link's other flags stay as they are.
  fixed.ifi_change = IFF_UP;
  auto m = message(RTM_NEWLINK, 0, fixed);
  const auto value = static_cast<std::uint32_t>(mtu);
  attribute(m, IFLA_MTU, &value, sizeof value);
  return request(m);
}

base::Error Rtnetlink::request(std::vector<std::uint8_t>& m) {
  auto* header = reinterpret_cast<nlmsghdr*>(m.data());
  header->nlmsg_len = static_cast<std::uint32_t>(m.size());
  // A new number for each request lets a late answer to one that timed out be told apart.
  header->nlmsg_seq = ++sequence_;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return base::Error::wrap("netlink send: ", systemError(errno));
  }
  // Answers to earlier requests, and anything not for this one, are passed over.
  alignas(nlmsghdr) std::uint8_t buffer[8192];
  for (;;) {
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return base::Error("no answer from the kernel");
      return base::Error::wrap("netlink receive: ", systemError(errno));
    }
    auto left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != sequence_ || h->nlmsg_type != NLMSG_ERROR) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
        return base::Error("netlink: short acknowledgement");
      }
      // The kernel sends 0 for success, else a negative errno: -17 becomes 17, "File exists".
      const int error = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      return error == 0 ? base::Error() : systemError(-error);
    }
  }
}

}  // namespace sys
