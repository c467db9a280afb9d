#include "netstack/testing/raw_tcp.h"

#include "netstack/testing/streams.h"

namespace netstacktest {

namespace {

constexpr std::size_t kIpHeader = 20;
constexpr std::size_t kTcpHeader = 20;
// MSS 1300, NOP, window scale 7, SACK permitted, NOP, NOP.
constexpr std::uint8_t kSynOptions[] = {2, 4, 0x05, 0x14, 1, 3, 3, 7, 4, 2, 1, 1};

void put16(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, v >> 16);
  put16(p + 2, v);
}

std::uint32_t get16(const std::uint8_t* p) { return std::uint32_t(p[0]) << 8 | p[1]; }
std::uint32_t get32(const std::uint8_t* p) { return get16(p) << 16 | get16(p + 2); }

// The ones' complement sum of `bytes` added to `sum`, not folded.
std::uint32_t addWords(std::uint32_t sum, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) sum += get16(&bytes[i]);
  if (bytes.size() % 2) sum += std::uint32_t(bytes.back()) << 8;
  return sum;
}

std::uint16_t finish(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

Segment Flow::segment(std::uint8_t flags, std::uint32_t seq, std::size_t payload) const {
  Segment s;
  s.src = src;
  s.dst = dst;
  s.sport = sport;
  s.dport = dport;
  s.seq = seq;
  s.ack = (flags & kAck) ? theirs : 0;
  s.flags = flags;
  s.payload = payload;
  return s;
}

std::vector<std::uint8_t> tcpPacket(const Segment& s, std::size_t trailing) {
  const std::size_t options = (s.flags & kSyn) ? sizeof kSynOptions : 0;
  const std::size_t tcpLength = kTcpHeader + options + s.payload;
  const std::size_t total = kIpHeader + tcpLength;
  std::vector<std::uint8_t> p(total + trailing, 0);
  p[0] = 0x45;
  put16(&p[2], std::uint32_t(total));
  p[8] = 64;
  p[9] = 6;
  put32(&p[12], s.src.to_uint());
  put32(&p[16], s.dst.to_uint());
  put16(&p[10], finish(addWords(0, std::span(p).first(kIpHeader))));

  std::uint8_t* t = &p[kIpHeader];
  put16(t, s.sport);
  put16(t + 2, s.dport);
  put32(t + 4, s.seq);
  put32(t + 8, s.ack);
  t[12] = std::uint8_t((kTcpHeader + options) / 4 << 4);
  t[13] = s.flags;
  put16(t + 14, s.window);
  std::copy(kSynOptions, kSynOptions + options, t + kTcpHeader);
  const auto data = patterned(s.payload);
  std::copy(data.begin(), data.end(), t + kTcpHeader + options);
  // Pseudo-header: addresses, protocol, TCP length.
  std::uint32_t sum = addWords(0, std::span(p).subspan(12, 8)) + 6 + std::uint32_t(tcpLength);
  put16(t + 16, finish(addWords(sum, std::span(p).subspan(kIpHeader, tcpLength))));
  return p;
}

std::optional<Segment> tcpSegment(std::span<const std::uint8_t> p) {
  if (p.size() < kIpHeader + kTcpHeader || (p[0] >> 4) != 4 || p[9] != 6) return std::nullopt;
  const std::size_t ihl = (p[0] & 0xf) * 4u, total = get16(&p[2]);
  if (ihl < kIpHeader || total > p.size() || total < ihl + kTcpHeader) return std::nullopt;
  const std::uint8_t* t = &p[ihl];
  const std::size_t doff = (t[12] >> 4) * 4u;
  if (doff < kTcpHeader || ihl + doff > total) return std::nullopt;
  Segment s;
  s.src = boost::asio::ip::address_v4(get32(&p[12]));
  s.dst = boost::asio::ip::address_v4(get32(&p[16]));
  s.sport = std::uint16_t(get16(t));
  s.dport = std::uint16_t(get16(t + 2));
  s.seq = get32(t + 4);
  s.ack = get32(t + 8);
  s.flags = t[13];
  s.window = std::uint16_t(get16(t + 14));
  s.payload = total - ihl - doff;
  return s;
}

}  // namespace netstacktest
