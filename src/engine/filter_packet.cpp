#include "engine/filter_packet.h"

namespace engine {
namespace {

constexpr std::size_t kIpv4MinHeader = 20;
constexpr std::size_t kTcpUpToFlags = 14;  // ports, sequence, ack number, offset, flags
constexpr std::size_t kTcpFlagsOffset = 13;
constexpr std::uint8_t kTcpAck = 0x10;
constexpr std::size_t kUdpHeader = 8;

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 |
         std::uint32_t(p[3]);
}

}  // namespace

std::optional<ParsedPacket> parse(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIpv4MinHeader || packet[0] >> 4 != 4) return std::nullopt;
  const std::size_t headerLen = std::size_t(packet[0] & 0x0f) * 4;
  if (headerLen < kIpv4MinHeader || headerLen > packet.size()) return std::nullopt;

  ParsedPacket p;
  p.protocol = packet[9];
  p.source = be32(&packet[12]);
  p.destination = be32(&packet[16]);
  if ((be16(&packet[6]) & 0x1fff) != 0) {
    p.fragment = true;
    return p;
  }
  const auto transport = packet.subspan(headerLen);
  switch (p.protocol) {
    case kProtoTcp:
      if (transport.size() < kTcpUpToFlags) return std::nullopt;
      p.sourcePort = be16(&transport[0]);
      p.destinationPort = be16(&transport[2]);
      p.ack = (transport[kTcpFlagsOffset] & kTcpAck) != 0;
      break;
    case kProtoUdp:
      if (transport.size() < kUdpHeader) return std::nullopt;
      p.sourcePort = be16(&transport[0]);
      p.destinationPort = be16(&transport[2]);
      break;
    default:
      break;
  }
  return p;
}

}  // namespace engine
