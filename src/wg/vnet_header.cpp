#include "wg/vnet_header.h"

#include <cstring>

namespace wg {

namespace {
// flags, gso type, then five 16-bit fields (the last is not used here).
constexpr std::size_t kHeaderLength = 2, kGsoSize = 4, kChecksumStart = 6, kChecksumOffset = 8;

std::uint16_t field(std::span<const std::uint8_t> b, std::size_t at) {
  std::uint16_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

void put(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) {
  std::memcpy(b.data() + at, &v, sizeof v);
}
}  // namespace

std::optional<VnetHeader> parseVnetHeader(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kVnetHeaderSize) return std::nullopt;
  VnetHeader h;
  h.flags = bytes[0];
  h.gsoType = bytes[1];
  h.headerLength = field(bytes, kHeaderLength);
  h.gsoSize = field(bytes, kGsoSize);
  h.checksumStart = field(bytes, kChecksumStart);
  h.checksumOffset = field(bytes, kChecksumOffset);
  return h;
}

void writeVnetHeader(const VnetHeader& h, std::span<std::uint8_t, kVnetHeaderSize> out) {
  out[0] = h.flags;
  out[1] = h.gsoType;
  put(out, kHeaderLength, h.headerLength);
  put(out, kGsoSize, h.gsoSize);
  put(out, kChecksumStart, h.checksumStart);
  put(out, kChecksumOffset, h.checksumOffset);
}

}  // namespace wg
