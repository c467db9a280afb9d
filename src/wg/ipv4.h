// Offsets, flags and big-endian accessors of the IPv4, TCP and UDP headers,
// for the code that splits and joins packets.
#pragma once

#include <cstdint>

namespace wg::ipv4 {

inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;

inline constexpr std::size_t kMinHeader = 20;
inline constexpr std::size_t kMaxPacket = 65535;
// IPv4 header fields.
inline constexpr std::size_t kTos = 1, kTotalLength = 2, kId = 4, kFragment = 6, kTtl = 8,
                             kProtocol = 9, kChecksum = 10, kSource = 12, kDestination = 16;
inline constexpr std::uint16_t kMoreFragments = 0x2000, kOffsetMask = 0x1fff;

// TCP header fields.
inline constexpr std::size_t kTcpMinHeader = 20;
inline constexpr std::size_t kTcpSeq = 4, kTcpAck = 8, kTcpDataOffset = 12, kTcpFlags = 13,
                             kTcpWindow = 14, kTcpChecksum = 16;
inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10,
                              kUrg = 0x20, kEce = 0x40, kCwr = 0x80;

// UDP header fields.
inline constexpr std::size_t kUdpHeader = 8;
inline constexpr std::size_t kUdpLength = 4, kUdpChecksum = 6;

inline std::uint16_t load16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t load32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void store16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, static_cast<std::uint16_t>(v >> 16));
  store16(p + 2, static_cast<std::uint16_t>(v));
}

}  // namespace wg::ipv4
