#include "engine/port_map.h"

#include <algorithm>

namespace engine {

namespace ip = boost::asio::ip;

namespace {

constexpr std::uint8_t kPcpVersion = 2;
constexpr std::uint8_t kPcpOpMap = 1;
constexpr std::uint8_t kPcpAnswerBit = 0x80;
constexpr std::uint8_t kProtocolUdp = 17;
constexpr std::uint8_t kNatPmpOpAddress = 0;
constexpr std::uint8_t kNatPmpOpUdp = 1;
constexpr std::uint8_t kNatPmpAnswerBase = 128;
constexpr std::size_t kPcpHeader = 24;

// Offsets in a PCP MAP message, header included.
constexpr std::size_t kPcpLifetimeAt = 4, kPcpEpochAt = 8, kPcpClientAt = 8, kPcpNonceAt = 24,
                      kPcpProtocolAt = 36, kPcpInternalAt = 40, kPcpExternalPortAt = 42,
                      kPcpExternalAt = 44;

std::uint16_t load16(ByteView d, std::size_t at) {
  return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}
std::uint32_t load32(ByteView d, std::size_t at) {
  return std::uint32_t(d[at]) << 24 | std::uint32_t(d[at + 1]) << 16 |
         std::uint32_t(d[at + 2]) << 8 | d[at + 3];
}
void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 8);
  out[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  put16(out, at, static_cast<std::uint16_t>(v >> 16));
  put16(out, at + 2, static_cast<std::uint16_t>(v));
}

// An IPv4 address as PCP carries it: ::ffff:a.b.c.d.
void putMapped(std::vector<std::uint8_t>& out, std::size_t at, const ip::address_v4& a) {
  out[at + 10] = 0xff;
  out[at + 11] = 0xff;
  const auto b = a.to_bytes();
  std::copy(b.begin(), b.end(), out.begin() + static_cast<std::ptrdiff_t>(at + 12));
}
std::optional<ip::address_v4> loadMapped(ByteView d, std::size_t at) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (!std::equal(kPrefix, kPrefix + 12, d.begin() + static_cast<std::ptrdiff_t>(at))) {
    return std::nullopt;
  }
  return ip::address_v4(load32(d, at + 12));
}

}  // namespace

std::vector<std::uint8_t> encodePcpMap(const PcpMapRequest& r) {
  std::vector<std::uint8_t> out(kPcpMapSize, 0);
  out[0] = kPcpVersion;
  out[1] = kPcpOpMap;
  put32(out, kPcpLifetimeAt, r.lifetime);
  putMapped(out, kPcpClientAt, r.client);
  std::copy(r.nonce.begin(), r.nonce.end(), out.begin() + kPcpNonceAt);
  out[kPcpProtocolAt] = kProtocolUdp;
  put16(out, kPcpInternalAt, r.internalPort);
  put16(out, kPcpExternalPortAt, r.suggestedPort);
  putMapped(out, kPcpExternalAt, r.suggestedAddress.value_or(ip::address_v4::any()));
  return out;
}

std::vector<std::uint8_t> encodeNatPmpAddress() { return {0, kNatPmpOpAddress}; }

std::vector<std::uint8_t> encodeNatPmpMap(std::uint16_t internalPort, std::uint16_t suggestedPort,
                                          std::uint32_t lifetime) {
  std::vector<std::uint8_t> out(12, 0);
  out[1] = kNatPmpOpUdp;
  put16(out, 4, internalPort);
  put16(out, 6, suggestedPort);
  put32(out, 8, lifetime);
  return out;
}

std::optional<PortMapAnswer> parsePcpMap(ByteView d, const PcpMapRequest& asked, bool* natPmpOnly) {
  if (natPmpOnly) *natPmpOnly = false;
  if (d.size() >= 4 && d[0] == 0 && d[1] >= kNatPmpAnswerBase &&
      load16(d, 2) == kPcpResultUnsupportedVersion) {
    if (natPmpOnly) *natPmpOnly = true;
    return std::nullopt;
  }
  if (d.size() < kPcpMapSize || d.size() > kPcpMaxSize || d.size() % 4 != 0) return std::nullopt;
  if (d[0] != kPcpVersion || d[1] != (kPcpAnswerBit | kPcpOpMap)) return std::nullopt;
  if (!std::equal(asked.nonce.begin(), asked.nonce.end(), d.begin() + kPcpNonceAt) ||
      d[kPcpProtocolAt] != kProtocolUdp || load16(d, kPcpInternalAt) != asked.internalPort) {
    return std::nullopt;
  }
  PortMapAnswer a;
  a.result = d[3];
  a.lifetime = load32(d, kPcpLifetimeAt);
  a.epoch = load32(d, kPcpEpochAt);
  if (a.result != kPcpResultSuccess) return a;
  const auto external = loadMapped(d, kPcpExternalAt);
  if (!external || external->is_unspecified()) return std::nullopt;
  a.external = Addr(*external, load16(d, kPcpExternalPortAt));
  return a;
}

namespace {

// The common part of NAT-PMP answers: version 0, the opcode's answer, the
// result and the epoch.
std::optional<PortMapAnswer> natPmpAnswer(ByteView d, std::uint8_t op, std::size_t size) {
  if (d.size() < size || d.size() > kPcpMaxSize) return std::nullopt;
  if (d[0] != 0 || d[1] != kNatPmpAnswerBase + op) return std::nullopt;
  PortMapAnswer a;
  a.result = load16(d, 2);
  a.epoch = load32(d, 4);
  return a;
}

}  // namespace

std::optional<PortMapAnswer> parseNatPmpAddress(ByteView d) {
  auto a = natPmpAnswer(d, kNatPmpOpAddress, kNatPmpAddressAnswerSize);
  if (a && a->result == 0) a->external = Addr(ip::address_v4(load32(d, 8)), 0);
  return a;
}

std::optional<PortMapAnswer> parseNatPmpMap(ByteView d, std::uint16_t internalPort) {
  auto a = natPmpAnswer(d, kNatPmpOpUdp, kNatPmpMapAnswerSize);
  if (!a || load16(d, 8) != internalPort) return std::nullopt;
  a->lifetime = load32(d, 12);
  if (a->result == 0) a->external = Addr(ip::address_v4::any(), load16(d, 10));
  return a;
}

std::string pcpResultText(std::uint8_t code) {
  static constexpr const char* kTexts[] = {"success",
                                           "unsupported version",
                                           "not authorized",
                                           "malformed request",
                                           "unsupported opcode",
                                           "unsupported option",
                                           "malformed option",
                                           "network failure",
                                           "out of resources",
                                           "unsupported protocol",
                                           "user over quota",
                                           "cannot provide the external address",
                                           "address mismatch",
                                           "too many remote peers"};
  const std::string text = code < std::size(kTexts) ? kTexts[code] : "unknown result";
  return text + " (" + std::to_string(code) + ")";
}

std::string natPmpResultText(std::uint16_t code) {
  static constexpr const char* kTexts[] = {"success",          "unsupported version",
                                           "not authorized",   "network failure",
                                           "out of resources", "unsupported opcode"};
  const std::string text = code < std::size(kTexts) ? kTexts[code] : "unknown result";
  return text + " (" + std::to_string(code) + ")";
}

}  // namespace engine
