// Two nodes behind NATs finding each other. Their first direct pings,
// whatever the order in which each learns of the other (its peer record),
// finishes its discovery pass and receives the other's candidate list: each
// pings the other's public address as soon as it knows it, not only at a
// later tick. And a port mapping, which joins a node's candidates when the
// router answers, without holding up the rest.
//
// The clocks stand still unless a test moves them, so a ping that waits for
// a back-off step or for the once-a-second answer of candidate lists never
// leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "base/testing/async.h"
#include "engine/path_bind.h"
#include "engine/testing/port_map.h"
#include "engine/testing/relay_fake.h"
#include "relay_server.h"
#include "wg/testing/helpers.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using basetest::eventually;
using enginetest::FakeRelay;
using enginetest::ManualClock;
using enginetest::RelayHub;

// A node as path discovery sees it behind a NAT: local candidates that no
// other node can reach (none unless a test gives some), and a public address
// that a STUN server of the test names once released, which ends the node's
// discovery pass. What reaches the public address is only
// watched: the NAT lets nothing in, so no direct path forms and every
// direct ping shows there.
struct NatNode {
  Key priv = wg::generatePrivateKey();
  Key pub = wg::publicKey(priv);
  std::shared_ptr<FakeRelay> relay;
  std::shared_ptr<PathBind> bind;
  asio::io_context io;  // never run: the sockets are read without waiting
  ip::udp::socket stun{io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)};
  ip::udp::socket outside{io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)};
  bool pinged = false;  // by the other node, at `outside`
  // The host's addresses, shared with the bind's candidate lister, which
  // notes the path socket's port.
  struct Host {
    std::mutex mu;
    std::vector<std::string> addresses;
    std::uint16_t port = 0;
  };
  std::shared_ptr<Host> host = std::make_shared<Host>();
  void setAddresses(std::vector<std::string> list) {
    std::lock_guard lock(host->mu);
    host->addresses = std::move(list);
  }
  // The candidates `addresses` make with the path socket's port.
  std::vector<Addr> candidates(const std::vector<std::string>& addresses) {
    std::lock_guard lock(host->mu);
    std::vector<Addr> out;
    for (const auto& a : addresses) out.emplace_back(ip::make_address(a), host->port);
    return out;
  }
  wg::ReceiveFn receiveUDP;
  wg::ReceiveSlot slot;
  std::optional<std::future<base::Result<std::size_t>>> reading;

  Addr address(const ip::udp::socket& s) const { return s.local_endpoint(); }

  // Answers the pass's latest STUN request with `seen` (by default the
  // public address).
  bool finishPass(std::optional<Addr> seen = std::nullopt) {
    std::array<std::uint8_t, 64> buf;
    Addr from;
    std::optional<std::vector<std::uint8_t>> request;
    bool asked = eventually([&] {
      boost::system::error_code ec;
      for (std::size_t n; (n = stun.receive_from(asio::buffer(buf), from, 0, ec)), !ec;) {
        request.emplace(buf.begin(), buf.begin() + n);
      }
      return request.has_value();
    });
    if (!asked) return false;
    stun.send_to(asio::buffer(relay::bindingAnswer(*request, seen.value_or(address(outside)))),
                 from);
    return true;
  }

  // Whether `other` has sent a direct ping to the public address.
  bool pingedBy(const NatNode& other) {
    std::array<std::uint8_t, 256> buf;
    Addr from;
    boost::system::error_code ec;
    for (std::size_t n; (n = outside.receive_from(asio::buffer(buf), from, 0, ec)), !ec;) {
      pinged = pinged || (n == kPingSize && buf[4] == kTypePing &&
                          std::equal(other.pub.begin(), other.pub.end(), buf.begin() + 5));
    }
    return pinged;
  }
};

// A's record of B, B's discovery pass, and so on.
enum class Step { PassA, PassB, RecordA, RecordB };

const char* name(Step s) {
  constexpr const char* kNames[] = {"PassA", "PassB", "RecordA", "RecordB"};
  return kNames[static_cast<int>(s)];
}

void PrintTo(Step s, std::ostream* os) { *os << name(s); }

class NatPairTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (NatNode* n : {&a_, &b_}) {
      if (!n->bind) continue;
      n->bind->stop();
      EXPECT_FALSE(n->bind->close());
      if (n->reading) n->reading->wait_for(2s);
      // Every task of a closed bind ends and lets it go; one still parked
      // when the thread stops would hold it for ever.
      n->receiveUDP = nullptr;
      std::weak_ptr<PathBind> released = std::exchange(n->bind, nullptr);
      EXPECT_TRUE(eventually([&] { return released.expired(); })) << "a task holds the bind";
    }
  }

  // As a session brings a node up: the relay link first, then the first
  // configuration, which opens the bind (starting its discovery pass) and
  // names no peer yet. With `router`, the node asks it for a port mapping.
  void start(NatNode& n, std::optional<Addr> router = std::nullopt) {
    n.outside.non_blocking(true);
    n.stun.non_blocking(true);
    n.relay = std::make_shared<FakeRelay>(io_.executor(), hub_, n.pub);
    n.relay->setStun(n.address(n.stun));
    Paths paths;
    if (router) paths.router = [router] { return router; };
    n.bind = PathBind::create(io_.executor(), n.relay, paths, std::nullopt, clock_.clocks(),
                              [host = n.host](const Network&, std::uint16_t port) {
                                std::lock_guard lock(host->mu);
                                host->port = port;
                                std::vector<Addr> out;
                                for (const auto& a : host->addresses) {
                                  out.emplace_back(ip::make_address(a), port);
                                }
                                return out;
                              });
    ASSERT_FALSE(basetest::runOn(
        io_.executor(), n.bind->connect(base::Context::background(), "ws://relay", "", "{}")));
    auto opened = n.bind->open(0);
    ASSERT_TRUE(opened);
    n.receiveUDP = opened->receivers[1];
    // The STUN answer is read by the UDP receive function; no WireGuard
    // datagram comes, so one call reads for the whole test.
    n.reading =
        asio::co_spawn(io_.executor(), n.receiveUDP(std::span(&n.slot, 1)), asio::use_future);
    n.bind->setKeys(n.priv, {});
  }

  void run(Step s) {
    switch (s) {
      case Step::PassA:
        ASSERT_TRUE(a_.finishPass());
        break;
      case Step::PassB:
        ASSERT_TRUE(b_.finishPass());
        break;
      case Step::RecordA:
        a_.bind->setKeys(a_.priv, {b_.pub});
        break;
      case Step::RecordB:
        b_.bind->setKeys(b_.priv, {a_.pub});
        break;
    }
    // What the step sends has arrived and been answered before the next.
    std::this_thread::sleep_for(40ms);
  }

  ManualClock clock_;  // outlives the thread, whose tasks read it
  wgtest::IoThread io_;
  std::shared_ptr<RelayHub> hub_ = std::make_shared<RelayHub>();
  NatNode a_, b_;
};

class FirstPingTest : public NatPairTest,
                      public ::testing::WithParamInterface<std::vector<Step>> {};

std::vector<std::vector<Step>> everyOrder() {
  std::vector<Step> order{Step::PassA, Step::PassB, Step::RecordA, Step::RecordB};
  std::vector<std::vector<Step>> all;
  do all.push_back(order);
  while (std::next_permutation(order.begin(), order.end()));
  return all;
}

TEST_P(FirstPingTest, EachNodePingsTheOthersPublicAddressAtOnce) {
  start(a_);
  start(b_);
  for (Step s : GetParam()) run(s);
  EXPECT_TRUE(eventually([&] { return b_.pingedBy(a_); }, 1000ms)) << "A never pinged B";
  EXPECT_TRUE(eventually([&] { return a_.pingedBy(b_); }, 1000ms)) << "B never pinged A";
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, FirstPingTest, ::testing::ValuesIn(everyOrder()),
                         [](const auto& info) {
                           std::string text;
                           for (Step s : info.param) text += name(s);
                           return text;
                         });

// The candidates of the last list `from` sent `to` through the relay.
std::vector<Addr> lastList(const NatNode& from, const NatNode& to) {
  const Key pair = *pairKey(to.priv, from.pub);
  std::vector<Addr> last;
  for (const auto& f : from.relay->sentFrames('O')) {
    auto m = decode(f.payload, [&](const Key& k) { return k == from.pub ? &pair : nullptr; });
    if (m && f.to == to.pub && (m->type == kTypeCandidates || m->type == kTypeCandidatesReply)) {
      last = m->cands;
    }
  }
  return last;
}

TEST_F(NatPairTest, APortMappingFollowsTheOtherCandidatesAndHoldsNothingUp) {
  asio::io_context io;
  ip::udp::socket router(io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  router.non_blocking(true);
  start(a_, router.local_endpoint());
  start(b_);
  a_.bind->setKeys(a_.priv, {b_.pub});
  b_.bind->setKeys(b_.priv, {a_.pub});
  ASSERT_TRUE(b_.finishPass());
  // What STUN sees of A is none of its own addresses: A is behind a NAT.
  const Addr seen(ip::make_address("192.0.2.7"), 4000);
  ASSERT_TRUE(a_.finishPass(seen));
  ASSERT_TRUE(eventually([&] { return lastList(a_, b_) == std::vector<Addr>{seen}; }));

  // The router is asked once STUN has answered; it answers with A's
  // public address `outside` a second later.
  std::array<std::uint8_t, 128> request;
  Addr from;
  std::size_t n = 0;
  ASSERT_TRUE(eventually([&] {
    boost::system::error_code ec;
    n = router.receive_from(asio::buffer(request), from, 0, ec);
    return !ec;
  }));
  ASSERT_EQ(n, kPcpMapSize);
  clock_.advance(1s);  // past B's once-a-second answer of A's lists
  const Addr mapped = a_.address(a_.outside);
  router.send_to(asio::buffer(enginetest::pcpSuccess(ByteView(request.data(), n), mapped)), from);

  EXPECT_TRUE(eventually([&] { return lastList(a_, b_) == std::vector<Addr>{seen, mapped}; }));
  EXPECT_TRUE(eventually([&] { return a_.pingedBy(b_); }, 1000ms)) << "B never pinged the mapping";
}

// News of the network for a pair that has found each other: with nothing
// changed, nothing happens; an address that came goes to the peer over the
// same relay connection; an address gone, or a return from sleep (the wall
// clock jumping ahead of the monotonic one), redials the relay first.
TEST_F(NatPairTest, ANetworkChangeListsTheCandidatesAgain) {
  a_.setAddresses({"10.0.1.2"});
  start(a_);
  start(b_);
  a_.bind->setKeys(a_.priv, {b_.pub});
  b_.bind->setKeys(b_.priv, {a_.pub});
  ASSERT_TRUE(a_.finishPass());
  ASSERT_TRUE(b_.finishPass());
  const Addr outside = a_.address(a_.outside);
  auto listed = [&](const std::vector<std::string>& addresses) {
    std::vector<Addr> want = a_.candidates(addresses);
    want.push_back(outside);
    return want;
  };
  ASSERT_TRUE(eventually([&] { return lastList(a_, b_) == listed({"10.0.1.2"}); }));

  const struct {
    const char* name;
    std::vector<std::string> addresses;
    bool sleep;  // the news: a return from sleep, else the watch's
    bool pass;   // candidates listed again
    int redials;
  } cases[] = {
      {"nothing changed", {"10.0.1.2"}, false, false, 0},
      {"an address came", {"10.0.1.2", "10.0.9.2"}, false, true, 0},
      {"an address went", {"10.0.9.2"}, false, true, 1},
      {"back from sleep", {"10.0.9.2"}, true, true, 2},
  };
  for (const auto& c : cases) {
    a_.setAddresses(c.addresses);
    if (c.sleep) {
      clock_.advanceWall(10s);  // the ticker, once a second, sees it
    } else {
      a_.bind->networkChanged();
    }
    if (c.pass) {
      ASSERT_TRUE(a_.finishPass()) << c.name;
      EXPECT_TRUE(eventually([&] { return lastList(a_, b_) == listed(c.addresses); })) << c.name;
    } else {
      std::this_thread::sleep_for(kSettle + 300ms);
      std::array<std::uint8_t, 64> buf;
      Addr from;
      boost::system::error_code ec;
      a_.stun.receive_from(asio::buffer(buf), from, 0, ec);
      EXPECT_TRUE(ec) << c.name << ": a pass asked STUN";
    }
    EXPECT_EQ(a_.relay->redials, c.redials) << c.name;
  }
}

}  // namespace
}  // namespace engine
