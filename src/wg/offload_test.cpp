// The TUN offload's packet code: splitting runs that a TUN device hands out
// and joining packets bound for it. Every checksum is verified against a plain
// byte-pair reference, and a joined packet, split again, gives back the very
// packets that went in.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "wg/checksum.h"
#include "wg/coalesce.h"
#include "wg/ipv4.h"
#include "wg/segment.h"

namespace {

using namespace wg;
using namespace wg::ipv4;
using Bytes = std::vector<std::uint8_t>;

// RFC 1071, one big-endian word at a time.
std::uint32_t referenceSum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum;
}

std::uint32_t referencePseudo(const std::uint8_t* ip, std::size_t transportLength) {
  std::uint32_t sum = referenceSum(ip + kSource, 8);
  return referenceSum(nullptr, 0, sum + ip[kProtocol] + std::uint32_t(transportLength));
}

// Whether the IPv4 header and the TCP or UDP checksum of `p` hold, and its
// lengths match its size.
::testing::AssertionResult sound(const Bytes& p) {
  if (p.size() < 20) return ::testing::AssertionFailure() << "short";
  const std::size_t ip = std::size_t(p[0] & 0x0f) * 4;
  if (load16(&p[kTotalLength]) != p.size()) return ::testing::AssertionFailure() << "total length";
  if (referenceSum(p.data(), ip) != 0xffff) return ::testing::AssertionFailure() << "IP checksum";
  const std::size_t transport = p.size() - ip;
  if (p[kProtocol] == kUdp && load16(&p[ip + kUdpLength]) != transport) {
    return ::testing::AssertionFailure() << "UDP length";
  }
  std::uint32_t sum = referenceSum(p.data() + ip, transport, referencePseudo(p.data(), transport));
  if (sum != 0xffff) return ::testing::AssertionFailure() << "transport checksum";
  return ::testing::AssertionSuccess();
}

void setReferenceChecksums(Bytes& p) {
  const std::size_t ip = std::size_t(p[0] & 0x0f) * 4;
  store16(&p[kChecksum], 0);
  store16(&p[kChecksum], static_cast<std::uint16_t>(~referenceSum(p.data(), ip)));
  const std::size_t field = ip + (p[kProtocol] == kTcp ? kTcpChecksum : kUdpChecksum);
  const std::size_t transport = p.size() - ip;
  store16(&p[field], 0);
  auto sum = static_cast<std::uint16_t>(
      ~referenceSum(p.data() + ip, transport, referencePseudo(p.data(), transport)));
  store16(&p[field], sum ? sum : 0xffff);
}

// One IPv4 packet of flow 10.77.1.1:40000 -> 10.77.1.2:5201 (or `sport`).
struct Spec {
  std::uint8_t protocol = kTcp;
  std::size_t payload = 1300;
  std::uint32_t seq = 1000;
  std::uint32_t ack = 77;
  std::uint8_t flags = kAck;
  std::uint16_t window = 500;
  std::uint16_t id = 1;
  std::uint16_t sport = 40000;
  std::uint8_t tos = 0;
  Bytes tcpOptions = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};  // NOP NOP timestamps
  std::size_t ipOptions = 0;                                 // bytes, a multiple of 4
  std::uint16_t fragment = 0x4000;                           // DF
  bool badChecksum = false;
};

Bytes payloadBytes(std::size_t n, std::uint32_t seq) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((seq + i) * 7 + 3);
  return b;
}

Bytes packet(const Spec& s) {
  const std::size_t ip = 20 + s.ipOptions;
  const std::size_t transport =
      s.protocol == kTcp ? kTcpMinHeader + s.tcpOptions.size() : kUdpHeader;
  Bytes p(ip + transport);
  p[0] = static_cast<std::uint8_t>(0x40 | ip / 4);
  p[kTos] = s.tos;
  store16(&p[kId], s.id);
  store16(&p[kFragment], s.fragment);
  p[kTtl] = 64;
  p[kProtocol] = s.protocol;
  const std::uint8_t addresses[8] = {10, 77, 1, 1, 10, 77, 1, 2};
  std::copy(addresses, addresses + 8, &p[kSource]);
  std::fill(p.begin() + 20, p.begin() + ip, 1);  // NOPs
  std::uint8_t* t = &p[ip];
  store16(t, s.sport);
  store16(t + 2, 5201);
  if (s.protocol == kTcp) {
    store32(t + kTcpSeq, s.seq);
    store32(t + kTcpAck, s.ack);
    t[kTcpDataOffset] = static_cast<std::uint8_t>(transport / 4 << 4);
    t[kTcpFlags] = s.flags;
    store16(t + kTcpWindow, s.window);
    std::copy(s.tcpOptions.begin(), s.tcpOptions.end(), t + kTcpMinHeader);
  }
  Bytes data = payloadBytes(s.payload, s.seq);
  p.insert(p.end(), data.begin(), data.end());
  store16(&p[kTotalLength], static_cast<std::uint16_t>(p.size()));
  if (s.protocol == kUdp) store16(&p[ip + kUdpLength], static_cast<std::uint16_t>(p.size() - ip));
  setReferenceChecksums(p);
  if (s.badChecksum) p.back() ^= 0x40;
  return p;
}

// Consecutive segments of one flow: `sizes` payload bytes each.
std::vector<Bytes> flow(const std::vector<std::size_t>& sizes, Spec s = {}) {
  std::vector<Bytes> out;
  for (std::size_t n : sizes) {
    s.payload = n;
    out.push_back(packet(s));
    s.seq += static_cast<std::uint32_t>(n);
    ++s.id;
  }
  return out;
}

Bytes flatten(const Coalescer::Packet& p) {
  Bytes b(p.size());
  EXPECT_EQ(p.flatten(b), b.size());
  return b;
}

// Splits what the device was handed, as the kernel would.
std::vector<Bytes> split(const VnetHeader& vnet, const Bytes& p) {
  auto segments = Segments::of(vnet, p);
  EXPECT_TRUE(segments);
  if (!segments) return {};
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < segments->count(); ++i) {
    Bytes b(segments->size(i));
    EXPECT_EQ(segments->write(i, b), b.size());
    out.push_back(std::move(b));
  }
  return out;
}

// --- checksums ---------------------------------------------------------------

TEST(Checksum, AgreesWithTheReferenceAtEveryAlignmentAndLength) {
  Bytes bytes(70000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t n : {0, 1, 2, 3, 15, 16, 17, 31, 33, 64, 1299, 1300, 1352, 65535}) {
      std::span<const std::uint8_t> piece(bytes.data() + offset, n);
      std::uint16_t got = checksum::fold(checksum::add(piece));
      std::uint8_t be[2];
      checksum::storeField(be, got);
      EXPECT_EQ(std::uint32_t(be[0] << 8 | be[1]), referenceSum(piece.data(), n))
          << offset << " " << n;
    }
  }
}

// A piece summed on its own and put at an odd offset of the range needs its
// bytes swapped; the whole range's sum comes out the same.
TEST(Checksum, PiecesAtOddOffsetsAddUpToTheWhole) {
  Bytes bytes = payloadBytes(3001, 9);
  for (std::size_t cut : {1, 2, 1299, 1300, 3000}) {
    std::uint16_t first = checksum::fold(checksum::add(std::span(bytes).first(cut)));
    std::uint16_t second = checksum::fold(checksum::add(std::span(bytes).subspan(cut)));
    if (cut % 2) second = checksum::swapped(second);
    EXPECT_EQ(checksum::fold(checksum::Sum(first) + second), checksum::fold(checksum::add(bytes)))
        << cut;
  }
}

// --- splitting ---------------------------------------------------------------

// A TCP run as the kernel hands it out: one header, the whole payload, the
// pseudo-header's sum in the checksum field.
Bytes tcpRun(std::size_t payload, std::uint8_t flags = kAck | kPsh) {
  Spec s;
  s.payload = payload;
  s.flags = flags;
  Bytes p = packet(s);
  const std::size_t transport = p.size() - 20;
  std::uint32_t pseudo = referencePseudo(p.data(), transport);
  store16(&p[20 + kTcpChecksum], static_cast<std::uint16_t>(pseudo));
  return p;
}

VnetHeader gso(std::uint8_t type, std::uint16_t size) {
  VnetHeader h;
  h.flags = kVnetNeedsChecksum;
  h.gsoType = type;
  h.gsoSize = size;
  h.checksumStart = 20;
  h.checksumOffset = type == kVnetGsoUdpL4 ? kUdpChecksum : kTcpChecksum;
  return h;
}

TEST(Segments, TcpRunsBecomeSoundSegmentsThatCarryTheRunInOrder) {
  constexpr std::uint16_t kSize = 1300;  // an MTU of 1352 with timestamps
  struct Case {
    std::size_t payload;
    std::size_t segments;
    std::size_t last;  // the last segment's payload
  };
  const Case cases[] = {
      {kSize, 1, kSize},
      {kSize + 1, 2, 1},
      {3 * kSize, 3, kSize},
      {3 * kSize - 5, 3, kSize - 5},
      {65535 - 52, 51, (65535 - 52) % kSize},
  };
  for (const Case& c : cases) {
    const Bytes run = tcpRun(c.payload, kAck | kPsh | kFin | kCwr);
    auto segments = split(gso(kVnetGsoTcpV4, kSize), run);
    ASSERT_EQ(segments.size(), c.segments) << c.payload;
    Bytes carried;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const Bytes& s = segments[i];
      EXPECT_TRUE(sound(s)) << c.payload << " segment " << i;
      const bool last = i + 1 == segments.size();
      EXPECT_EQ(s.size() - 52, last ? c.last : kSize) << c.payload << " segment " << i;
      EXPECT_EQ(load32(&s[20 + kTcpSeq]), 1000 + i * kSize) << i;
      EXPECT_EQ(load16(&s[kId]), 1 + i) << i;
      const std::uint8_t flags = s[20 + kTcpFlags];
      EXPECT_EQ((flags & (kFin | kPsh)) != 0, last) << i;
      EXPECT_EQ((flags & kCwr) != 0, i == 0) << i;
      EXPECT_TRUE(flags & kAck);
      carried.insert(carried.end(), s.begin() + 52, s.end());
    }
    EXPECT_EQ(carried, Bytes(run.begin() + 52, run.end())) << c.payload;
  }
}

TEST(Segments, UdpRunsBecomeSoundDatagrams) {
  Spec s;
  s.protocol = kUdp;
  s.payload = 3 * 1000 + 17;
  Bytes run = packet(s);
  store16(&run[20 + kUdpChecksum], 0x1234);  // the kernel's partial sum is replaced
  auto datagrams = split(gso(kVnetGsoUdpL4, 1000), run);
  ASSERT_EQ(datagrams.size(), 4u);
  Bytes carried;
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    EXPECT_TRUE(sound(datagrams[i])) << i;
    EXPECT_EQ(datagrams[i].size() - 28, i < 3 ? 1000u : 17u);
    carried.insert(carried.end(), datagrams[i].begin() + 28, datagrams[i].end());
  }
  EXPECT_EQ(carried, Bytes(run.begin() + 28, run.end()));
}

TEST(Segments, OnePacketIsPassedOnWithItsChecksumCompletedWhereTheKernelLeftIt) {
  for (std::uint8_t protocol : {kTcp, kUdp}) {
    Spec s;
    s.protocol = protocol;
    s.payload = 333;
    const Bytes whole = packet(s);
    Bytes partial = whole;
    const std::size_t field = 20 + (protocol == kTcp ? kTcpChecksum : kUdpChecksum);
    store16(&partial[field],
            static_cast<std::uint16_t>(referencePseudo(whole.data(), whole.size() - 20)));
    VnetHeader h = gso(kVnetGsoNone, 0);
    h.checksumOffset = static_cast<std::uint16_t>(field - 20);
    auto out = split(h, partial);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], whole) << int(protocol);
    EXPECT_EQ(split(VnetHeader{}, whole), std::vector<Bytes>{whole}) << "no flags: unchanged";
  }
}

TEST(Segments, RefusesWhatNoDeviceCouldHaveMeant) {
  const Bytes tcp = tcpRun(4000);
  Spec udpSpec;
  udpSpec.protocol = kUdp;
  const Bytes udp = packet(udpSpec);
  Bytes v6 = tcp;
  v6[0] = 0x60;
  Bytes fragment = tcp;
  store16(&fragment[kFragment], kMoreFragments);
  Bytes offset = tcp;
  store16(&offset[kFragment], 3);
  Bytes longTcpHeader = tcpRun(0);
  longTcpHeader[20 + kTcpDataOffset] = 0xf0;
  Bytes badIhl = tcp;
  badIhl[0] = 0x44;
  struct Case {
    const char* name;
    VnetHeader header;
    Bytes packet;
  };
  VnetHeader ecnUdp = gso(kVnetGsoUdpL4 | kVnetGsoEcn, 1000);
  VnetHeader unknown = gso(3, 1000);  // the old UDP fragmentation offload
  VnetHeader field = gso(kVnetGsoNone, 0);
  field.checksumStart = static_cast<std::uint16_t>(tcp.size() - 1);
  const Case cases[] = {
      {"IPv6 run", gso(kVnetGsoTcpV4, 1000), v6},
      {"more fragments", gso(kVnetGsoTcpV4, 1000), fragment},
      {"fragment offset", gso(kVnetGsoTcpV4, 1000), offset},
      {"segment size 0", gso(kVnetGsoTcpV4, 0), tcp},
      {"TCP header past the end", gso(kVnetGsoTcpV4, 1000), longTcpHeader},
      {"header length below 20", gso(kVnetGsoTcpV4, 1000), badIhl},
      {"TCP run of a UDP packet", gso(kVnetGsoTcpV4, 1000), udp},
      {"UDP run of a TCP packet", gso(kVnetGsoUdpL4, 1000), tcp},
      {"UDP run with ECN", ecnUdp, udp},
      {"unknown run type", unknown, udp},
      {"checksum field past the end", field, tcp},
      {"headers only", gso(kVnetGsoTcpV4, 1000), Bytes(tcp.begin(), tcp.begin() + 52)},
      {"empty", VnetHeader{}, Bytes{}},
  };
  for (const Case& c : cases) EXPECT_FALSE(Segments::of(c.header, c.packet)) << c.name;
}

TEST(Segments, WritesNothingIntoTooSmallABuffer) {
  const Bytes run = tcpRun(3000);
  auto segments = Segments::of(gso(kVnetGsoTcpV4, 1300), run);
  ASSERT_TRUE(segments);
  Bytes small(segments->size(0) - 1);
  EXPECT_EQ(segments->write(0, small), 0u);
  Bytes enough(segments->size(2));
  EXPECT_EQ(segments->write(2, enough), enough.size());
  EXPECT_EQ(segments->write(3, enough), 0u) << "past the last";
}

// --- joining -------------------------------------------------------------------

// What one batch became: per output packet, how many of the input packets it
// carries ("1" for one passed on as it came), in output order.
struct Joined {
  std::vector<std::size_t> counts;
  std::vector<Bytes> packets;  // flattened, with the checksum completed as a device would
  std::vector<VnetHeader> headers;
  std::vector<std::size_t> segment;  // a joined packet's first payload
};

Joined join(const std::vector<Bytes>& in, Coalescer::Options options) {
  Coalescer c(options);
  std::vector<std::span<const std::uint8_t>> spans(in.begin(), in.end());
  c.run(spans);
  Joined j;
  for (const auto& p : c.output()) {
    j.counts.push_back(p.payloads.empty() ? 1 : p.payloads.size());
    j.packets.push_back(flatten(p));
    j.headers.push_back(p.vnet);
    j.segment.push_back(p.payloads.empty() ? 0 : p.payloads[0].size());
  }
  return j;
}

std::vector<std::size_t> sizes(std::size_t n, std::size_t size = 1300) {
  return std::vector<std::size_t>(n, size);
}

std::vector<Bytes> concat(std::vector<std::vector<Bytes>> parts) {
  std::vector<Bytes> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Spec after(std::size_t segments, Spec s = {}, std::size_t size = 1300) {
  s.seq += static_cast<std::uint32_t>(segments * size);
  s.id = static_cast<std::uint16_t>(s.id + segments);
  return s;
}

Spec with(Spec s, auto change) {
  change(s);
  return s;
}

TEST(Coalescer, JoinsRunsOfOneFlowAndEndsThemWhereTheyMustEnd) {
  Spec other = with(Spec{}, [](Spec& s) { s.sport = 40001; });
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    std::vector<std::size_t> counts;
    bool udp = false;
    // What a device splitting the output gets, when not `packets` themselves.
    std::vector<Bytes> back = {};
  };
  auto windowed = [] {
    auto in =
        concat({flow(sizes(2)), flow(sizes(2), with(after(2), [](Spec& s) { s.window = 900; }))});
    auto back = in;
    for (auto& p : back) {
      store16(&p[20 + kTcpWindow], 900);
      setReferenceChecksums(p);
    }
    return std::pair(in, back);
  }();
  auto a = flow(sizes(3)), b = flow(sizes(3), other);
  const Case cases[] = {
      {"four full segments", flow(sizes(4)), {4}},
      {"one segment", flow(sizes(1)), {1}},
      {"odd-sized segments", flow({1301, 1301, 1301, 999}), {4}},
      {"the last one short", flow({1300, 1300, 700}), {3}},
      {"a short one ends the run", flow({1300, 700, 1300}), {2, 1}},
      {"a longer one starts a new run", flow({700, 1300, 1300}), {1, 2}},
      {"PSH ends the run it joins",
       concat({flow(sizes(2)), flow({1300}, with(after(2), [](Spec& s) { s.flags = kAck | kPsh; })),
               flow(sizes(2), after(3))}),
       {3, 2}},
      {"FIN passes on alone",
       concat({flow(sizes(2)), flow({1300}, with(after(2), [](Spec& s) { s.flags = kAck | kFin; })),
               flow(sizes(1), after(3))}),
       {2, 1, 1}},
      {"RST passes on alone",
       concat(
           {flow(sizes(2)), flow({1300}, with(after(2), [](Spec& s) { s.flags = kAck | kRst; }))}),
       {2, 1}},
      {"URG passes on alone",
       concat({flow(sizes(2)), flow({1300}, with(after(2), [](Spec& s) { s.flags = kAck | kUrg; })),
               flow(sizes(2), after(3))}),
       {2, 1, 2}},
      {"SYN passes on alone",
       concat({flow({1300}, with(Spec{}, [](Spec& s) { s.flags = kSyn | kAck; })),
               flow(sizes(2), after(1))}),
       {1, 2}},
      {"ECE and CWR pass on alone",
       concat({flow(sizes(2)), flow({1300}, with(after(2), [](Spec& s) { s.flags = kAck | kEce; })),
               flow({1300}, with(after(3), [](Spec& s) { s.flags = kAck | kCwr; }))}),
       {2, 1, 1}},
      {"options that differ",
       concat(
           {flow(sizes(2)), flow(sizes(2), with(after(2), [](Spec& s) { s.tcpOptions[11] = 3; }))}),
       {2, 2}},
      {"no options after options",
       concat(
           {flow(sizes(2)), flow(sizes(2), with(after(2), [](Spec& s) { s.tcpOptions.clear(); }))}),
       {2, 2}},
      {"a gap in sequence numbers", concat({flow(sizes(2)), flow(sizes(2), after(3))}), {2, 2}},
      {"a repeated segment", concat({flow(sizes(2)), flow(sizes(2), after(1))}), {2, 2}},
      {"another ack number",
       concat({flow(sizes(2)), flow(sizes(2), with(after(2), [](Spec& s) { s.ack = 78; }))}),
       {2, 2}},
      {"another TOS (a CE mark)",
       concat({flow(sizes(2)), flow(sizes(2), with(after(2), [](Spec& s) { s.tos = 3; }))}),
       {2, 2}},
      {"without DF",
       concat({flow(sizes(2)), flow(sizes(2), with(after(2), [](Spec& s) { s.fragment = 0; }))}),
       {2, 2}},
      {"another window joins, the last one's kept", windowed.first, {4}, false, windowed.second},
      {"IP options pass on alone",
       concat({flow(sizes(2)), flow({1300}, with(after(2), [](Spec& s) { s.ipOptions = 4; })),
               flow(sizes(2), after(3))}),
       {2, 1, 2}},
      {"a fragment passes on alone",
       concat({flow(sizes(2)),
               flow({1296}, with(after(2), [](Spec& s) { s.fragment = kMoreFragments; })),
               flow(sizes(2), after(3))}),
       {2, 1, 2}},
      {"a bad checksum passes on alone (the kernel drops it)",
       concat({flow(sizes(2)), flow({1300}, with(after(2), [](Spec& s) { s.badChecksum = true; })),
               flow(sizes(2), after(3))}),
       {2, 1, 2}},
      {"two flows interleaved",
       {a[0], b[0], a[1], b[1], a[2], b[2]},
       {3, 3},
       false,
       {a[0], a[1], a[2], b[0], b[1], b[2]}},
      {"no more than 64 KB", flow(sizes(60)), {50, 10}},
      {"no more than 64 segments", flow(sizes(70, 100)), {64, 6}},
      {"a bare ACK passes on alone", concat({flow({0}), flow(sizes(2))}), {1, 2}},
      {"UDP of one size joins",
       flow(sizes(4, 1000), with(Spec{}, [](Spec& s) { s.protocol = kUdp; })),
       {4},
       true},
      {"UDP: a shorter one ends the run",
       flow({1000, 500, 1000}, with(Spec{}, [](Spec& s) { s.protocol = kUdp; })),
       {2, 1},
       true},
      {"UDP passes on alone unless asked",
       flow(sizes(3, 1000), with(Spec{}, [](Spec& s) { s.protocol = kUdp; })),
       {1, 1, 1}},
  };
  for (const Case& c : cases) {
    const std::vector<Bytes>& back = c.back.empty() ? c.packets : c.back;
    for (auto mode : {Coalescer::Checksum::Partial, Coalescer::Checksum::Full}) {
      const bool partial = mode == Coalescer::Checksum::Partial;
      const std::string name = std::string(c.name) + (partial ? " (partial)" : " (full)");
      Joined j = join(c.packets, {.checksum = mode, .udp = c.udp});
      EXPECT_EQ(j.counts, c.counts) << name;
      std::vector<Bytes> again;
      for (std::size_t i = 0; i < j.packets.size(); ++i) {
        Bytes p = j.packets[i];
        VnetHeader h = j.headers[i];
        if (j.counts[i] > 1) {
          const bool tcp = p[kProtocol] == kTcp;
          const std::size_t field = 20 + (tcp ? kTcpChecksum : kUdpChecksum);
          if (partial) {
            // The pseudo-header's sum is in the field; a device adds the rest.
            EXPECT_EQ(h.flags, kVnetNeedsChecksum) << name;
            EXPECT_EQ(h.checksumStart + h.checksumOffset, field) << name;
            EXPECT_EQ(h.gsoSize, j.segment[i]) << name;
            Bytes completed = p;
            store16(&completed[field],
                    static_cast<std::uint16_t>(~referenceSum(p.data() + 20, p.size() - 20)));
            EXPECT_TRUE(sound(completed)) << name << " packet " << i;
          } else {
            EXPECT_TRUE(sound(p)) << name << " packet " << i;
            EXPECT_EQ(h.gsoType, kVnetGsoNone) << name;
            h = gso(tcp ? kVnetGsoTcpV4 : kVnetGsoUdpL4, static_cast<std::uint16_t>(j.segment[i]));
          }
        } else {
          EXPECT_EQ(h.gsoType, kVnetGsoNone) << name;
          EXPECT_EQ(h.flags, 0) << name;
        }
        for (Bytes& s : split(h, p)) again.push_back(std::move(s));
      }
      EXPECT_EQ(again, back) << name;
    }
  }
}

}  // namespace
