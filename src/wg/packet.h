// The few IP header fields the device reads.
#pragma once

#include <cstdint>
#include <span>

namespace wg {

struct IpInfo {
  std::span<const std::uint8_t> source;
  std::span<const std::uint8_t> destination;
  std::size_t length = 0;  // from the header; at most the packet's size
};

// The addresses and length of an IPv4 or IPv6 packet; length 0 when `p` is
// not a whole packet of either version.
inline IpInfo ipInfo(std::span<const std::uint8_t> p) {
  IpInfo info;
  if (p.empty()) return info;
  std::size_t length = 0;
  if (p[0] >> 4 == 4 && p.size() >= 20) {
    length = std::size_t(p[2]) << 8 | p[3];
    if (length < 20 || length > p.size()) return info;
    info.source = p.subspan(12, 4);
    info.destination = p.subspan(16, 4);
  } else if (p[0] >> 4 == 6 && p.size() >= 40) {
    length = 40 + (std::size_t(p[4]) << 8 | p[5]);
    if (length > p.size()) return info;
    info.source = p.subspan(8, 16);
    info.destination = p.subspan(24, 16);
  } else {
    return info;
  }
  info.length = length;
  return info;
}

}  // namespace wg
