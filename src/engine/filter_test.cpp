// The packet filter: parse against well-formed and malformed packets, the
// accept rules as a table of packets against settings, the flow table's
// bound and lifetime, and filterTUN's read and write paths over a recording
// tunnel device.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "base/testing/async.h"
#include "engine/filter_tun.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPeer = 0x0a000002;  // 10.0.0.2
constexpr std::uint32_t kHost = 0x0a000001;  // 10.0.0.1
constexpr std::uint8_t kSyn = 0x02, kAck = 0x10;

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = std::uint8_t(v >> (24 - 8 * i));
}

// An IPv4 packet: `options` 32-bit words of IP options, then `transport`.
Bytes ipv4(std::uint8_t protocol, std::uint32_t src, std::uint32_t dst, const Bytes& transport,
           int options = 0, std::uint16_t fragment = 0) {
  Bytes b(20 + 4 * options, 0);
  b[0] = std::uint8_t(0x40 | (5 + options));
  const std::size_t total = b.size() + transport.size();
  b[2] = std::uint8_t(total >> 8);
  b[3] = std::uint8_t(total);
  b[6] = std::uint8_t(fragment >> 8);
  b[7] = std::uint8_t(fragment);
  b[8] = 64;
  b[9] = protocol;
  put32(b, 12, src);
  put32(b, 16, dst);
  b.insert(b.end(), transport.begin(), transport.end());
  return b;
}

Bytes tcp(std::uint16_t sport, std::uint16_t dport, std::uint8_t flags) {
  Bytes t(20, 0);
  t[0] = std::uint8_t(sport >> 8), t[1] = std::uint8_t(sport);
  t[2] = std::uint8_t(dport >> 8), t[3] = std::uint8_t(dport);
  t[12] = 0x50;
  t[13] = flags;
  return t;
}

Bytes udp(std::uint16_t sport, std::uint16_t dport) {
  Bytes t(12, 0);
  t[0] = std::uint8_t(sport >> 8), t[1] = std::uint8_t(sport);
  t[2] = std::uint8_t(dport >> 8), t[3] = std::uint8_t(dport);
  t[5] = 12;
  return t;
}

Bytes fromPeerTcp(std::uint16_t dport, std::uint8_t flags) {
  return ipv4(kProtoTcp, kPeer, kHost, tcp(40000, dport, flags));
}
Bytes fromPeerUdp(std::uint16_t sport, std::uint16_t dport, std::uint32_t src = kPeer) {
  return ipv4(kProtoUdp, src, kHost, udp(sport, dport));
}
Bytes toPeerUdp(std::uint16_t sport, std::uint16_t dport) {
  return ipv4(kProtoUdp, kHost, kPeer, udp(sport, dport));
}
Bytes ipv6() {
  Bytes b(60, 0);
  b[0] = 0x60;
  b[6] = kProtoTcp;
  return b;
}

// Packets parse() must refuse, with why.
struct Malformed {
  const char* name;
  Bytes packet;
};

std::vector<Malformed> malformedPackets() {
  auto shortIhl = fromPeerTcp(22, kSyn);
  shortIhl[0] = 0x44;
  auto longIhl = fromPeerTcp(22, kSyn);
  longIhl[0] = 0x4f;  // 60 bytes of header in a 40-byte packet
  auto cutTcp = fromPeerTcp(22, kAck);
  cutTcp.resize(20 + 13);  // ends before the flags byte
  auto cutUdp = fromPeerUdp(53, 5000);
  cutUdp.resize(20 + 7);
  auto cutAfterOptions = tcp(1, 22, kAck);
  cutAfterOptions.resize(13);
  auto optionsEatTcp = ipv4(kProtoTcp, kPeer, kHost, cutAfterOptions, 3);
  auto version5 = fromPeerTcp(22, kAck);
  version5[0] = 0x55;
  return {
      {"empty", {}},
      {"shorter than an IPv4 header", Bytes(19, 0x45)},
      {"IPv6", ipv6()},
      {"version 5", version5},
      {"IHL below 5", shortIhl},
      {"IHL past the end", longIhl},
      {"TCP cut before the flags byte", cutTcp},
      {"UDP header under 8 bytes", cutUdp},
      {"options leave a cut TCP header", optionsEatTcp},
  };
}

TEST(FilterParse, MalformedPacketsFail) {
  for (const auto& c : malformedPackets()) {
    EXPECT_FALSE(parse(c.packet)) << c.name;
  }
}

TEST(FilterParse, EveryTruncationOfAHeaderFails) {
  // Copies of each prefix, so a read past the prefix is past the allocation.
  for (const auto& full : {fromPeerTcp(22, kAck), fromPeerUdp(53, 5000),
                           ipv4(kProtoTcp, kPeer, kHost, tcp(1, 2, kAck), 2)}) {
    const std::size_t needed = (full[0] & 0x0f) * 4u + (full[9] == kProtoTcp ? 14 : 8);
    for (std::size_t n = 0; n < needed; ++n) {
      Bytes prefix(full.begin(), full.begin() + std::ptrdiff_t(n));
      EXPECT_FALSE(parse(prefix)) << n << " bytes";
    }
    Bytes exact(full.begin(), full.begin() + std::ptrdiff_t(needed));
    EXPECT_TRUE(parse(exact)) << needed << " bytes";
  }
}

TEST(FilterParse, Fields) {
  struct Case {
    const char* name;
    Bytes packet;
    ParsedPacket want;
  };
  const Case cases[] = {
      {"TCP SYN", fromPeerTcp(22, kSyn), {kProtoTcp, false, kPeer, kHost, 40000, 22, false}},
      {"TCP ACK after options",
       ipv4(kProtoTcp, kPeer, kHost, tcp(7, 8, kAck | kSyn), 2),
       {kProtoTcp, false, kPeer, kHost, 7, 8, true}},
      {"UDP", fromPeerUdp(53, 5000), {kProtoUdp, false, kPeer, kHost, 53, 5000, false}},
      {"ICMP has no ports",
       ipv4(kProtoIcmp, kPeer, kHost, Bytes(8, 0xff)),
       {kProtoIcmp, false, kPeer, kHost, 0, 0, false}},
      {"a later fragment has no ports, however short",
       ipv4(kProtoTcp, kPeer, kHost, Bytes(3, 0xff), 0, 0x2001),
       {kProtoTcp, true, kPeer, kHost, 0, 0, false}},
      {"a first fragment is parsed whole",
       ipv4(kProtoUdp, kPeer, kHost, udp(1, 2), 0, 0x2000),
       {kProtoUdp, false, kPeer, kHost, 1, 2, false}},
      {"unknown protocol, nothing after the header",
       ipv4(47, kPeer, kHost, {}),
       {47, false, kPeer, kHost, 0, 0, false}},
  };
  for (const auto& c : cases) {
    auto got = parse(c.packet);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->protocol, c.want.protocol) << c.name;
    EXPECT_EQ(got->fragment, c.want.fragment) << c.name;
    EXPECT_EQ(got->source, c.want.source) << c.name;
    EXPECT_EQ(got->destination, c.want.destination) << c.name;
    EXPECT_EQ(got->sourcePort, c.want.sourcePort) << c.name;
    EXPECT_EQ(got->destinationPort, c.want.destinationPort) << c.name;
    EXPECT_EQ(got->ack, c.want.ack) << c.name;
  }
}

// A tunnel device that records what is written to it and hands out queued
// packets to read; writes fail while `writeError` is set.
class RecordingTun final : public wg::Tun {
 public:
  std::vector<Bytes> written;
  std::vector<std::size_t> batches;  // the size of each writeBatch call
  std::deque<base::Result<Bytes>> toRead;
  base::Error writeError;

  boost::asio::awaitable<base::Result<std::size_t>> read(std::span<std::uint8_t> packet) override {
    auto next = std::move(toRead.front());
    toRead.pop_front();
    if (!next.ok()) co_return next.error();
    std::copy(next->begin(), next->end(), packet.begin());
    co_return next->size();
  }
  std::optional<std::size_t> tryRead(std::span<std::uint8_t> packet) override {
    if (toRead.empty() || !toRead.front().ok()) return std::nullopt;
    Bytes next = std::move(*toRead.front());
    toRead.pop_front();
    std::copy(next.begin(), next.end(), packet.begin());
    return next.size();
  }
  boost::asio::awaitable<base::Error> write(std::span<const std::uint8_t> packet) override {
    if (writeError) co_return writeError;
    written.emplace_back(packet.begin(), packet.end());
    co_return base::Error();
  }
  boost::asio::awaitable<base::Error> writeBatch(
      std::span<const std::span<const std::uint8_t>> packets) override {
    batches.push_back(packets.size());
    auto all = wg::Tun::writeBatch(packets);
    co_return co_await std::move(all);
  }
  int mtu() const override { return 1420; }
  void close() override {}
  void onFailure(std::function<void(base::Error)>) override {}
};

class FilterTunTest : public ::testing::Test {
 protected:
  FilterTunTest()
      : inner(std::make_shared<RecordingTun>()),
        filter(FilterTun::create(inner, base::Clocks{[this] { return now; }})) {}

  // The host sends `packet`: it goes through read().
  base::Result<std::size_t> send(Bytes packet) {
    inner->toRead.emplace_back(std::move(packet));
    Bytes buf(2000);
    return basetest::runHere(io, filter->read(buf));
  }
  // A peer's packet arrives: whether it reached the wrapped device.
  bool arrives(const Bytes& packet) {
    const auto before = inner->written.size();
    auto err = basetest::runHere(io, filter->write(packet));
    EXPECT_FALSE(err) << err.text();
    return inner->written.size() > before;
  }

  boost::asio::io_context io;
  FlowTable::Time now{std::chrono::hours(1)};
  std::shared_ptr<RecordingTun> inner;
  std::shared_ptr<FilterTun> filter;
};

TEST_F(FilterTunTest, PacketsAgainstRules) {
  struct Case {
    const char* name;
    bool incoming;
    std::vector<std::uint16_t> tcp;
    std::chrono::seconds sinceOutgoing;  // since the host sent UDP 5000 -> peer:53
    Bytes packet;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"SYN to an unlisted port", false, {}, 0s, fromPeerTcp(22, kSyn), false},
      {"ACK to an unlisted port", false, {}, 0s, fromPeerTcp(22, kAck), true},
      {"ICMP", false, {}, 0s, ipv4(kProtoIcmp, kPeer, kHost, Bytes(8, 0)), true},
      {"SYN to a listed port", false, {8080}, 0s, fromPeerTcp(8080, kSyn), true},
      {"SYN next to a listed port", false, {8080}, 0s, fromPeerTcp(8081, kSyn), false},
      {"SYN to one of several ports", false, {80, 443, 80}, 0s, fromPeerTcp(443, kSyn), true},
      {"UDP reply at once", false, {}, 0s, fromPeerUdp(53, 5000), true},
      {"UDP reply at 59 s", false, {}, 59s, fromPeerUdp(53, 5000), true},
      {"UDP reply at 60 s", false, {}, 60s, fromPeerUdp(53, 5000), false},
      {"UDP from another peer port", false, {}, 0s, fromPeerUdp(54, 5000), false},
      {"UDP to another local port", false, {}, 0s, fromPeerUdp(53, 5001), false},
      {"UDP from another address", false, {}, 0s, fromPeerUdp(53, 5000, kPeer + 1), false},
      {"unknown protocol", false, {}, 0s, ipv4(47, kPeer, kHost, Bytes(4, 0)), false},
      {"a later fragment of any protocol",
       false,
       {},
       0s,
       ipv4(47, kPeer, kHost, Bytes(4, 0), 0, 0x0010),
       true},
      {"incoming: SYN anywhere", true, {}, 0s, fromPeerTcp(22, kSyn), true},
      {"incoming: UDP without a flow", true, {}, 0s, fromPeerUdp(99, 99), true},
      {"incoming: unknown protocol", true, {}, 0s, ipv4(47, kPeer, kHost, {}), true},
      {"incoming: IPv6 still dropped", true, {}, 0s, ipv6(), false},
  };
  for (const auto& c : cases) {
    inner->written.clear();
    filter = FilterTun::create(inner, base::Clocks{[this] { return now; }});
    filter->set(c.incoming, c.tcp);
    ASSERT_TRUE(send(toPeerUdp(5000, 53)).ok());
    now += c.sinceOutgoing;
    EXPECT_EQ(arrives(c.packet), c.passes) << c.name;
    if (c.passes) {
      EXPECT_EQ(inner->written.back(), c.packet) << c.name;
    }
  }
}

TEST_F(FilterTunTest, SetReplacesTheRulesWhole) {
  filter->set(false, std::vector<std::uint16_t>{8080});
  EXPECT_TRUE(arrives(fromPeerTcp(8080, kSyn)));
  filter->set(true, {});
  EXPECT_TRUE(arrives(fromPeerTcp(8081, kSyn)));
  filter->set(false, {});
  EXPECT_FALSE(arrives(fromPeerTcp(8080, kSyn)));
}

TEST_F(FilterTunTest, MalformedPacketsChangeNothing) {
  filter->set(true, {});  // even when everything IPv4 is let in
  for (const auto& c : malformedPackets()) {
    EXPECT_FALSE(arrives(c.packet)) << c.name;
    auto n = send(c.packet);
    ASSERT_TRUE(n.ok()) << c.name;
    EXPECT_EQ(*n, c.packet.size()) << c.name;
  }
  EXPECT_TRUE(inner->written.empty());
  EXPECT_EQ(filter->flows().size(), 0u);
}

TEST_F(FilterTunTest, ReadPassesTheDeviceResultAndNotesOnlyWholeUdp) {
  inner->toRead.emplace_back(base::Error("tunnel gone"));
  Bytes buf(2000);
  auto failed = basetest::runHere(io, filter->read(buf));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "tunnel gone");

  ASSERT_TRUE(send(ipv4(kProtoUdp, kHost, kPeer, udp(5000, 53), 0, 0x0020)).ok());
  ASSERT_TRUE(send(ipv4(kProtoTcp, kHost, kPeer, tcp(5000, 53, kSyn))).ok());
  EXPECT_EQ(filter->flows().size(), 0u);
  ASSERT_TRUE(send(toPeerUdp(5000, 53)).ok());
  ASSERT_TRUE(send(toPeerUdp(5000, 53)).ok());  // refreshes, does not add
  EXPECT_EQ(filter->flows().size(), 1u);
}

// A device that joins the packets of a batch gets only what the filter let
// through, in one call; a batch read (a run the device split) is noted
// packet by packet. So the filter sees each packet as the host sends and
// receives it, whatever the device joins or splits.
TEST_F(FilterTunTest, BatchesAreFilteredPacketByPacket) {
  const std::vector<Bytes> in = {fromPeerTcp(22, kAck), fromPeerTcp(22, kSyn),
                                 fromPeerUdp(53, 5000), fromPeerTcp(22, kAck),
                                 ipv4(kProtoIcmp, kPeer, kHost, Bytes(8, 0))};
  ASSERT_TRUE(send(toPeerUdp(5000, 53)).ok());
  inner->written.clear();
  std::vector<std::span<const std::uint8_t>> batch(in.begin(), in.end());
  EXPECT_FALSE(basetest::runHere(io, filter->writeBatch(batch)));
  EXPECT_EQ(inner->batches, std::vector<std::size_t>{4});
  EXPECT_EQ(inner->written, (std::vector<Bytes>{in[0], in[2], in[3], in[4]}));

  // Only dropped packets: the device is not called.
  const std::vector<Bytes> closed = {fromPeerTcp(22, kSyn), fromPeerUdp(99, 5000)};
  batch.assign(closed.begin(), closed.end());
  EXPECT_FALSE(basetest::runHere(io, filter->writeBatch(batch)));
  EXPECT_EQ(inner->batches.size(), 1u);

  for (std::uint16_t port : {7000, 7001, 7002}) inner->toRead.emplace_back(toPeerUdp(port, 53));
  std::vector<Bytes> buffers(4, Bytes(2000));
  std::vector<std::span<std::uint8_t>> rooms(buffers.begin(), buffers.end());
  std::vector<std::size_t> sizes(4);
  auto n = basetest::runHere(io, filter->readBatch(rooms, sizes));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 3u);
  for (std::uint16_t port : {7000, 7001, 7002}) EXPECT_TRUE(arrives(fromPeerUdp(53, port))) << port;
}

TEST_F(FilterTunTest, OutgoingDatagramRefreshesItsFlow) {
  ASSERT_TRUE(send(toPeerUdp(5000, 53)).ok());
  now += 50s;
  ASSERT_TRUE(send(toPeerUdp(5000, 53)).ok());
  now += 50s;
  EXPECT_TRUE(arrives(fromPeerUdp(53, 5000)));
}

TEST_F(FilterTunTest, WrappedDeviceWriteErrorIsReturned) {
  inner->writeError = base::Error("adapter removed");
  auto err = basetest::runHere(io, filter->write(fromPeerTcp(1, kAck)));
  EXPECT_EQ(err.text(), "adapter removed");
  // A dropped packet never reaches the failing device.
  EXPECT_FALSE(basetest::runHere(io, filter->write(fromPeerTcp(1, kSyn))));
}

TEST(FlowTableBound, FullOfYoungFlowsRemembersNoNewOne) {
  FlowTable flows;
  FilterRules rules;
  FlowTable::Time t0{std::chrono::hours(1)};
  for (std::uint32_t i = 0; i < kMaxFlows; ++i) flows.note({kPeer + i, 53, 5000}, t0);
  ASSERT_EQ(flows.size(), kMaxFlows);

  const FlowKey extra{kPeer, 53, 6000};
  const ParsedPacket reply{kProtoUdp, false, kPeer, kHost, 53, 6000, false};
  flows.note(extra, t0 + 59s);
  EXPECT_EQ(flows.size(), kMaxFlows);
  EXPECT_FALSE(rules.allow(flows, t0 + 59s, reply));

  // Known flows are still refreshed at a full table.
  flows.note({kPeer, 53, 5000}, t0 + 59s);
  EXPECT_TRUE(flows.seen({kPeer, 53, 5000}, t0 + 100s));

  // Once the others have expired, the sweep makes room.
  flows.note(extra, t0 + 60s);
  EXPECT_EQ(flows.size(), 2u);
  EXPECT_TRUE(rules.allow(flows, t0 + 60s, reply));
}

// set() from one thread while another writes: every write finishes under
// one whole set of rules (run under ThreadSanitizer for the swap itself).
TEST(FilterTunConcurrency, SetWhileWriting) {
  auto inner = std::make_shared<RecordingTun>();
  auto filter = FilterTun::create(inner);
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    const std::vector<std::uint16_t> open{8080};
    for (int i = 0; i < 2000; ++i) filter->set(i % 2 == 0, open);
    stop = true;
  });
  boost::asio::io_context io;
  const auto syn = fromPeerTcp(9090, kSyn);
  int writes = 0;
  while (!stop && writes < 1000000) {
    EXPECT_FALSE(basetest::runHere(io, filter->write(syn)));
    ++writes;
  }
  setter.join();
  filter->set(false, {});
  const auto before = inner->written.size();
  EXPECT_FALSE(basetest::runHere(io, filter->write(syn)));
  EXPECT_EQ(inner->written.size(), before);
}

}  // namespace
}  // namespace engine
