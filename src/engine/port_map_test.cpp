#include "engine/port_map.h"

#include <gtest/gtest.h>

#include <functional>

#include "engine/port_mapping.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

using Bytes = std::vector<std::uint8_t>;

const ip::address_v4 kClient = ip::make_address_v4("10.0.1.2");
const ip::address_v4 kPublic = ip::make_address_v4("100.0.0.11");
const Addr kServer(ip::make_address("10.0.1.1"), kPortMapServerPort);
const PcpNonce kNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::uint16_t kInternal = 38548;

void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

PcpMapRequest asked() {
  PcpMapRequest r;
  r.client = kClient;
  r.nonce = kNonce;
  r.internalPort = kInternal;
  r.suggestedPort = kInternal;
  r.lifetime = 7200;
  return r;
}

// A PCP server's answer to `asked()`: `result`, `lifetime`, mapped to
// kPublic:`port`.
Bytes pcpAnswer(std::uint8_t result = 0, std::uint32_t lifetime = 7200,
                std::uint16_t port = kInternal) {
  Bytes b = encodePcpMap(asked());
  b[1] |= 0x80;
  b[2] = 0;
  b[3] = result;
  put32(b, 4, lifetime);
  put32(b, 8, 1234);  // epoch
  std::fill(b.begin() + 12, b.begin() + 24, 0);
  put16(b, 42, port);
  const auto a = kPublic.to_bytes();
  std::copy(a.begin(), a.end(), b.begin() + 56);
  return b;
}

Bytes natPmpAddressAnswer(std::uint16_t result = 0) {
  Bytes b(12, 0);
  b[1] = 128;
  put16(b, 2, result);
  put32(b, 4, 99);
  put32(b, 8, kPublic.to_uint());
  return b;
}

Bytes natPmpMapAnswer(std::uint16_t result = 0, std::uint32_t lifetime = 7200,
                      std::uint16_t internal = kInternal, std::uint16_t port = 40000) {
  Bytes b(16, 0);
  b[1] = 129;
  put16(b, 2, result);
  put32(b, 4, 99);
  put16(b, 8, internal);
  put16(b, 10, port);
  put32(b, 12, lifetime);
  return b;
}

TEST(PortMapMessagesTest, RequestsCarryTheirFieldsWhereTheProtocolsPutThem) {
  const Bytes pcp = encodePcpMap(asked());
  ASSERT_EQ(pcp.size(), kPcpMapSize);
  const Bytes header{2, 1, 0, 0, 0, 0, 0x1c, 0x20, 0,  0, 0, 0,
                     0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 1, 2};
  EXPECT_EQ(Bytes(pcp.begin(), pcp.begin() + 24), header);
  EXPECT_EQ(Bytes(pcp.begin() + 24, pcp.begin() + 36), Bytes(kNonce.begin(), kNonce.end()));
  const Bytes body{17, 0, 0, 0, 0x96, 0x94, 0x96, 0x94, 0, 0, 0, 0,
                   0,  0, 0, 0, 0,    0,    0xff, 0xff, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(pcp.begin() + 36, pcp.end()), body);  // any public address: ::ffff:0.0.0.0

  EXPECT_EQ(encodeNatPmpAddress(), (Bytes{0, 0}));
  EXPECT_EQ(encodeNatPmpMap(kInternal, 40000, 7200),
            (Bytes{0, 1, 0, 0, 0x96, 0x94, 0x9c, 0x40, 0, 0, 0x1c, 0x20}));
  EXPECT_EQ(encodeNatPmpMap(kInternal, 0, 0), (Bytes{0, 1, 0, 0, 0x96, 0x94, 0, 0, 0, 0, 0, 0}));
}

TEST(PortMapMessagesTest, PcpAnswers) {
  const Addr mapped(kPublic, kInternal);
  struct Case {
    const char* name;
    std::function<void(Bytes&)> edit;
    bool parses;
    std::uint8_t result = 0;
    bool isMapped = false;
    bool natPmpOnly = false;
  } cases[] = {
      {"success", [](Bytes&) {}, true, 0, true},
      {"a lifetime of zero", [](Bytes& b) { put32(b, 4, 0); }, true, 0, false},
      {"not authorized", [](Bytes& b) { b[3] = 2; }, true, 2, false},
      {"no resources", [](Bytes& b) { b[3] = 8; }, true, 8, false},
      {"options after the body", [](Bytes& b) { b.resize(kPcpMaxSize, 0); }, true, 0, true},
      {"short", [](Bytes& b) { b.resize(kPcpMapSize - 4); }, false},
      {"oversized", [](Bytes& b) { b.resize(kPcpMaxSize + 4, 0); }, false},
      {"not a multiple of four", [](Bytes& b) { b.push_back(0); }, false},
      {"another version", [](Bytes& b) { b[0] = 1; }, false},
      {"the request itself", [](Bytes& b) { b[1] = 1; }, false},
      {"another opcode", [](Bytes& b) { b[1] = 0x82; }, false},
      {"another nonce", [](Bytes& b) { b[30] ^= 1; }, false},
      {"another protocol", [](Bytes& b) { b[36] = 6; }, false},
      {"another internal port", [](Bytes& b) { put16(b, 40, kInternal + 1); }, false},
      {"an IPv6 public address", [](Bytes& b) { b[44] = 0x20; }, false},
      {"public address 0.0.0.0", [](Bytes& b) { std::fill(b.begin() + 56, b.end(), 0); }, false},
      {"NAT-PMP's unsupported version", [](Bytes& b) { b = {0, 129, 0, 1, 0, 0, 0, 7}; }, false, 0,
       false, true},
  };
  for (const Case& c : cases) {
    Bytes b = pcpAnswer();
    c.edit(b);
    bool natPmpOnly = true;
    auto a = parsePcpMap(b, asked(), &natPmpOnly);
    EXPECT_EQ(natPmpOnly, c.natPmpOnly) << c.name;
    ASSERT_EQ(a.has_value(), c.parses) << c.name;
    if (!a) continue;
    EXPECT_EQ(a->result, c.result) << c.name;
    EXPECT_EQ(a->mapped(), c.isMapped) << c.name;
    if (c.isMapped) {
      EXPECT_EQ(a->external, mapped) << c.name;
    }
    EXPECT_EQ(a->epoch, 1234u) << c.name;
  }
}

Bytes shorter(Bytes b) {
  b.pop_back();
  return b;
}

TEST(PortMapMessagesTest, NatPmpAnswers) {
  struct Case {
    const char* name;
    Bytes answer;
    bool address;  // an address answer, else a map answer
    bool parses;
    std::uint16_t result = 0;
    Addr external{};
  } cases[] = {
      {"address", natPmpAddressAnswer(), true, true, 0, Addr(kPublic, 0)},
      {"address refused", natPmpAddressAnswer(3), true, true, 3},
      {"address short", shorter(natPmpAddressAnswer()), true, false},
      {"address oversized", Bytes(kPcpMaxSize + 1, 0), true, false},
      {"a map answer as address", natPmpMapAnswer(), true, false},
      {"map", natPmpMapAnswer(), false, true, 0, Addr(ip::address_v4::any(), 40000)},
      {"map not authorized", natPmpMapAnswer(2), false, true, 2},
      {"map with a lifetime of zero", natPmpMapAnswer(0, 0), false, true, 0,
       Addr(ip::address_v4::any(), 40000)},
      {"map of another port", natPmpMapAnswer(0, 7200, kInternal + 1), false, false},
      {"map short", shorter(natPmpMapAnswer()), false, false},
      {"map in another version",
       [] {
         Bytes b = natPmpMapAnswer();
         b[0] = 2;
         return b;
       }(),
       false, false},
  };
  for (const Case& c : cases) {
    auto a = c.address ? parseNatPmpAddress(c.answer) : parseNatPmpMap(c.answer, kInternal);
    ASSERT_EQ(a.has_value(), c.parses) << c.name;
    if (!a) continue;
    EXPECT_EQ(a->result, c.result) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(a->external, c.external) << c.name;
    }
    EXPECT_EQ(a->mapped(), !c.address && c.result == 0 && a->lifetime > 0) << c.name;
  }
}

// The state machine, its time stepped by hand.
class PortMappingTest : public ::testing::Test {
 protected:
  Mono t0_ = Mono{} + 1000s;
  std::vector<std::string> trace_;
  PortMapping m_{kServer, kClient, kInternal,
                 kNonce,  t0_,     [this](const std::string& line) { trace_.push_back(line); }};

  // The requests sent from t0_ to `until` (calling due() at every next()),
  // with their times.
  std::vector<std::pair<Mono, Bytes>> run(Mono until) {
    std::vector<std::pair<Mono, Bytes>> sent;
    for (Mono t = t0_; t <= until; t = m_.next()) {
      for (Bytes& b : m_.due(t)) sent.emplace_back(t, std::move(b));
      if (m_.next() <= t) break;  // nothing may be due twice at one time
    }
    return sent;
  }
  bool traced(const std::string& part) const {
    for (const auto& line : trace_) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(PortMappingTest, PcpMapsRenewsAtHalfTheLifetimeAndDeletes) {
  auto first = m_.due(t0_);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], encodePcpMap(asked()));
  EXPECT_EQ(m_.deletion(), std::nullopt);

  EXPECT_TRUE(m_.answer(pcpAnswer(0, 600, 41000), kServer, t0_ + 2ms));
  const Addr mapped(kPublic, 41000);
  EXPECT_EQ(m_.mapped(t0_ + 2ms), mapped);
  EXPECT_TRUE(traced("success (0): 100.0.0.11:41000 for 600 s")) << trace_.back();
  EXPECT_TRUE(m_.due(t0_ + 250ms).empty());  // answered: no NAT-PMP
  EXPECT_EQ(m_.next(), t0_ + 2ms + 300s);

  auto renewal = m_.due(t0_ + 2ms + 300s);
  ASSERT_EQ(renewal.size(), 1u);
  PcpMapRequest again = asked();
  again.suggestedPort = 41000;
  again.suggestedAddress = kPublic;
  EXPECT_EQ(renewal[0], encodePcpMap(again));
  EXPECT_FALSE(m_.answer(pcpAnswer(0, 600, 41000), kServer, t0_ + 301s));  // the same mapping
  EXPECT_EQ(m_.mapped(t0_ + 900s), mapped);

  PcpMapRequest deleting = again;
  deleting.lifetime = 0;
  EXPECT_EQ(m_.deletion(), encodePcpMap(deleting));
  // Not renewed: the mapping ends with its lifetime, and the asking begins again.
  EXPECT_EQ(m_.due(t0_ + 601s).size(), 1u);
  EXPECT_EQ(m_.due(t0_ + 604s).size(), 1u);  // unanswered
  EXPECT_EQ(m_.mapped(t0_ + 901s), std::nullopt);
  auto fresh = m_.due(t0_ + 901s);
  EXPECT_TRUE(traced("has ended"));
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0][0], 2);  // PCP first again
}

TEST_F(PortMappingTest, AnswersFromAnotherAddressOrPortAreIgnored) {
  m_.due(t0_);
  const Addr otherPort(kServer.address(), 5350), otherHost(ip::make_address("10.0.1.9"), 5351);
  for (const Addr& from : {otherPort, otherHost}) {
    EXPECT_FALSE(m_.answer(pcpAnswer(), from, t0_ + 1ms)) << from;
    EXPECT_FALSE(m_.mapped(t0_ + 1ms)) << from;
  }
  EXPECT_TRUE(m_.answer(pcpAnswer(), kServer, t0_ + 2ms));
}

TEST_F(PortMappingTest, ARouterThatSpeaksOnlyNatPmpIsAskedInNatPmpAtOnce) {
  m_.due(t0_);
  EXPECT_FALSE(m_.answer(Bytes{0, 129, 0, 1, 0, 0, 0, 7}, kServer, t0_ + 1ms));
  EXPECT_EQ(m_.next(), t0_ + 1ms);
  auto asks = m_.due(t0_ + 1ms);
  EXPECT_EQ(asks, (std::vector<Bytes>{encodeNatPmpAddress(),
                                      encodeNatPmpMap(kInternal, kInternal, 7200)}));
  EXPECT_FALSE(m_.answer(natPmpMapAnswer(), kServer, t0_ + 2ms));  // the address is still missing
  EXPECT_TRUE(m_.answer(natPmpAddressAnswer(), kServer, t0_ + 3ms));
  EXPECT_EQ(m_.mapped(t0_ + 3ms), Addr(kPublic, 40000));
  EXPECT_EQ(m_.deletion(), encodeNatPmpMap(kInternal, 0, 0));
  // The renewal asks NAT-PMP only, suggesting the mapped port.
  auto renewal = m_.due(t0_ + 3ms + 3600s);
  EXPECT_EQ(renewal,
            (std::vector<Bytes>{encodeNatPmpAddress(), encodeNatPmpMap(kInternal, 40000, 7200)}));
}

// No answer at all: PCP 3 s apart, NAT-PMP from 250 ms on, 250 ms and then
// doubling; nothing more until the retry five minutes after the round.
TEST_F(PortMappingTest, ASilentRouterIsAskedNoFasterThanTheProtocolsAllow) {
  auto sent = run(t0_ + 400s);
  std::vector<std::pair<long, int>> times;  // ms after t0, version byte
  for (const auto& [t, b] : sent) {
    times.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - t0_).count(),
                       b[0]);
  }
  const std::vector<std::pair<long, int>> expected = {
      {0, 2},      {250, 0},    {250, 0},    {500, 0},    {500, 0},    {1000, 0},   {1000, 0},
      {2000, 0},   {2000, 0},   {3000, 2},   {309000, 2}, {309250, 0}, {309250, 0}, {309500, 0},
      {309500, 0}, {310000, 0}, {310000, 0}, {311000, 0}, {311000, 0}, {312000, 2}};
  EXPECT_EQ(times, expected);
  EXPECT_TRUE(traced("no mapping at 10.0.1.1:5351: asking again in 300 s"));
  EXPECT_FALSE(m_.mapped(t0_ + 400s));
}

TEST_F(PortMappingTest, RefusalsFallBackToNatPmpAndWaitAsLongAsTheRouterSays) {
  m_.due(t0_);
  EXPECT_FALSE(m_.answer(pcpAnswer(2, 1200), kServer, t0_ + 1ms));
  EXPECT_TRUE(traced("not authorized (2), lasting 1200 s"));
  EXPECT_EQ(m_.due(t0_ + 1ms).size(), 2u);  // NAT-PMP at once
  EXPECT_FALSE(m_.answer(natPmpMapAnswer(2), kServer, t0_ + 2ms));
  EXPECT_TRUE(traced("not authorized (2)"));
  EXPECT_EQ(m_.next(), t0_ + 2ms + 1200s);
  EXPECT_TRUE(m_.due(t0_ + 1199s).empty());
}

TEST_F(PortMappingTest, ALifetimeOfZeroIsNoMapping) {
  m_.due(t0_);
  EXPECT_FALSE(m_.answer(pcpAnswer(0, 0), kServer, t0_ + 1ms));
  EXPECT_FALSE(m_.mapped(t0_ + 1ms));
  EXPECT_TRUE(traced("with a lifetime of 0"));
  EXPECT_EQ(m_.due(t0_ + 1ms).size(), 2u);  // NAT-PMP instead
  EXPECT_FALSE(m_.answer(natPmpMapAnswer(0, 0), kServer, t0_ + 2ms));
  EXPECT_FALSE(m_.answer(natPmpAddressAnswer(), kServer, t0_ + 3ms));
  EXPECT_FALSE(m_.mapped(t0_ + 3ms));
  EXPECT_EQ(m_.deletion(), std::nullopt);
}

TEST_F(PortMappingTest, NobodyListeningEndsTheRoundAtOnce) {
  m_.due(t0_);
  m_.unreachable(t0_ + 1ms);
  EXPECT_TRUE(traced("port unreachable"));
  EXPECT_EQ(m_.next(), t0_ + 1ms + 300s);
  EXPECT_TRUE(m_.due(t0_ + 250ms).empty());
}

}  // namespace
}  // namespace engine
