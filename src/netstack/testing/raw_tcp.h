// Test-only: TCP segments made by hand, as a hostile or broken peer sends
// them (floods of out-of-order data, bare SYNs, resets), and the segments a
// stack answers with, read back.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace netstacktest {

inline constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10;

struct Segment {
  boost::asio::ip::address_v4 src, dst;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  // As sent: with the window scale a SYN offers (7), the window a later
  // segment sends counts units of 128 bytes.
  std::uint16_t window = 0xffff;
  std::size_t payload = 0;  // bytes of data
};

// One connection as the peer that makes its segments sees it.
struct Flow {
  boost::asio::ip::address_v4 src, dst;  // the peer's, the stack's
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t theirs = 0;  // the stack's next sequence number
  // A segment of this flow; with ACK in `flags` it acknowledges `theirs`.
  Segment segment(std::uint8_t flags, std::uint32_t seq, std::size_t payload = 0) const;
};

// The IPv4 packet of `s`, with checksums: `s.payload` patterned bytes of
// data, and `trailing` bytes beyond the length its IPv4 header gives (as a
// datagram may carry). A SYN offers MSS 1300, window scale 7 and SACK.
std::vector<std::uint8_t> tcpPacket(const Segment& s, std::size_t trailing = 0);
// The TCP segment an IPv4 packet carries, if it is one.
std::optional<Segment> tcpSegment(std::span<const std::uint8_t> packet);

}  // namespace netstacktest
