// Two path binds on 127.0.0.1 joined by an in-memory relay, with frozen clocks
// that the tests move.
#include "engine/path_bind.h"

#include <gtest/gtest.h>

#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "base/base64.h"
#include "base/runtime.h"
#include "base/testing/async.h"
#include "engine/crypto.h"
#include "engine/stun.h"
#include "engine/testing/relay_fake.h"
#include "relay_server.h"
#include "wg/testing/helpers.h"

namespace engine {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using enginetest::FakeRelay;
using enginetest::ManualClock;
using enginetest::RelayHub;

using basetest::eventually;

std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

struct Node {
  Key priv = wg::generatePrivateKey();
  Key pub = wg::publicKey(priv);
  std::shared_ptr<FakeRelay> relay;
  std::shared_ptr<PathBind> bind;
  std::vector<wg::ReceiveFn> receivers;
  // Shared with the bind's callbacks, which may outlive the test's node.
  struct Seen {
    std::atomic<std::uint16_t> port{0};  // the path socket's real port, from the candidate lister
    std::atomic<int> pathChanges{0};
    std::atomic<int> listed{0};         // discovery passes that listed the own candidates
    std::atomic<std::uint8_t> host{1};  // the own candidate is 127.0.0.<host>
  };
  std::shared_ptr<Seen> st = std::make_shared<Seen>();
  std::uint16_t port() const { return st->port; }
  // Per receive function: its buffers and slots, a receive still running,
  // and the buffer sizes the next receive is armed with.
  std::array<std::vector<std::vector<std::uint8_t>>, 2> buffers;
  std::array<std::vector<wg::ReceiveSlot>, 2> slots;
  std::array<std::optional<std::future<base::Result<std::size_t>>>, 2> pending;
  std::array<std::vector<std::size_t>, 2> nextSizes{{{2048}, {2048}}};
};

struct Received {
  std::vector<std::uint8_t> data;
  Key from{};
};

class PathBindTest : public ::testing::Test {
 protected:
  static constexpr int kRelayFn = 0, kUdpFn = 1;

  void TearDown() override {
    for (Node* n : {&a_, &b_}) {
      if (!n->bind) continue;
      n->bind->stop();
      EXPECT_FALSE(n->bind->close());
      for (auto& p : n->pending) {
        if (p) p->wait_for(2s);
      }
    }
  }

  // The binds' executor: one thread, or the pool once a test made it.
  asio::any_io_executor executor() { return pool_ ? pool_->executor() : io_.executor(); }

  void make(Node& n, bool discovery, const std::vector<Key>& peers) {
    n.relay = std::make_shared<FakeRelay>(executor(), hub_, n.pub);
    std::optional<Paths> paths;
    if (discovery) paths = Paths{[st = n.st] { ++st->pathChanges; }};
    n.bind =
        PathBind::create(executor(), n.relay, paths, std::nullopt, clock_.clocks(),
                         [st = n.st](const Network&, std::uint16_t port) {
                           std::vector<Addr> own{Addr(ip::address_v4({127, 0, 0, st->host}), port)};
                           st->port = port;
                           ++st->listed;
                           return own;
                         });
    n.bind->setKeys(n.priv, peers);
  }
  void open(Node& n) {
    auto opened = n.bind->open(0);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->port, 33073);
    ASSERT_EQ(opened->receivers.size(), 2u);
    n.receivers = opened->receivers;
    n.pending = {};
    arm(n, kUdpFn);  // path messages are read only while the UDP receive function runs
  }
  void arm(Node& n, int fn) {
    n.buffers[fn].clear();
    n.slots[fn].clear();
    for (std::size_t size : n.nextSizes[fn]) n.buffers[fn].emplace_back(size);
    for (auto& b : n.buffers[fn]) n.slots[fn].push_back(wg::ReceiveSlot{b});
    n.pending[fn] =
        asio::co_spawn(executor(), n.receivers[fn](std::span(n.slots[fn])), asio::use_future);
  }
  void connect(Node& n) {
    ASSERT_FALSE(basetest::runOn(
        executor(), n.bind->connect(base::Context::background(), "ws://relay", "", "{}")));
  }
  void pair(bool discovery) {
    make(a_, discovery, {b_.pub});
    make(b_, discovery, {a_.pub});
    open(a_);
    open(b_);
    connect(a_);
    connect(b_);
    if (discovery) {
      ASSERT_TRUE(eventually([&] { return a_.port() && b_.port(); }));
    }
  }
  bool bothDirect() {
    return a_.bind->peerPaths()[b_.pub] == "direct" && b_.bind->peerPaths()[a_.pub] == "direct";
  }

  // What the next call of receive function `fn` delivered (empty when none
  // came within `limit`).
  std::vector<Received> receiveCall(Node& n, int fn, std::chrono::milliseconds limit = 2000ms) {
    if (!n.pending[fn]) arm(n, fn);
    if (n.pending[fn]->wait_for(limit) != std::future_status::ready) return {};
    auto got = n.pending[fn]->get();
    n.pending[fn].reset();
    std::vector<Received> out;
    for (std::size_t i = 0; got && i < *got && i < n.slots[fn].size(); ++i) {
      const wg::ReceiveSlot& slot = n.slots[fn][i];
      auto* ep = dynamic_cast<const RelayEndpoint*>(slot.endpoint.get());
      if (!ep) return {};
      out.push_back({{slot.buffer.begin(), slot.buffer.begin() + slot.size}, ep->key()});
    }
    if (fn == kUdpFn) arm(n, fn);
    return out;
  }
  // The next datagram of receive function `fn`, or none within `limit`.
  std::optional<Received> receive(Node& n, int fn, std::chrono::milliseconds limit = 2000ms) {
    auto got = receiveCall(n, fn, limit);
    if (got.size() != 1) return std::nullopt;
    return got[0];
  }
  base::Error send(Node& from, const Key& to, std::vector<std::uint8_t> d) {
    return sendAll(from, to, {std::move(d)});
  }
  // All of `ds` in one send call.
  base::Error sendAll(Node& from, const Key& to, const std::vector<std::vector<std::uint8_t>>& ds) {
    std::vector<std::span<const std::uint8_t>> batch(ds.begin(), ds.end());
    wg::EndpointPtr ep = std::make_shared<RelayEndpoint>(to);  // outlives the send
    return basetest::runOn(executor(), from.bind->send(batch, ep));
  }
  // A UDP socket of the test on 127.0.0.1 that writes to a node's path socket.
  struct Stranger {
    asio::io_context io;
    ip::udp::socket sock{io, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)};
    void to(const Node& n, const std::vector<std::uint8_t>& d) {
      sock.send_to(asio::buffer(d), ip::udp::endpoint(ip::make_address("127.0.0.1"), n.port()));
    }
  };
  // A path message from `from` to `to`, signed with their pair key.
  static std::vector<std::uint8_t> pathFrom(const Node& from, const Node& to, std::uint8_t type,
                                            Txid txid = {1}) {
    return encode({type, from.pub, {}, txid}, *pairKey(from.priv, to.pub));
  }

  wgtest::IoThread io_;
  std::optional<base::Runtime> pool_;  // made by the tests that need several threads
  std::shared_ptr<RelayHub> hub_ = std::make_shared<RelayHub>();
  ManualClock clock_;
  Node a_, b_;
};

TEST(ParseEndpointTest, AcceptsBothBase64FormsOfAKey) {
  wgtest::IoThread io;
  auto relay = std::make_shared<FakeRelay>(io.executor(), std::make_shared<RelayHub>(), Key{});
  auto bind = PathBind::create(io.executor(), relay, std::nullopt, std::nullopt);
  Key key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xF0 + i * 7);
  std::string url = base::encodeBase64URL(key), std = base::encodeBase64(key);
  ASSERT_EQ(url.size(), 43u);
  ASSERT_EQ(std.size(), 44u);
  for (const std::string& text : {url, std}) {
    auto ep = bind->parseEndpoint(text);
    ASSERT_TRUE(ep) << text << ": " << ep.error().text();
    EXPECT_EQ(dynamic_cast<const RelayEndpoint&>(**ep).key(), key);
    EXPECT_EQ((*ep)->text(), url);
    EXPECT_EQ((*ep)->bytes(), std::vector<std::uint8_t>(key.begin(), key.end()));
  }
  std::string short31 = base::encodeBase64URL(std::span(key).first(31));
  struct {
    std::string text, error;
  } bad[] = {
      {short31, "brisel: endpoint \"" + short31 + "\": not 32 bytes"},
      {"no key!", "brisel: endpoint \"no key!\": not a base64url key"},
      {"", "brisel: endpoint \"\": not 32 bytes"},
  };
  for (const auto& c : bad) {
    auto ep = bind->parseEndpoint(c.text);
    ASSERT_FALSE(ep) << c.text;
    EXPECT_EQ(ep.error().text(), c.error);
  }
}

TEST_F(PathBindTest, OpensClosesAndStops) {
  make(a_, true, {});
  open(a_);
  auto again = a_.bind->open(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "bind is already open");
  EXPECT_FALSE(a_.bind->close());
  auto first = receive(a_, kUdpFn, 1000ms);  // the old receive functions end
  EXPECT_FALSE(first);
  open(a_);  // a new socket and new queues, port 33073 again
  a_.bind->stop();
  EXPECT_TRUE(a_.bind->isStopped());
  EXPECT_FALSE(receive(a_, kRelayFn, 1000ms));
  EXPECT_FALSE(receive(a_, kUdpFn, 1000ms));
  EXPECT_FALSE(a_.bind->close());
  auto afterStop = a_.bind->open(0);
  ASSERT_FALSE(afterStop);
  EXPECT_TRUE(afterStop.error().is(base::closedError()));
  EXPECT_EQ(send(a_, b_.pub, {4, 0}).text(), "brisel: exchange closed: gate or ticket expiry");
}

// A stranger floods the path socket, so the UDP receive function drops
// datagram after datagram and starts its next read on whichever of four
// threads is free, while the test thread closes (or stops) the bind. Closing
// waits for every read that is starting; the receive function then ends.
TEST_F(PathBindTest, ClosesAndStopsWhileReadsStartOnSeveralThreads) {
  pool_.emplace(4);
  make(a_, true, {b_.pub});
  for (int round = 0; round < 10; ++round) {
    const bool last = round == 9;
    a_.st->port = 0;
    open(a_);
    ASSERT_TRUE(eventually([&] { return a_.port() != 0; }));
    std::atomic<bool> flooding{true};
    std::atomic<int> floods{0};
    std::thread flood([&] {
      Stranger s;
      boost::system::error_code ec;
      const ip::udp::endpoint to(ip::make_address("127.0.0.1"), a_.port());
      const std::array<std::uint8_t, 2> junk{4, 'x'};
      for (int i = 0; i < 20000 && flooding; ++i) {
        s.sock.send_to(asio::buffer(junk), to, 0, ec);
        ++floods;
      }
    });
    ASSERT_TRUE(eventually([&] { return floods > 200; }));
    if (last) {
      a_.bind->stop();
    } else {
      EXPECT_FALSE(a_.bind->close());
    }
    flooding = false;
    flood.join();
    ASSERT_EQ(a_.pending[kUdpFn]->wait_for(2s), std::future_status::ready);
    auto ended = a_.pending[kUdpFn]->get();
    a_.pending[kUdpFn].reset();
    ASSERT_FALSE(ended);
    EXPECT_TRUE(ended.error().is(base::closedError()));
  }
  EXPECT_TRUE(a_.bind->isStopped());
}

TEST_F(PathBindTest, WithoutDiscoveryEverythingGoesThroughTheRelay) {
  pair(false);
  ASSERT_FALSE(send(a_, b_.pub, bytesOf("one")));
  auto got = receive(b_, kRelayFn);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, bytesOf("one"));
  EXPECT_EQ(got->from, a_.pub);
  EXPECT_EQ(a_.relay->stats(),
            R"({"sent":{"frames":1,"bytes":3},"received":{"frames":0,"bytes":0}})");
  EXPECT_EQ(b_.relay->stats(),
            R"({"sent":{"frames":0,"bytes":0},"received":{"frames":1,"bytes":3}})");
  EXPECT_TRUE(a_.bind->peerPaths().empty());  // no path state without discovery
}

TEST_F(PathBindTest, FindsTheDirectPathAndAttributesItsDatagrams) {
  pair(true);
  ASSERT_TRUE(eventually([&] { return bothDirect(); }));
  EXPECT_GT(a_.st->pathChanges.load(), 0);

  Stranger s;
  s.to(b_, {4, 'x'});  // from an address no peer is known at: dropped
  ASSERT_FALSE(send(a_, b_.pub, {4, 'd', 'i', 'r'}));
  auto got = receive(b_, kUdpFn);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, (std::vector<std::uint8_t>{4, 'd', 'i', 'r'}));
  EXPECT_EQ(got->from, a_.pub);
  EXPECT_TRUE(a_.relay->sentFrames(4).empty());  // nothing went through the relay
  EXPECT_EQ(a_.relay->stats(),
            R"({"sent":{"frames":0,"bytes":0},"received":{"frames":0,"bytes":0}})");
}

// One send of a batch over the direct path: runs of one size leave together
// and the receiver's coalesced reads hand them out one by one, whole, in
// order and attributed to their sender.
TEST_F(PathBindTest, ABatchOnTheDirectPathArrivesWholeAndInOrder) {
  pair(true);
  ASSERT_TRUE(eventually([&] { return bothDirect(); }));
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t size : {1200, 1200, 1200, 1200, 1200, 700, 90, 90, 1200}) {
    std::vector<std::uint8_t> d(size, static_cast<std::uint8_t>(sent.size()));
    d[0] = wg::kTypeTransport;
    sent.push_back(std::move(d));
  }
  ASSERT_FALSE(sendAll(a_, b_.pub, sent));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    auto got = receive(b_, kUdpFn);
    ASSERT_TRUE(got) << "datagram " << i << " missing";
    EXPECT_EQ(got->data, sent[i]) << "datagram " << i;
    EXPECT_EQ(got->from, a_.pub);
  }
  EXPECT_TRUE(a_.relay->sentFrames(4).empty());
}

// A receive call given several slots fills as many as datagrams wait (here
// one coalesced read); one too long for the next slot waits, whole, for the
// next call's first.
TEST_F(PathBindTest, OneReceiveCallTakesTheDatagramsThatWait) {
  pair(true);
  ASSERT_TRUE(eventually([&] { return bothDirect(); }));
  b_.nextSizes[kUdpFn] = {2048, 1000, 1000, 1000, 1000, 1000};
  std::vector<std::uint8_t> first(100, 9);
  first[0] = wg::kTypeTransport;
  ASSERT_FALSE(send(a_, b_.pub, first));
  ASSERT_TRUE(receive(b_, kUdpFn));  // and the next call has six slots
  std::vector<std::vector<std::uint8_t>> sent;
  for (std::size_t size : {900, 900, 900, 900, 1200}) {
    std::vector<std::uint8_t> d(size, static_cast<std::uint8_t>(sent.size()));
    d[0] = wg::kTypeTransport;
    sent.push_back(std::move(d));
  }
  b_.nextSizes[kUdpFn] = {2048};
  ASSERT_FALSE(sendAll(a_, b_.pub, sent));
  auto batch = receiveCall(b_, kUdpFn);
  ASSERT_EQ(batch.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(batch[i].data, sent[i]) << i;
  auto longer = receive(b_, kUdpFn);
  ASSERT_TRUE(longer) << "the datagram too long for its slot was lost";
  EXPECT_EQ(longer->data, sent[4]);
}

TEST_F(PathBindTest, DirectPathLastsFifteenSecondsAndTheTicketEndsEverything) {
  pair(true);
  ASSERT_TRUE(eventually([&] { return bothDirect(); }));
  b_.bind->stop();  // no more pongs: the proof only ages
  clock_.advance(15s);
  ASSERT_FALSE(send(a_, b_.pub, {4, 1}));
  EXPECT_TRUE(a_.relay->sentFrames(4).empty());
  clock_.advance(1s);
  ASSERT_FALSE(send(a_, b_.pub, {4, 2}));
  EXPECT_EQ(a_.relay->sentFrames(4).size(), 1u);
  EXPECT_NE(a_.bind->peerPaths()[b_.pub], "direct");

  a_.bind->setDeadline(clock_.wallNow() + 10s);
  EXPECT_FALSE(send(a_, b_.pub, {4, 3}));
  clock_.advance(10s);
  EXPECT_EQ(send(a_, b_.pub, {4, 4}).text(), "brisel: exchange closed: gate or ticket expiry");
  a_.bind->setDeadline(clock_.wallNow() + 1s);  // a renewed ticket
  EXPECT_FALSE(send(a_, b_.pub, {4, 5}));
}

TEST_F(PathBindTest, AttributesBySourceForTwentySecondsAndSixteenAddresses) {
  make(a_, true, {b_.pub});
  open(a_);
  connect(a_);
  ASSERT_TRUE(eventually([&] { return a_.port() != 0; }));
  std::vector<std::unique_ptr<Stranger>> sources;
  for (int i = 0; i < 17; ++i) {
    sources.push_back(std::make_unique<Stranger>());
    sources.back()->to(a_, pathFrom(b_, a_, kTypePing, Txid{std::uint8_t(i)}));
    // Its pong shows that the ping was heard; then the clock moves on, so
    // that the first source is the oldest.
    ASSERT_TRUE(eventually([&] { return sources.back()->sock.available() > 0; }));
    clock_.advance(1ms);
  }
  // The first source was evicted by the 17th; the second is still known.
  sources[0]->to(a_, {4, 'a'});
  sources[1]->to(a_, {4, 'b'});
  auto got = receive(a_, kUdpFn);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, (std::vector<std::uint8_t>{4, 'b'}));
  EXPECT_EQ(got->from, b_.pub);

  clock_.advance(20s - 16ms);  // the second source was heard exactly 20 s ago
  sources[1]->to(a_, {4, 'c'});
  got = receive(a_, kUdpFn);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, (std::vector<std::uint8_t>{4, 'c'}));
  clock_.advance(1ms);
  sources[1]->to(a_, {4, 'd'});
  sources[16]->to(a_, {4, 'e'});
  got = receive(a_, kUdpFn);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, (std::vector<std::uint8_t>{4, 'e'}));
}

TEST_F(PathBindTest, RelayedPathMessagesMustCarryTheRelaysSender) {
  make(a_, true, {b_.pub});
  make(b_, true, {a_.pub});
  open(a_);
  connect(a_);
  connect(b_);
  auto pongs = [&] { return a_.relay->sentFrames('O').size(); };
  ASSERT_TRUE(eventually([&] { return a_.port() != 0; }));
  std::this_thread::sleep_for(50ms);
  std::size_t before = pongs();
  Key other = b_.pub;
  other[0] ^= 1;
  a_.bind->fromRelay(pathFrom(b_, a_, kTypePing), other);
  a_.bind->fromRelay(std::vector<std::uint8_t>{'O', 'R', 'N', 'A', 3}, b_.pub);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pongs(), before);
  a_.bind->fromRelay(pathFrom(b_, a_, kTypePing, Txid{9}), b_.pub);
  ASSERT_TRUE(eventually([&] { return pongs() > before; }));
  auto last = a_.relay->sentFrames('O').back();
  EXPECT_EQ(last.to, b_.pub);
  EXPECT_EQ(last.payload[4], kTypePong);
  EXPECT_EQ(a_.bind->peerPaths()[b_.pub], "");
}

// A candidates message captured once and replayed through the relay, at one
// instant and then over five seconds: it is answered (a candidates reply and a
// probe of its candidate) at most once a second.
TEST_F(PathBindTest, ReplayedCandidatesAreAnsweredAtMostOncePerSecond) {
  make(a_, true, {b_.pub});
  open(a_);
  connect(a_);
  // The passes of Open and of the relay connection have both forgotten the
  // direct proof, so neither makes a probe round of its own later.
  ASSERT_TRUE(eventually([&] { return a_.st->listed == 2; }));
  Stranger s;  // the one candidate the message names
  s.sock.non_blocking(true);
  const Addr cand(ip::make_address("127.0.0.1"), s.sock.local_endpoint().port());
  const auto captured = encode({kTypeCandidates, b_.pub, {cand}, {}}, *pairKey(b_.priv, a_.pub));
  std::size_t probes = 0;
  std::uint8_t marker = 0;
  // Waits until everything sent so far has gone out (a ping's pong is the
  // last), then counts the probes that reached the candidate.
  auto settle = [&] {
    const Txid txid{0xEE, ++marker};
    a_.bind->fromRelay(pathFrom(b_, a_, kTypePing, txid), b_.pub);
    ASSERT_TRUE(eventually(
        [&] {
          for (const auto& f : a_.relay->sentFrames('O')) {
            if (f.payload[4] == kTypePong &&
                std::equal(txid.begin(), txid.end(), f.payload.begin() + kPathHeader))
              return true;
          }
          return false;
        },
        10000ms));
    std::array<std::uint8_t, 256> buf;
    ip::udp::endpoint from;
    boost::system::error_code ec;
    while (s.sock.receive_from(asio::buffer(buf), from, 0, ec) > 0 || !ec) ++probes;
  };
  auto replies = [&] {
    std::size_t n = 0;
    for (const auto& f : a_.relay->sentFrames('O')) n += f.payload[4] == kTypeCandidatesReply;
    return n;
  };

  for (int i = 0; i < 3000; ++i) a_.bind->fromRelay(captured, b_.pub);
  settle();
  EXPECT_EQ(replies(), 1u);
  EXPECT_EQ(probes, 1u);

  for (int step = 0; step < 20; ++step) {
    clock_.advance(250ms);
    for (int i = 0; i < 150; ++i) a_.bind->fromRelay(captured, b_.pub);
  }
  settle();
  EXPECT_EQ(replies(), 6u);
  // One probe per answered second, and the ticker's own passes besides.
  EXPECT_GE(probes, 6u);
  EXPECT_LE(probes, 12u);
}

// Candidate lists reach the peer in the order they were made, however long
// the relay takes over one of them: the peer keeps the last list it gets, so
// a reply made with the node's list of its moment must not arrive after a
// later pass's announcement of a newer one.
TEST_F(PathBindTest, CandidateListsLeaveInTheOrderMade) {
  make(a_, true, {b_.pub});
  open(a_);
  connect(a_);
  ASSERT_TRUE(eventually([&] { return a_.st->listed == 2; }));  // the passes of Open and connect
  const Key pair = *pairKey(b_.priv, a_.pub);
  base::Event gate;
  a_.relay->holdNext(kTypeCandidatesReply, gate);
  // b asks for a's candidates: the reply names 127.0.0.1 and is held.
  a_.bind->fromRelay(encode({kTypeCandidates, b_.pub, {}, {}}, pair), b_.pub);
  // Then a's address changes and a pass announces the new one.
  a_.st->host = 2;
  basetest::runOn(executor(), a_.bind->discover());
  gate.raise();

  const Addr older(ip::make_address("127.0.0.1"), a_.port());
  const Addr newer(ip::make_address("127.0.0.2"), a_.port());
  std::vector<PathMessage> lists;  // as b receives them
  ASSERT_TRUE(eventually([&] {
    lists.clear();
    for (const auto& f : a_.relay->sentFrames('O')) {
      auto m = decode(f.payload, [&](const Key&) { return &pair; });
      if (m && (m->type == kTypeCandidates || m->type == kTypeCandidatesReply)) lists.push_back(*m);
    }
    const auto has = [&](std::uint8_t type, const Addr& a) {
      return std::any_of(lists.begin(), lists.end(), [&](const PathMessage& m) {
        return m.type == type && m.cands == std::vector<Addr>{a};
      });
    };
    return has(kTypeCandidatesReply, older) && has(kTypeCandidates, newer);
  }));
  EXPECT_EQ(lists.back().cands, std::vector<Addr>{newer}) << "b is left with the older list";
}

TEST_F(PathBindTest, StaleSessionsOfTheFirstConfigurationAreRenewedOnce) {
  std::atomic<int> initiations{0};
  make(a_, true, {b_.pub});
  a_.bind->setInitiate([&](const Key& k) {
    if (k == b_.pub) ++initiations;
  });
  open(a_);
  connect(a_);
  auto transport = [&](char tag) {
    a_.bind->fromRelay(std::vector<std::uint8_t>{4, 0, 0, 0, std::uint8_t(tag)}, b_.pub);
    ASSERT_TRUE(receive(a_, kRelayFn));
  };
  // Time moves on, and the binds' executor runs what that woke.
  auto later = [&](std::chrono::milliseconds d) {
    clock_.advance(d);
    for (int i = 0; i < 2; ++i)
      basetest::runOn(executor(), []() -> asio::awaitable<void> { co_return; }());
  };
  transport('1');
  transport('2');  // within the 250 ms: no second timer
  later(kRenewDelay - 1ms);
  EXPECT_EQ(initiations, 0);
  later(1ms);
  ASSERT_TRUE(eventually([&] { return initiations > 0; }));
  later(400ms);
  EXPECT_EQ(initiations, 1);

  ASSERT_FALSE(send(a_, b_.pub, {1, 0, 0, 0}));  // this node sends an initiation
  transport('3');
  later(400ms);
  EXPECT_EQ(initiations, 1);

  // A peer that joins in a later configuration never carries the flag.
  Node c;
  a_.bind->setKeys(a_.priv, {b_.pub, c.pub});
  a_.bind->fromRelay(std::vector<std::uint8_t>{4, 0, 0, 0}, c.pub);
  ASSERT_TRUE(receive(a_, kRelayFn));
  later(400ms);
  EXPECT_EQ(initiations, 1);
}

// What a STUN server of the test sends to the node besides the answer to
// its first request.
enum class StunJunk {
  OtherSource,  // ahead of each answer: an answer to the request, from another port
  OtherTxid,    // ahead of each answer: an answer from the server, for another request
  Malformed,    // ahead of each answer: from the server, for the request, no IPv4 value
  Flood,        // from another port every 10 ms, since before the request
};

// An answer to `request` that names `mapped`; with the address family 2
// (which is no IPv4 value) when `malformed`.
std::vector<std::uint8_t> stunAnswer(ByteView request, const Addr& mapped, bool malformed = false) {
  auto m = relay::bindingAnswer(request, mapped);
  if (malformed) m[kStunHeader + 5] = 2;
  return m;
}

// A STUN server of the test on 127.0.0.1 that names the requester's address
// in its answer to the first binding request only, and a stranger beside it;
// both send the case's junk to the node.
class JunkyStunServer {
 public:
  JunkyStunServer(StunJunk junk, std::uint16_t nodePort)
      : node_(ip::make_address("127.0.0.1"), nodePort) {
    server_.non_blocking(true);
    thread_ = std::thread([this, junk] { serve(junk); });
  }
  ~JunkyStunServer() {
    running_ = false;
    thread_.join();
  }
  Addr address() const { return server_.local_endpoint(); }
  int junkSent() const { return junkSent_; }

 private:
  void serve(StunJunk kind) {
    const Addr decoy(ip::make_address("192.0.2.66"), 666);
    std::array<std::uint8_t, 64> buf;
    boost::system::error_code ec;
    int requests = 0;
    // At most 20 s, 10 ms a round.
    for (int round = 0; round < 2000 && running_; ++round) {
      if (kind == StunJunk::Flood) {
        StunTxid txid;
        randomFill(txid);
        auto request = stunRequest(txid);
        junk(stranger_, stunAnswer(request, decoy));
      }
      Addr from;
      const std::size_t n = server_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec || n < kStunHeader) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const ByteView request(buf.data(), kStunHeader);
      auto otherRequest = stunAnswer(request, decoy);
      otherRequest[kStunHeader - 1] ^= 1;
      switch (kind) {
        case StunJunk::OtherSource:
          junk(stranger_, stunAnswer(request, decoy));
          break;
        case StunJunk::OtherTxid:
          junk(server_, otherRequest);
          break;
        case StunJunk::Malformed:
          junk(server_, stunAnswer(request, decoy, true));
          break;
        case StunJunk::Flood:
          break;
      }
      if (++requests == 1) send(server_, stunAnswer(request, from));
    }
  }
  void send(ip::udp::socket& from, const std::vector<std::uint8_t>& d) {
    boost::system::error_code ec;
    from.send_to(asio::buffer(d), node_, 0, ec);
  }
  void junk(ip::udp::socket& from, const std::vector<std::uint8_t>& d) {
    send(from, d);
    ++junkSent_;
  }

  asio::io_context io_;
  ip::udp::socket server_{io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)};
  ip::udp::socket stranger_{io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0)};
  const ip::udp::endpoint node_;
  std::atomic<bool> running_{true};
  std::atomic<int> junkSent_{0};
  std::thread thread_;
};

// STUN-looking junk on the path socket neither ends the exchange nor stands
// in for the answer: only the server asked, answering the transaction id
// sent, names this node's address.
TEST_F(PathBindTest, StunTakesOnlyTheServersAnswerToItsOwnRequest) {
  make(a_, true, {});
  open(a_);
  ASSERT_TRUE(eventually([&] { return a_.port() != 0; }));
  const Addr mine(ip::make_address("127.0.0.1"), a_.port());
  const struct {
    const char* name;
    StunJunk junk;
  } cases[] = {
      {"an answer from another address", StunJunk::OtherSource},
      {"an answer to another request", StunJunk::OtherTxid},
      {"a malformed answer", StunJunk::Malformed},
      {"a flood from another address", StunJunk::Flood},
  };
  for (const auto& c : cases) {
    JunkyStunServer server(c.junk, a_.port());
    if (c.junk == StunJunk::Flood) {
      ASSERT_TRUE(eventually([&] { return server.junkSent() >= 3; })) << c.name;
    }
    auto got =
        basetest::runOn(executor(), a_.bind->stun(base::Context::background(), server.address()));
    EXPECT_EQ(got, std::optional<Addr>(mine)) << c.name;
  }
}

TEST_F(PathBindTest, RelayQueueHoldsAtMost1024Datagrams) {
  make(a_, false, {});
  open(a_);
  for (int i = 0; i < 1100; ++i) {
    a_.bind->fromRelay(std::vector<std::uint8_t>{4, std::uint8_t(i), std::uint8_t(i >> 8)}, b_.pub);
  }
  int got = 0;
  while (receive(a_, kRelayFn, 200ms)) ++got;
  EXPECT_EQ(got, 1024);
}

// A direct path that stops answering while traffic goes over it is given up
// once a second of it went unanswered and its check found nobody, long
// before its 15 s proof runs out; a path that answers its check stays.
TEST_F(PathBindTest, ASilentDirectPathIsGivenUpWhenItsCheckGoesUnanswered) {
  pair(true);
  ASSERT_TRUE(eventually([&] { return bothDirect(); }));
  auto sendAndCheck = [&](std::uint8_t tag, bool arrives) {
    ASSERT_FALSE(send(a_, b_.pub, {4, tag}));
    if (arrives) ASSERT_TRUE(receive(b_, kUdpFn));  // b reads on
    clock_.advance(1s);
    ASSERT_FALSE(send(a_, b_.pub, {4, std::uint8_t(tag + 1)}));  // with it, the check
    if (arrives) ASSERT_TRUE(receive(b_, kUdpFn));
    clock_.advance(kCheckWait + 100ms);
  };
  sendAndCheck(1, true);
  std::this_thread::sleep_for(kCheckWait + 300ms);  // the check's verdict
  EXPECT_EQ(a_.bind->peerPaths()[b_.pub], "direct");

  b_.bind->stop();
  sendAndCheck(3, false);
  EXPECT_TRUE(eventually([&] { return a_.bind->peerPaths()[b_.pub] != "direct"; }));
  ASSERT_FALSE(send(a_, b_.pub, {4, 5}));
  EXPECT_EQ(a_.relay->sentFrames(4).size(), 1u);
}

}  // namespace
}  // namespace engine
