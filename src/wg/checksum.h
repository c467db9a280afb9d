// The Internet checksum (RFC 1071) of IPv4, TCP and UDP headers and
// payloads, for the tunnel devices that split and join packets.
//
// Sums are kept in the byte order of memory: the one's-complement sum of
// 16-bit words read in host order and stored back in host order is the right
// checksum on either endianness, so no word is swapped on the way. A Sum
// collects unfolded; fold() gives the 16 bits to store (inverted for a
// checksum field, as is for the partial sum that offloading devices expect).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

namespace wg::checksum {

using Sum = std::uint64_t;

// Adds `bytes` to `sum` as 16-bit words; an odd last byte is padded with a
// zero after it. Only the last piece of a checksummed range may be odd.
Sum add(std::span<const std::uint8_t> bytes, Sum sum = 0);

// The folded 16 bits of `sum` (not inverted).
std::uint16_t fold(Sum sum);

// `sum` of a piece that starts at an odd offset of the checksummed range:
// its bytes sit in the other half of every word.
std::uint16_t swapped(std::uint16_t folded);

// The IPv4 pseudo-header of TCP and UDP: addresses, protocol, length of the
// transport header and payload.
Sum pseudoHeader(const std::uint8_t* source, const std::uint8_t* destination, std::uint8_t protocol,
                 std::uint16_t length);

// The 16-bit field at `p`, in memory order, and storing one there.
inline std::uint16_t loadField(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void storeField(std::uint8_t* p, std::uint16_t v) { std::memcpy(p, &v, sizeof v); }

// Writes the IPv4 header checksum of the header at `ip` (length `headerLength`).
void setIpv4HeaderChecksum(std::uint8_t* ip, std::size_t headerLength);

}  // namespace wg::checksum
