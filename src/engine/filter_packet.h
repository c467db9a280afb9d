// The packet filter's view of one IPv4 packet: protocol, addresses, ports and
// the TCP ACK flag, read from the IP header and the first bytes of the
// transport header.
//
// parse() reads nothing beyond the bytes it is given and copies nothing. It
// fails for anything that is not IPv4 or is too short for the headers it
// claims (IHL below 5 or past the end, a TCP header cut before its flags byte,
// a UDP header under 8 bytes). A later fragment (offset not zero) carries no
// transport header and so no ports. The IPv4 total-length field is not
// consulted: only the bytes present are read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace engine {

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;

struct ParsedPacket {
  std::uint8_t protocol = 0;
  bool fragment = false;     // a later fragment: offset not zero
  std::uint32_t source = 0;  // IPv4 addresses in host byte order
  std::uint32_t destination = 0;
  std::uint16_t sourcePort = 0;  // TCP or UDP only; zero for fragments
  std::uint16_t destinationPort = 0;
  bool ack = false;  // TCP only: flag 0x10 of the flags byte
};

// None: not IPv4, or too short for its headers.
std::optional<ParsedPacket> parse(std::span<const std::uint8_t> packet);

}  // namespace engine
