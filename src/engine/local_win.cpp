// This node's own candidate addresses from the host's adapter list, and the
// gateway of its default route from the routing table.
// clang-format off
#include <winsock2.h>  // before iphlpapi.h
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// clang-format on

#include <cstring>
#include <vector>

#include "engine/path_bind.h"
#include "engine/port_mapper.h"

namespace engine {

namespace ip = boost::asio::ip;

std::vector<Addr> local(const Network& network, std::uint16_t port) {
  std::vector<Addr> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    rc = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (rc != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (!sa) continue;
      std::optional<ip::address_v4> v4;
      if (sa->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
        v4 = ip::address_v4(ntohl(sin->sin_addr.s_addr));
      } else if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
        ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sin6->sin6_addr, b.size());
        ip::address_v6 v6(b);
        if (v6.is_v4_mapped()) v4 = ip::make_address_v4(ip::v4_mapped, v6);
      }
      if (!v4 || v4->is_loopback()) continue;
      if ((v4->to_uint() & 0xFFFF0000u) == 0xA9FE0000u) continue;  // link-local
      if (network && ip::network_v4(*v4, 32).is_subnet_of(*network)) continue;
      out.emplace_back(*v4, port);
    }
  }
  return out;
}

std::optional<Addr> defaultRouter() {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  if (GetIpForwardTable2(AF_INET, &table) != NO_ERROR || !table) return std::nullopt;
  std::optional<ip::address_v4> best;
  ULONG bestMetric = 0;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    if (row.DestinationPrefix.PrefixLength != 0 || row.NextHop.si_family != AF_INET) continue;
    const ULONG gateway = ntohl(row.NextHop.Ipv4.sin_addr.s_addr);
    if (gateway == 0 || (best && row.Metric >= bestMetric)) continue;
    best = ip::address_v4(gateway);
    bestMetric = row.Metric;
  }
  FreeMibTable(table);
  if (!best) return std::nullopt;
  return Addr(*best, kPortMapServerPort);
}

}  // namespace engine
