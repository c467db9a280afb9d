// This node's own candidate addresses from the host's interface list.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>

#include "engine/path_bind.h"

namespace engine {

namespace ip = boost::asio::ip;

std::vector<Addr> local(const Network& network, std::uint16_t port) {
  std::vector<Addr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    std::optional<ip::address_v4> a;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      a = ip::address_v4(ntohl(sin->sin_addr.s_addr));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, b.size());
      ip::address_v6 v6(b);
      if (v6.is_v4_mapped()) a = ip::make_address_v4(ip::v4_mapped, v6);
    }
    if (!a || a->is_loopback()) continue;
    auto bits = a->to_uint();
    if ((bits & 0xFFFF0000u) == 0xA9FE0000u) continue;  // 169.254.0.0/16, link-local
    if (network && ip::network_v4(*a, 32).is_subnet_of(*network)) continue;
    out.emplace_back(*a, port);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace engine
