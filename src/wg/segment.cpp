#include "wg/segment.h"

#include <algorithm>
#include <cstring>

#include "wg/checksum.h"
#include "wg/ipv4.h"

namespace wg {

using namespace ipv4;

std::optional<Segments> Segments::of(const VnetHeader& header,
                                     std::span<const std::uint8_t> packet) {
  if (packet.empty() || packet.size() > kMaxPacket) return std::nullopt;
  const std::uint8_t gso = header.gsoType & ~kVnetGsoEcn;
  if (header.gsoType == kVnetGsoNone) {
    Segments s(Kind::Single, packet);
    if (header.flags & kVnetNeedsChecksum) {
      const std::size_t start = header.checksumStart;
      const std::size_t field = start + header.checksumOffset;
      if (field + 2 > packet.size()) return std::nullopt;
      s.checksumStart_ = start;
      s.checksumField_ = field;
    }
    return s;
  }
  if (gso != kVnetGsoTcpV4 && gso != kVnetGsoUdpL4) return std::nullopt;
  if (gso == kVnetGsoUdpL4 && (header.gsoType & kVnetGsoEcn)) return std::nullopt;
  if (packet.size() < kMinHeader || packet[0] >> 4 != 4 || header.gsoSize == 0) {
    return std::nullopt;
  }
  const std::size_t ip = std::size_t(packet[0] & 0x0f) * 4;
  if (ip < kMinHeader || ip > packet.size()) return std::nullopt;
  if (load16(&packet[kFragment]) & (kMoreFragments | kOffsetMask)) return std::nullopt;
  const auto transport = packet.subspan(ip);
  std::size_t headers = 0;
  Kind kind;
  if (gso == kVnetGsoTcpV4) {
    if (packet[kProtocol] != kTcp || transport.size() < kTcpMinHeader) return std::nullopt;
    const std::size_t tcp = std::size_t(transport[kTcpDataOffset] >> 4) * 4;
    if (tcp < kTcpMinHeader || tcp > transport.size()) return std::nullopt;
    headers = ip + tcp;
    kind = Kind::Tcp;
  } else {
    if (packet[kProtocol] != kUdp || transport.size() < kUdpHeader) return std::nullopt;
    headers = ip + kUdpHeader;
    kind = Kind::Udp;
  }
  if (headers >= packet.size()) return std::nullopt;
  Segments s(kind, packet);
  s.ipHeader_ = ip;
  s.headers_ = headers;
  s.segment_ = header.gsoSize;
  s.count_ = (packet.size() - headers + s.segment_ - 1) / s.segment_;
  return s;
}

std::size_t Segments::size(std::size_t i) const {
  if (kind_ == Kind::Single) return packet_.size();
  const std::size_t payload = packet_.size() - headers_;
  return headers_ + std::min(segment_, payload - i * segment_);
}

std::size_t Segments::write(std::size_t i, std::span<std::uint8_t> out) const {
  if (i >= count_) return 0;
  const std::size_t n = size(i);
  if (out.size() < n) return 0;
  std::uint8_t* p = out.data();
  if (kind_ == Kind::Single) {
    std::memcpy(p, packet_.data(), n);
    if (checksumStart_) {
      // The field holds the pseudo-header's sum; the rest is ours to add.
      std::uint16_t sum =
          ~checksum::fold(checksum::add(out.subspan(*checksumStart_, n - *checksumStart_)));
      if (sum == 0 && checksumField_ - *checksumStart_ == kUdpChecksum) sum = 0xffff;
      checksum::storeField(p + checksumField_, sum);
    }
    return n;
  }
  const std::size_t chunk = n - headers_;
  std::memcpy(p, packet_.data(), headers_);
  std::memcpy(p + headers_, packet_.data() + headers_ + i * segment_, chunk);
  store16(p + kTotalLength, static_cast<std::uint16_t>(n));
  store16(p + kId, static_cast<std::uint16_t>(load16(p + kId) + i));
  checksum::setIpv4HeaderChecksum(p, ipHeader_);
  std::uint8_t* t = p + ipHeader_;
  const std::size_t transportLength = n - ipHeader_;
  std::size_t field;
  if (kind_ == Kind::Tcp) {
    store32(t + kTcpSeq, static_cast<std::uint32_t>(load32(t + kTcpSeq) + i * segment_));
    if (i + 1 < count_) t[kTcpFlags] &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (i > 0) t[kTcpFlags] &= static_cast<std::uint8_t>(~kCwr);
    field = kTcpChecksum;
  } else {
    store16(t + kUdpLength, static_cast<std::uint16_t>(transportLength));
    field = kUdpChecksum;
  }
  checksum::storeField(t + field, 0);
  checksum::Sum sum = checksum::pseudoHeader(p + kSource, p + kDestination, p[kProtocol],
                                             static_cast<std::uint16_t>(transportLength));
  std::uint16_t value = ~checksum::fold(checksum::add(std::span(t, transportLength), sum));
  if (value == 0 && kind_ == Kind::Udp) value = 0xffff;
  checksum::storeField(t + field, value);
  return n;
}

}  // namespace wg
