// This node's own candidate addresses from the host's interface list, and
// the gateway of its default route from the kernel's routing table.
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/path_bind.h"
#include "engine/port_mapper.h"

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

// /proc/net/route: a header line, then per route the interface, then the
// destination, gateway, flags, refcount, use, metric and mask (addresses as
// the kernel holds them in memory, printed in hexadecimal).
std::optional<Addr> defaultRouter() {
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);
  std::optional<ip::address_v4> best;
  unsigned long bestMetric = 0;
  while (std::getline(routes, line)) {
    std::istringstream words(line);
    std::string name;
    unsigned long destination, gateway, flags, refs, use, metric, mask;
    words >> name >> std::hex >> destination >> gateway >> flags >> std::dec >> refs >> use >>
        metric >> std::hex >> mask;
    if (!words || destination != 0 || mask != 0 || !(flags & RTF_UP) || !(flags & RTF_GATEWAY)) {
      continue;
    }
    if (best && metric >= bestMetric) continue;
    in_addr raw{};
    raw.s_addr = static_cast<in_addr_t>(gateway);
    best = ip::address_v4(ntohl(raw.s_addr));
    bestMetric = metric;
  }
  if (!best) return std::nullopt;
  return Addr(*best, kPortMapServerPort);
}

}  // namespace engine
