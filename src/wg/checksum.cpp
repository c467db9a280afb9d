#include "wg/checksum.h"

namespace wg::checksum {

Sum add(std::span<const std::uint8_t> bytes, Sum sum) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  // Four 32-bit words a step into two accumulators: 2^32 steps before either
  // could carry out of 64 bits, far beyond any packet.
  Sum a = 0, b = 0;
  while (n >= 16) {
    std::uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    a += Sum(w[0]) + w[1];
    b += Sum(w[2]) + w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    a += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    b += loadField(p);
    p += 2;
    n -= 2;
  }
  if (n) {
    const std::uint8_t last[2] = {*p, 0};
    b += loadField(last);
  }
  // 32-bit words sum to the same 16-bit one's complement as their halves.
  Sum total = sum + (a & 0xffffffff) + (a >> 32) + (b & 0xffffffff) + (b >> 32);
  return total;
}

std::uint16_t fold(Sum sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

std::uint16_t swapped(std::uint16_t folded) {
  return static_cast<std::uint16_t>(folded >> 8 | folded << 8);
}

Sum pseudoHeader(const std::uint8_t* source, const std::uint8_t* destination, std::uint8_t protocol,
                 std::uint16_t length) {
  const std::uint8_t tail[4] = {0, protocol, static_cast<std::uint8_t>(length >> 8),
                                static_cast<std::uint8_t>(length)};
  Sum sum = add(std::span(source, 4));
  sum = add(std::span(destination, 4), sum);
  return add(std::span(tail, 4), sum);
}

void setIpv4HeaderChecksum(std::uint8_t* ip, std::size_t headerLength) {
  storeField(ip + 10, 0);
  storeField(ip + 10, static_cast<std::uint16_t>(~fold(add(std::span(ip, headerLength)))));
}

}  // namespace wg::checksum
