// The virtio-net header that a Linux TUN device opened with IFF_VNET_HDR puts
// before every packet, in both directions: whether the packet is a single one
// or a run of segments (GSO) that the reader splits, and whether its
// transport checksum is left for the reader to complete.
//
// The fields are in host byte order (a TUN device that was not switched to
// little- or big-endian headers uses the host's).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace wg {

inline constexpr std::size_t kVnetHeaderSize = 10;

// flags
inline constexpr std::uint8_t kVnetNeedsChecksum = 1;  // complete the sum from checksumStart on
// gsoType
inline constexpr std::uint8_t kVnetGsoNone = 0;
inline constexpr std::uint8_t kVnetGsoTcpV4 = 1;
inline constexpr std::uint8_t kVnetGsoUdpL4 = 5;
inline constexpr std::uint8_t kVnetGsoEcn = 0x80;  // with TcpV4: the run carries ECN

struct VnetHeader {
  std::uint8_t flags = 0;
  std::uint8_t gsoType = kVnetGsoNone;
  std::uint16_t headerLength = 0;  // IP and transport headers (a hint only when read)
  std::uint16_t gsoSize = 0;       // payload bytes of each segment but the last
  std::uint16_t checksumStart = 0;
  std::uint16_t checksumOffset = 0;  // from checksumStart to the checksum field
};

// None when `bytes` is shorter than a header.
std::optional<VnetHeader> parseVnetHeader(std::span<const std::uint8_t> bytes);
void writeVnetHeader(const VnetHeader& header, std::span<std::uint8_t, kVnetHeaderSize> out);

}  // namespace wg
